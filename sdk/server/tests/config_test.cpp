/*
 * Checks how the text of a configuration file becomes settings, in two layers. The lower one hands
 * bytes or a path to INIFile and looks at its lines, its dictionary of sections and its single
 * lookups. The upper one writes a real file, opens it through ConfigFile and compares return
 * codes, output values and logged warnings. Most tests are tables of cases run by one loop, so a
 * new rule usually means a new row. The two helper structs hold no state beyond one test or one
 * row.
 */
#include "ConfigFile.h"
#include "INIFile.h"

#include "SdkLog.h"

#include <gtest/gtest.h>
#include <qvplatform/LocalizedStrings.h>
#include <qvtest/TempDir.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

namespace {

// The directory is declared before path because path is built from it, and it must outlive each
// reader of the file. The stream is a temporary that closes at the end of its statement, so the
// bytes are on disk before a ConfigFile opens the path.
struct TempFile {
    qvtest::TempDir dir{"qvconf"};
    std::string path = dir.file("session.conf");
    explicit TempFile(const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }
};

// Collects warnings from construction until the end of the scope. The tap's lambda keeps this, so
// the object must stay where it was made, and lines comes first so that it exists before the tap
// can write to it. There is no lock: use it where the logging happens on the test's own thread.
struct Warnings {
    std::vector<std::string> lines;
    qvsdk::SdkLogTap tap{[this](int level, const std::string& t) {
        if (level == kLogLevelWarning) lines.push_back(t);
    }};
};

}  // namespace

// A null expect means the lookup finds nothing, while "" means the key is there with an empty
// value. A bad line costs its own section but not those completed before it: with "SPEED=fast"
// then "bad" under [Network], SPEED is absent, yet URI from an earlier [Server] is still found. In
// "semicolon in value" the semicolon is harmless; the second "=" spoils the entry. Bytes are read
// as Latin-1, so E9 comes back as the UTF-8 pair C3 A9, and A0 is trimmed like a blank.
TEST(INIFile, LookupTable) {
    struct Case {
        const char* name;
        std::string text;
        const char* section;
        const char* key;
        const char* expect;  // nullptr: absent
    } cases[] = {
        {"lf", "[Server]\nURI=http://a/b\n", "Server", "URI", "http://a/b"},
        {"crlf", "[Server]\r\nURI=http://a/b\r\n", "Server", "URI", "http://a/b"},
        {"cr", "[Server]\rURI = http://a/b\r", "Server", "URI", "http://a/b"},
        {"vt ff", "[Server]\vURI=x\fK=y", "Server", "K", "y"},
        {"indented comment", "[Server]\n   ; URI=commented\nURI=x\n", "Server", "URI", "x"},
        {"semicolon in value", "[Server]\nURI=http://a/b;c=\n", "Server", "URI", nullptr},
        {"semicolon kept", "[Server]\nURI=http://a/b ;tail\n", "Server", "URI", "http://a/b ;tail"},
        {"keys before header", "URI=early\n[Server]\nURI=x\n", "Server", "URI", "x"},
        {"second wins", "[Server]\nURI=one\nURI=two\n", "Server", "URI", "two"},
        {"sections replace", "[Network]\nSPEED=fast\n[Network]\nPROXYHOST=p\n", "Network", "SPEED", nullptr},
        {"sections replace 2", "[Network]\nSPEED=fast\n[Network]\nPROXYHOST=p\n", "Network", "PROXYHOST", "p"},
        {"blank inside header", "[ Server ]\nURI=x\n", "Server", "URI", nullptr},
        {"blank inside header 2", "[ Server ]\nURI=x\n", " Server ", "URI", "x"},
        {"case sensitive", "[server]\nuri=x\n", "Server", "URI", nullptr},
        {"trim blanks", "[Server]\n \t URI \t = \xA0 x y \xA0\t\n", "Server", "URI", "x y"},
        {"latin accent", "[Server]\nURI=caf\xE9\n", "Server", "URI", "caf\xC3\xA9"},
        {"bad line drops later", "[Server]\nURI=x\n[Network]\nSPEED\n[Other]\nA=b\n", "Server", "URI", "x"},
        {"bad line drops its section", "[Server]\nURI=x\n[Network]\nSPEED=fast\nbad\n", "Network", "SPEED", nullptr},
        {"bad header", "[Server\nURI=x\n", "Server", "URI", nullptr},
        {"empty key", "[Server]\n=x\n", "Server", "", nullptr},
        {"empty value", "[Server]\nURI=\n", "Server", "URI", ""},
        {"empty section name dropped", "[]\nURI=x\n", "", "URI", nullptr},
        {"empty file", "", "Server", "URI", nullptr},
    };
    for (const auto& c : cases) {
        auto ini = INIFile::INIFileWithData(c.text);
        auto v = ini->privateProfileStringWithSection(c.section, c.key);
        if (c.expect) {
            // Stops the test here, because reading an empty optional on the next line would be
            // undefined.
            ASSERT_TRUE(v.has_value()) << c.name;
            EXPECT_EQ(*v, c.expect) << c.name;
        } else {
            EXPECT_FALSE(v.has_value()) << c.name;
        }
    }
}

