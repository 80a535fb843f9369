// Two libraries, each with its own copy of the common runtime and exporting
// the same runtime names, loaded into one process with local symbols: each
// copy binds to itself and keeps its own state.
#include "LibFunctions.h"
#include "LibNames.h"
#include "Support.h"

#include <qvplatform/Log.h>

#include <gtest/gtest.h>
#include <qvtest/TempDir.h>

#include <dlfcn.h>

#include <cstdio>
#include <set>
#include <sstream>

using namespace linkage;

namespace {

// Owns one loaded library: the destructor unloads it, so a pointer taken from a Copy is valid only
// while that object lives. Copying is deleted because two owners would close the same handle
// twice.
struct Copy {
    void* handle = nullptr;
    int (*getLibPath)(char*, int64_t*) = nullptr;
    const char* (*bundlePath)() = nullptr;
    void (*loadString)(unsigned, char*, unsigned) = nullptr;
    int (*setLastError)(int) = nullptr;
    int (*getLastError)() = nullptr;
    void* (*lastErrorFunction)() = nullptr;

    explicit Copy(const char* path) {
        // RTLD_LOCAL keeps the library's names out of the global scope, so the second library
        // cannot resolve its references to names of the first. On failure the pointers stay null
        // and ok() turns false.
        handle = dlopen(path, RTLD_LAZY | RTLD_LOCAL);
        if (!handle) return;
        bind(getLibPath, "copy_getLibPath");
        bind(bundlePath, "copy_bundlePath");
        bind(loadString, "copy_loadString");
        bind(setLastError, "copy_setLastError");
        bind(getLastError, "copy_getLastError");
        bind(lastErrorFunction, "copy_lastErrorFunction");
    }
    ~Copy() {
        if (handle) dlclose(handle);
    }
    Copy(const Copy&) = delete;
    Copy& operator=(const Copy&) = delete;
    bool ok() const {
        return handle && getLibPath && bundlePath && loadString && setLastError && getLastError && lastErrorFunction;
    }

    template <typename F>
    void bind(F& f, const char* name) {
        // dlsym gives null for a name it cannot find, and ok() then reports it. F is deduced from
        // the member, so the cast follows its declared signature.
        f = reinterpret_cast<F>(dlsym(handle, name));
    }
};

}  // namespace

TEST(Linkage, EachCopyKeepsItsOwnLastErrorWord) {
    Copy a(QV_COPY_A), b(QV_COPY_B);
    ASSERT_TRUE(a.ok()) << dlerror();
    ASSERT_TRUE(b.ok()) << dlerror();
    // the same exported name, two functions
    void* ga = dlsym(a.handle, "GetLastError");
    void* gb = dlsym(b.handle, "GetLastError");
    ASSERT_NE(ga, nullptr);
    ASSERT_NE(gb, nullptr);
    EXPECT_NE(ga, gb);
    // The function the copy reaches from inside must be the one dlsym finds in it; a difference
    // would mean its internal calls are bound elsewhere.
    EXPECT_EQ(a.lastErrorFunction(), ga);
    EXPECT_EQ(b.lastErrorFunction(), gb);
    EXPECT_NE(ga, reinterpret_cast<void*>(&GetLastError));

    // The program's word is set first, to a value neither copy uses, so a shared word would show
    // up below as 99 instead of 0.
    SetLastErrorCode(99);
    EXPECT_EQ(a.getLastError(), 0);
    EXPECT_EQ(b.getLastError(), 0);
    EXPECT_EQ(a.setLastError(1), 1);
    EXPECT_EQ(b.setLastError(2), 2);
    EXPECT_EQ(a.getLastError(), 1);
    EXPECT_EQ(b.getLastError(), 2);
    EXPECT_EQ(reinterpret_cast<int (*)()>(gb)(), 2);
    EXPECT_EQ(GetLastError(), 99);
    SetLastErrorCode(0);
}

