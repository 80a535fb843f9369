// The program opens libssl and libcrypto at its first request to the
// processing service, not at start. This check is linked as the program is
// (qvsdk_openssl_at_first_use); its TLS peer runs in a process of its own.
#include "ServerFixture.h"

#include <qvtest/LoadedLibrary.h>

#include <dlfcn.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

extern char** environ;

namespace {

const auto* g_env = ::testing::AddGlobalTestEnvironment(new qvtest::TestCerts(QVTEST_MAKE_CERTS));

// The stand-in over TLS with one of the CA's certificates, in its own process.
class TlsPeer {
public:
    explicit TlsPeer(const std::string& cert) {
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        const std::string pem = qvtest::TestCerts::dir + "/" + cert + ".pem",
                          key = qvtest::TestCerts::dir + "/" + cert + ".key";
        char* argv[] = {const_cast<char*>(MOVELYN_TLS_PING_SERVER), const_cast<char*>(pem.c_str()),
                        const_cast<char*>(key.c_str()), nullptr};
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv, environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        std::string line;
        char c;
        while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(out[0]);
        port_ = std::atoi(line.c_str());
    }
    ~TlsPeer() {
        if (stdin_ >= 0) ::close(stdin_);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }
    TlsPeer(const TlsPeer&) = delete;
    TlsPeer& operator=(const TlsPeer&) = delete;

    std::string uri(const std::string& host) const {
        return "https://" + host + ":" + std::to_string(port_) + "/services/APIService";
    }
    int port() const { return port_; }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int port_ = 0;
};

}  // namespace

TEST(LazyOpenSsl, OpensAtTheFirstServiceRequest) {
    ASSERT_FALSE(qvtest::libraryLoaded("libssl.so")) << "libssl came with the program";
    ASSERT_FALSE(qvtest::libraryLoaded("libcrypto.so")) << "libcrypto came with the program";
    TlsPeer peer("good");
    ASSERT_GT(peer.port(), 0);
    auto s = qvtest::makeSession(qvtest::conf(peer.uri("127.0.0.1")));
    ASSERT_TRUE(s);
    EXPECT_FALSE(qvtest::libraryLoaded("libssl.so")) << "making a session opened libssl";

    qvtest::LogCapture log;
    EXPECT_EQ(WS_TestConnect(s.get(), 0), 0) << log.all();
    EXPECT_TRUE(qvtest::libraryLoaded("libssl.so.3"));
    EXPECT_TRUE(qvtest::libraryLoaded("libcrypto.so.3"));
    // the program exports none of the forwarded names, so the libraries bound
    // to themselves
    void* self = dlopen(nullptr, RTLD_NOW);
    for (const char* name : {"SSL_CTX_new", "SSL_connect", "ERR_get_error", "X509_free", "RAND_bytes"})
        EXPECT_EQ(dlsym(self, name), nullptr) << name;
    dlclose(self);
    s->close();

    // the certificate checks hold through the forwarders
    TlsPeer wrongName("wrongname");
    auto other = qvtest::makeSession(qvtest::conf(wrongName.uri("127.0.0.1")));
    ASSERT_TRUE(other);
    EXPECT_EQ(WS_TestConnect(other.get(), 0), 23);
    other->close();
}

// The program itself: none of the libraries it opens at their first use, nor
// Qt's network library, among its needed ones; no OpenSSL name among its
// exports.
TEST(LazyOpenSsl, TheProgramLinksNoneOfTheLibrariesItOpensLater) {
    auto output = [](const std::string& command) {
        std::string text;
        if (FILE* p = ::popen(command.c_str(), "r")) {
            char buf[4096];
            size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
            EXPECT_EQ(::pclose(p), 0) << command;
        }
        return text;
    };
    const std::string needed = output("readelf -dW '" MOVELYN_PROGRAM "'");
    ASSERT_NE(needed.find("libQt6Widgets"), std::string::npos) << needed;
    for (const char* library : {"libssl", "libcrypto", "libsecret", "libgio", "libgobject", "libQt6Network", "libcurl"})
        EXPECT_EQ(needed.find(library), std::string::npos) << library << "\n" << needed;
    const std::string exports = output("nm -D --defined-only '" MOVELYN_PROGRAM "'");
    for (const char* name : {" SSL_", " TLS_", " ERR_", " X509", " RAND_", " BIO_", " OPENSSL_"})
        EXPECT_EQ(exports.find(name), std::string::npos) << name;
}