// Asking for the dictionary is strict where a lookup is lenient: one bad line gives null and an
// error that quotes the line. An entry needs exactly one "=", so both "A=b=c" and "nothing" are
// bad entries, while a missing key has a message of its own.
TEST(INIFile, ParseErrors) {
    struct Case {
        std::string text;
        const char* message;
    } cases[] = {
        {"[Server\n", "Section Header invalid: [Server"},
        {"[S]\nA=b=c\n", "Bad entry: A=b=c"},
        {"[S]\nnothing\n", "Bad entry: nothing"},
        {"[S]\n = v\n", "Key: = v"},
    };
    for (const auto& c : cases) {
        auto ini = INIFile::INIFileWithData(c.text);
        qvp::Error err;
        EXPECT_EQ(ini->dictionaryWithError(&err), nullptr) << c.text;
        EXPECT_EQ(err.code(), 666);
        EXPECT_EQ(err.domain(), qvp::kGeneralErrorDomain);
        EXPECT_EQ(err.localizedDescription(), c.message);
    }
    // A header without entries is valid and gives an empty section, not a missing one. The
    // lookup's third argument is the value returned when the key is absent.
    auto ini = INIFile::INIFileWithData("[Network]\n");
    qvp::Error err;
    const auto* dict = ini->dictionaryWithError(&err);
    ASSERT_NE(dict, nullptr);
    ASSERT_EQ(dict->count("Network"), 1u);
    EXPECT_TRUE(dict->at("Network").empty());
    EXPECT_EQ(ini->privateProfileStringWithSection("Network", "PROXYPORT", "80"), "80");
}

// The messages come from the application's strings table; the bad line
// takes the place of "%@" in the translation, and a message the table lacks
// stays as it is.
TEST(INIFile, ParseErrorsFromStringsTable) {
    // The second translation puts the placeholder first, which shows that the line goes where the
    // translation wants it and is not just appended. The table has to stay alive while the loop
    // parses.
    qvp::ScopedLocalizedStrings table(
        {{"Bad entry: %@", "Eintrag ungültig (%@)"}, {"Section Header invalid: %@", "%@: kein Abschnittskopf"}});
    struct Case {
        std::string text;
        const char* message;
    } cases[] = {
        {"[S]\nnothing\n", "Eintrag ungültig (nothing)"},
        {"[Server\n", "[Server: kein Abschnittskopf"},
        {"[S]\n = v\n", "Key: = v"},
        // a line holding a placeholder is shown as it is, never expanded
        {"[S]\n%@%s=1=2\n", "Eintrag ungültig (%@%s=1=2)"},
    };
    for (const auto& c : cases) {
        qvp::Error err;
        EXPECT_EQ(INIFile::INIFileWithData(c.text)->dictionaryWithError(&err), nullptr) << c.text;
        EXPECT_EQ(err.code(), 666);
        EXPECT_EQ(err.localizedDescription(), c.message);
    }
}

// The CRLF text is derived from the LF text, so the two differ in nothing but line ends. Comparing
// lines() as well as the dictionaries catches a stray empty line between CR and LF, which the
// dictionaries alone would hide.
TEST(INIFile, CrLfMatchesLf) {
    std::string lf = "; header\n[Server]\nURI=http://h/x\n\n[Network]\nSPEED=slow\n";
    std::string crlf;
    for (char c : lf) {
        if (c == '\n') crlf += "\r";
        crlf += c;
    }
    EXPECT_EQ(INIFile::INIFileWithData(lf)->lines(), INIFile::INIFileWithData(crlf)->lines());
    // The dictionaries are read while both temporary INIFile objects still live, until the end of
    // this statement. A null error pointer is accepted, but the text must be valid, as a failed
    // parse would return null here.
    EXPECT_EQ(*INIFile::INIFileWithData(lf)->dictionaryWithError(nullptr),
              *INIFile::INIFileWithData(crlf)->dictionaryWithError(nullptr));
}

