// The program opens libsecret and GIO on the saved login's and the
// registration's first call, not with the program. With
// MOVELYN_TEST_HIDE_DESKTOP_LIBS set, opening them fails (this program's
// dlopen refuses their names), and every call takes its usual error path.

// before Qt, whose "signals" keyword the GIO headers use as a name
#include "GioLoader.h"

#include "SavedLogin.h"
#include "SchemeRegistration.h"
#include "UserDefaults.h"

#include <qv_settings.h>
#include <qvtest/LoadedLibrary.h>

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

using namespace movelyn;

namespace {

constexpr const char* kSecret = "libsecret-1.so.0";
constexpr const char* kGio = "libgio-2.0.so.0";
// what GIO brings with it
const std::vector<const char*> kGioStack = {"libgio-2.0.so", "libgobject-2.0.so", "libgmodule-2.0.so", "libmount.so",
                                            "libblkid.so",   "libselinux.so",     "libffi.so"};

bool hiding() { return std::getenv("MOVELYN_TEST_HIDE_DESKTOP_LIBS") != nullptr; }

// The registration of a program that no other user can replace, wherever
// this test was built (a build tree below /tmp is refused before GIO is
// asked).
int registerSystemProgram() { return registerURLSchemeHandler(std::filesystem::canonical("/bin/sh").string()); }

}  // namespace

// This program's dlopen: the real one, which finds no libsecret or GIO in a
// directory that does not exist while they are hidden.
extern "C" void* dlopen(const char* file, int mode) {
    using Open = void* (*)(const char*, int);
    static const Open real = reinterpret_cast<Open>(dlsym(RTLD_NEXT, "dlopen"));
    if (hiding() && file && (std::strcmp(file, kSecret) == 0 || std::strcmp(file, kGio) == 0))
        return real((std::string("/nonexistent/") + file).c_str(), mode);
    return real(file, mode);
}

TEST(LazyGio, OpensOnTheFirstCall) {
    if (hiding()) GTEST_SKIP() << "libraries hidden";
    EXPECT_FALSE(qvtest::libraryLoaded("libsecret-1.so")) << "libsecret came with the program";
    for (const char* lib : kGioStack) EXPECT_FALSE(qvtest::libraryLoaded(lib)) << lib << " came with the program";
    // the registration opens GIO (and what it links), not libsecret
    EXPECT_EQ(registerSystemProgram(), 0);
    for (const char* lib : kGioStack) EXPECT_TRUE(qvtest::libraryLoaded(lib)) << lib;
    EXPECT_FALSE(qvtest::libraryLoaded("libsecret-1.so"));
    // the saved login opens libsecret; this session has no Secret Service
    EXPECT_FALSE(SavedLogin::storeAvailable());
    EXPECT_TRUE(qvtest::libraryLoaded("libsecret-1.so"));
    EXPECT_FALSE(SavedLogin::load());
    // a second call finds them open
    EXPECT_EQ(registerSystemProgram(), 0);
}

TEST(LazyGio, WithoutTheLibrariesEveryCallFailsAsTheLibraryWould) {
    if (!hiding()) GTEST_SKIP() << "libraries not hidden";
    struct Case {
        const char* what;
        std::function<bool()> call;  // true when it failed as it should
        std::string log;             // the log line's start
    };
    const std::vector<Case> cases = {
        {"store available", [] { return !SavedLogin::storeAvailable(); },
         "Movelyn: no Secret Service to save the login in: /nonexistent/libsecret-1.so.0: cannot open"},
        {"save", [] { return SavedLogin::save("member", "s3cret pass", "member") == SavedLogin::SaveResult::failed; },
         "Movelyn: could not store the password; the login is not saved: /nonexistent/libsecret-1.so.0: cannot open"},
        {"forget",
         [] {
             SavedLogin::forget();
             return true;
         },
         "Movelyn: could not remove the saved password: /nonexistent/libsecret-1.so.0: cannot open"},
        {"registration", [] { return registerSystemProgram() == -1; },
         std::string("Movelyn: no desktop entry ") + QV_MOVELYN_DESKTOP_ID + " to register"},
        {"entry", [] { return gio::desktopAppInfoNew(QV_MOVELYN_DESKTOP_ID) == nullptr; }, ""},
        {"handler", [] { return gio::appInfoGetDefaultForUriScheme("x-quendra-movelyn") == nullptr; }, ""},
        {"handler's id", [] { return gio::appInfoGetId(nullptr) == nullptr; }, ""},
        {"set handler",
         [] {
             GError* error = nullptr;
             const bool failed =
                 !gio::appInfoSetAsDefaultForType(nullptr, "x-scheme-handler/x-quendra-movelyn", &error);
             const bool told = error && std::strstr(error->message, "/nonexistent/libgio-2.0.so.0");
             if (error) g_error_free(error);
             return failed && told;
         },
         ""},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        const bool failed = c.call();
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(failed) << c.what;
        EXPECT_EQ(log.rfind(c.log, 0), 0u) << c.what << ": " << log;
    }
    EXPECT_FALSE(qvtest::libraryLoaded("libsecret-1.so"));
    EXPECT_FALSE(qvtest::libraryLoaded("libgio-2.0.so"));
    // the user name was not saved without its password; a saved user name
    // alone gives no login
    EXPECT_FALSE(UserDefaults::string(kQuendraUsernameDefault));
    UserDefaults::setString(kQuendraUsernameDefault, "member");
    EXPECT_FALSE(SavedLogin::load());
    SavedLogin::forget();
}

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