TEST(Linkage, EachCopyKeepsItsOwnDirectoryCache) {
    // the library directory is found from the running program, so this part
    // runs in the probe: one copy searches while the markers exist, the
    // other after they are gone
    qvtest::TempDir dir("qvdll-layout");
    const std::string e = dir.path() + "/bin";
    copyFile(QV_PROBE, e + "/probe");
    for (unsigned id : kLibraryMarkers) touch(e + "/lib/" + LibraryFileName(id));
    const std::string lib = e + "/lib/";
    const std::string gone = lib + LibraryFileName(kLibraryMarkers[0]);
    const auto out = run(e + "/probe", {"copies", QV_COPY_A, QV_COPY_B, gone});
    // a searches while the markers exist and gives the same path after the removal, so it answers
    // from its cache. b searches only afterwards: it returns 0 but leaves the buffer alone. The
    // probe's own runtime has not searched, so its bundle is empty even though a's is filled.
    const std::vector<std::string> expect = {
        "a bundle=",
        "b bundle=",
        "a path rc=0 text=" + lib,
        "a bundle=" + lib,
        "b bundle=",
        "own bundle=",
        "removed",
        "b path rc=0 text=(unchanged)",
        "b bundle=",
        "a path rc=0 text=" + lib,
        "a load=" + lib + LibraryFileName(12),
        "b load=",
    };
    // rfind with position 0 is a prefix test. Lines with either prefix are dropped, so the
    // comparison covers the sequence alone.
    std::vector<std::string> filtered;
    for (const auto& l : out)
        if (l.rfind("getLibPath ---", 0) != 0 && l.rfind("LibDLL Error", 0) != 0) filtered.push_back(l);
    EXPECT_EQ(filtered, expect);
}

TEST(Linkage, ExportsOnlyTheListedNames) {
    std::set<std::string> listed;
    std::stringstream ss(QV_COPY_EXPORTS);
    for (std::string n; ss >> n;) listed.insert(n);
    for (const char* lib : {QV_COPY_A, QV_COPY_B}) {
        const auto out = run("/bin/sh", {"-c", std::string("nm -D --defined-only '") + lib + "' | awk '{print $3}'"});
        // GTEST_SKIP returns from the test, so if the first library gives no listing, the second
        // is not tried.
        if (out.empty() || out.back().rfind("(exit", 0) == 0) GTEST_SKIP() << "nm is not available";
        std::set<std::string> exported(out.begin(), out.end());
        exported.erase("");
        EXPECT_EQ(exported, listed) << lib;
    }
}

TEST(Linkage, PortTypeAsksTheLibraryAndUnloadsIt) {
    // The name decides the result: COM12 is accepted without the device prefix, while the unknown
    // COM5 and the lower-case com3 both give -1.
    struct Case {
        const char* port;
        int type;
    } cases[] = {{"\\\\.\\COM3", 2}, {"\\\\.\\COM4", 4}, {"COM12", 16}, {"\\\\.\\COM5", -1}, {"\\\\.\\com3", -1}};
    for (const auto& c : cases) {
        qvp::LogCapture sys;
        EXPECT_EQ(GetPortType(nullptr, QV_FAKE_USB, c.port), c.type) << c.port;
        EXPECT_TRUE(sys.records().empty());
        // RTLD_NOLOAD loads nothing and returns a handle only for a library already in the
        // process. Null therefore shows that GetPortType released the library, also when it
        // returned -1.
        EXPECT_EQ(dlopen(QV_FAKE_USB, RTLD_LAZY | RTLD_NOLOAD), nullptr) << "still loaded after " << c.port;
    }
}

TEST(Linkage, BothCopiesWriteToTheOneSystemLogSink) {
    Copy a(QV_COPY_A), b(QV_COPY_B);
    ASSERT_TRUE(a.ok() && b.ok());
    auto logA = reinterpret_cast<void (*)(const char*)>(dlsym(a.handle, "copy_addLogMsg"));
    auto logB = reinterpret_cast<void (*)(const char*)>(dlsym(b.handle, "copy_addLogMsg"));
    ASSERT_TRUE(logA && logB);
    EXPECT_NE(dlsym(a.handle, "AddLogMsg"), dlsym(b.handle, "AddLogMsg"));
    qvp::LogCapture sys;
    // Three different AddLogMsg functions run here, yet the one capture must hold all three
    // records in call order.
    logA("from a");
    logB("from b");
    AddLogMsg("from %s", "the program");
    const auto r = sys.records();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].text, "from a");
    EXPECT_EQ(r[1].text, "from b");
    EXPECT_EQ(r[2].text, "from the program");
    for (const auto& rec : r) EXPECT_EQ(rec.severity, 6);
}