// Return code 4 means a required or given value is unusable; an absent optional value still gives
// 0. Speeds are matched without regard to case: slow, medium and fast give 1, 2 and 3, and no
// speed gives 0. A port is read from its leading digits, so "8080x" is 8080, while 0, -5 and 65536
// are refused. A broken [Network] section reads like a missing one, without a warning.
TEST(ConfigFile, Getters) {
    struct Case {
        const char* name;
        std::string text;
        int uriRc, speedRc, proxyRc, authRc;
        const char* uri;
        int speed;
        const char* host;
        int port;
        const char* user;
        const char* warning;  // expected warning text, or nullptr
    } cases[] = {
        {"full",
         "[Server]\nURI=https://s/x\n[Network]\nSPEED=FAST\nPROXYHOST=p\nPROXYPORT=3128\nPROXYUSERNAME=u\nPROXYPASSWORD=Secret-9z\n",
         0, 0, 0, 0, "https://s/x", 3, "p", 3128, "u", nullptr},
        {"no uri", "[Network]\nSPEED=slow\n", 4, 0, 0, 0, "", 1, "", 0, "", "Could not read URI from file %s"},
        {"medium", "[Server]\nURI=x\n[Network]\nSPEED=Medium\n", 0, 0, 0, 0, "x", 2, "", 0, "", nullptr},
        {"no speed", "[Server]\nURI=x\n", 0, 0, 0, 0, "x", 0, "", 0, "", nullptr},
        {"bad speed", "[Server]\nURI=x\n[Network]\nSPEED=turbo\n", 0, 4, 0, 0, "x", -7, "", 0, "",
         "Invalid network value (speed=turbo) from file %s"},
        {"default port", "[Server]\nURI=x\n[Network]\nPROXYHOST=p\n", 0, 0, 0, 0, "x", 0, "p", 80, "", nullptr},
        {"port zero", "[Server]\nURI=x\n[Network]\nPROXYHOST=p\nPROXYPORT=0\n", 0, 0, 4, 0, "x", 0, "", -7, "",
         "Invalid PROXYPORT from file %s: 0"},
        {"port letters", "[Server]\nURI=x\n[Network]\nPROXYHOST=p\nPROXYPORT=abc\n", 0, 0, 4, 0, "x", 0, "", -7, "",
         "Invalid PROXYPORT from file %s: abc"},
        {"port digits then letter", "[Server]\nURI=x\n[Network]\nPROXYHOST=p\nPROXYPORT=8080x\n", 0, 0, 0, 0, "x", 0,
         "p", 8080, "", nullptr},
        {"port negative", "[Server]\nURI=x\n[Network]\nPROXYHOST=p\nPROXYPORT=-5\n", 0, 0, 4, 0, "x", 0, "", -7, "",
         "Invalid PROXYPORT from file %s: -5"},
        {"port too large", "[Server]\nURI=x\n[Network]\nPROXYHOST=p\nPROXYPORT=65536\n", 0, 0, 4, 0, "x", 0, "", -7, "",
         "Invalid PROXYPORT from file %s: 65536"},
        {"port huge", "[Server]\nURI=x\n[Network]\nPROXYHOST=p\nPROXYPORT=99999999999999999999\n", 0, 0, 4, 0, "x", 0,
         "", -7, "", "Invalid PROXYPORT from file %s: 99999999999999999999"},
        {"user without password", "[Server]\nURI=x\n[Network]\nPROXYUSERNAME=u\nPROXYPASSWORD=\n", 0, 0, 0, 4, "x", 0,
         "", 0, "", "Could not read PROXYPASSWORD from file %s"},
        {"password alone ignored", "[Server]\nURI=x\n[Network]\nPROXYPASSWORD=Secret-9z\n", 0, 0, 0, 0, "x", 0, "", 0,
         "", nullptr},
        {"network bad line", "[Server]\nURI=x\n[Network]\nSPEED=fast\nPROXYHOST\n", 0, 0, 0, 0, "x", 0, "", 0, "",
         nullptr},
        {"network empty at end", "[Server]\nURI=x\n[Network]\n", 0, 0, 0, 0, "x", 0, "", 0, "", nullptr},
    };
    for (const auto& c : cases) {
        TempFile f(c.text);
        // Listening starts before the ConfigFile is made, because its constructor can already log
        // a warning.
        Warnings w;
        ConfigFile cfg(f.path);
        std::string uri, host, user, password;
        // -7 is a value no getter produces, so finding it afterwards proves the output was left
        // alone. With PROXYPORT=0 the call returns 4, port is still -7 and host is still empty,
        // although PROXYHOST was given.
        int speed = -7, port = -7;
        // Without a proxy host the row expects 0, and this start value lets getProxyServer either
        // write 0 or leave port untouched.
        if (c.port == 0) port = 0;
        EXPECT_EQ(cfg.getURI(&uri), c.uriRc) << c.name;
        EXPECT_EQ(cfg.getNetworkSpeed(&speed), c.speedRc) << c.name;
        EXPECT_EQ(cfg.getProxyServer(&host, &port), c.proxyRc) << c.name;
        EXPECT_EQ(cfg.getProxyAuth(&user, &password), c.authRc) << c.name;
        EXPECT_EQ(uri, c.uri) << c.name;
        if (c.speedRc == 0) {
            EXPECT_EQ(speed, c.speed) << c.name;
        }
        EXPECT_EQ(host, c.host) << c.name;
        EXPECT_EQ(port, c.port) << c.name;
        EXPECT_EQ(user, c.user) << c.name;
        if (c.warning) {
            char expect[256];
            // The row holds only a pattern, since the temporary path is not known until the file
            // exists.
            std::snprintf(expect, sizeof expect, c.warning, f.path.c_str());
            EXPECT_NE(std::find(w.lines.begin(), w.lines.end(), expect), w.lines.end()) << c.name << ": " << expect;
        } else {
            EXPECT_TRUE(w.lines.empty()) << c.name << ": " << (w.lines.empty() ? "" : w.lines[0]);
        }
        // Warnings may name the file and the faulty value, but must not show the proxy password.
        for (auto& l : w.lines) EXPECT_EQ(l.find("Secret-9z"), std::string::npos) << c.name;
    }
}

// The two kinds of failure are reported at different times: a missing file when a value is asked
// for, an empty path already in the constructor. Hence the first line comes from getURI and the
// last from making empty.
TEST(ConfigFile, MissingFileAndEmptyPath) {
    Warnings w;
    ConfigFile missing("/nonexistent/qvserver.conf");
    std::string uri;
    EXPECT_EQ(missing.getURI(&uri), 4);
    ConfigFile empty("");
    EXPECT_EQ(w.lines.front(), "Could not read URI from file /nonexistent/qvserver.conf");
    EXPECT_EQ(w.lines.back(), "pConfigFile is NULL");
    size_t before = w.lines.size();
    EXPECT_EQ(empty.getURI(&uri), 4);
    int speed;
    EXPECT_EQ(empty.getNetworkSpeed(&speed), 4);
    EXPECT_EQ(w.lines.size(), before);  // no message for an empty path
}

// Only a regular file is read, opened without blocking: a FIFO (whose open
// would wait for a writer), an endless device, a folder in the file's place
// read as no file at once.
TEST(ConfigFile, OnlyARegularFileIsRead) {
    qvtest::TempDir dir{"qvconf"};
    const std::string fifo = dir.file("fifo.conf");
    // These steps are asserted because a path that was never created would also return 4, and the
    // test would pass without trying its kind of file.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string device = dir.file("device.conf");
    // The link shows that the check looks at what a path leads to, not at the link itself.
    ASSERT_EQ(::symlink("/dev/zero", device.c_str()), 0);
    const std::string folder = dir.file("folder.conf");
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    const std::string regular = dir.file("regular.conf");
    std::ofstream(regular) << "[Server]\nURI=http://127.0.0.1:1/\n";
    for (const std::string& path : {fifo, device, folder, std::string("/dev/null")}) {
        Warnings w;
        ConfigFile config(path);
        std::string uri;
        EXPECT_EQ(config.getURI(&uri), 4) << path;
        ASSERT_FALSE(w.lines.empty()) << path;
        EXPECT_EQ(w.lines.back(), "Could not read URI from file " + path);
        // INIFile applies the rule when used directly too, and gives no value rather than an empty
        // one.
        EXPECT_EQ(INIFile::INIFileWithContentsOfFile(path)->privateProfileStringWithSection("Server", "URI"),
                  std::nullopt)
            << path;
    }
    std::string uri;
    // The regular file in the same directory is the control: it shows that the refusals above come
    // from the kind of file, not from the place.
    EXPECT_EQ(ConfigFile(regular).getURI(&uri), 0);
    EXPECT_EQ(uri, "http://127.0.0.1:1/");
}