TEST(Linkage, OneBatchCrossesBetweenTheCopies) {
    Copy a(QV_COPY_A), b(QV_COPY_B);
    ASSERT_TRUE(a.ok() && b.ok());
    // The functions of one copy. The batch is passed as an opaque pointer, so either table can
    // work on it, provided both copies agree on its layout and allocator.
    struct Batch {
        void* (*make)();
        void (*destroy)(void*);
        int (*add)(void*, const char*, int32_t, uint32_t, uint32_t);
        uint32_t (*count)(void*);
        const char* (*cmd)(void*, uint32_t);
        int (*setResponse)(void*, uint32_t, const char*, int32_t);
        const char* (*response)(void*, uint32_t);
        int32_t (*code)(void*, uint32_t);
    };
    auto bind = [](void* h) {
        Batch f{};
        f.make = reinterpret_cast<void* (*)()>(dlsym(h, "copy_newList"));
        f.destroy = reinterpret_cast<void (*)(void*)>(dlsym(h, "copy_deleteList"));
        f.add = reinterpret_cast<int (*)(void*, const char*, int32_t, uint32_t, uint32_t)>(dlsym(h, "copy_addCmd"));
        f.count = reinterpret_cast<uint32_t (*)(void*)>(dlsym(h, "copy_count"));
        f.cmd = reinterpret_cast<const char* (*)(void*, uint32_t)>(dlsym(h, "copy_cmd"));
        f.setResponse = reinterpret_cast<int (*)(void*, uint32_t, const char*, int32_t)>(dlsym(h, "copy_setResponse"));
        f.response = reinterpret_cast<const char* (*)(void*, uint32_t)>(dlsym(h, "copy_response"));
        f.code = reinterpret_cast<int32_t (*)(void*, uint32_t)>(dlsym(h, "copy_responseCode"));
        return f;
    };
    const Batch fa = bind(a.handle), fb = bind(b.handle);
    ASSERT_TRUE(fa.make && fa.destroy && fa.add && fa.count && fa.cmd && fa.setResponse && fa.response && fa.code);
    ASSERT_TRUE(fb.make && fb.destroy && fb.add && fb.count && fb.cmd && fb.setResponse && fb.response && fb.code);
    EXPECT_NE(reinterpret_cast<void*>(fa.add), reinterpret_cast<void*>(fb.add));

    // a makes and fills the batch past its first growth
    void* list = fa.make();
    // add returns the index of the new entry, so the results run from 0 to 29; b's additions below
    // go on with 30 to 59.
    for (int i = 0; i < 30; ++i) ASSERT_EQ(fa.add(list, ("get line " + std::to_string(i)).c_str(), i, 1, 0), i);
    // b reads it, answers every line and grows it further
    ASSERT_EQ(fb.count(list), 30u);
    for (uint32_t i = 0; i < 30; ++i) {
        EXPECT_EQ(std::string(fb.cmd(list, i)), "get line " + std::to_string(i));
        // The answer is a temporary that ends with this statement, so reading "answer 29" later
        // relies on the batch holding its own copy of the text.
        ASSERT_EQ(fb.setResponse(list, i, ("answer " + std::to_string(i)).c_str(), 0), 0);
    }
    for (int i = 30; i < 60; ++i) ASSERT_EQ(fb.add(list, "set more", i, 2, 4), i);
    // a reads b's answers and replaces one (freeing b's text)
    ASSERT_EQ(fa.count(list), 60u);
    EXPECT_STREQ(fa.response(list, 29), "answer 29");
    ASSERT_EQ(fa.setResponse(list, 29, "replaced by a", -1), 0);
    EXPECT_EQ(fa.code(list, 59), 0);
    EXPECT_STREQ(fa.cmd(list, 59), "set more");
    // b reads a's change and destroys the batch
    EXPECT_STREQ(fb.response(list, 29), "replaced by a");
    EXPECT_EQ(fb.code(list, 29), -1);
    // Memory that a allocated is released by b. This has to happen before the Copy objects go out
    // of scope, because that unloads the code behind both tables.
    fb.destroy(list);
}
