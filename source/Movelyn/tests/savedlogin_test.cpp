// The saved login against a real Secret Service (a keyring on the test's own
// session bus), and without one: both parts are saved or neither.
#include "SavedLogin.h"
#include "UserDefaults.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

using namespace movelyn;

namespace {
std::string settingsText() {
    std::ifstream in(std::string(std::getenv("XDG_CONFIG_HOME")) + "/Quendra/Movelyn.conf");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}
bool withKeyring() { return std::getenv("MOVELYN_EXPECT_KEYRING") != nullptr; }
}  // namespace

TEST(SavedLoginTest, BothPartsOrNeither) {
    SavedLogin::forget();
    EXPECT_FALSE(SavedLogin::load());
    bool saved = SavedLogin::save("member", "s3cret pass");
    if (withKeyring()) {
        ASSERT_TRUE(saved);
        auto login = SavedLogin::load();
        ASSERT_TRUE(login);
        EXPECT_EQ(login->username, "member");
        EXPECT_EQ(login->password, "s3cret pass");
        EXPECT_NE(settingsText().find("quendraUsername=member"), std::string::npos);
        // a second save for another member replaces neither half alone
        ASSERT_TRUE(SavedLogin::save("other", "pw2"));
        EXPECT_EQ(SavedLogin::load()->password, "pw2");
        SavedLogin::forget();
        EXPECT_FALSE(SavedLogin::load());
        EXPECT_EQ(settingsText().find("quendraUsername"), std::string::npos);
    } else {
        // no Secret Service: nothing saved, the user name neither
        EXPECT_FALSE(saved);
        EXPECT_FALSE(SavedLogin::load());
        EXPECT_FALSE(UserDefaults::string(kQuendraUsernameDefault));
        EXPECT_EQ(settingsText().find("quendraUsername"), std::string::npos);
    }
    // the password is never in a file of the program's
    EXPECT_EQ(settingsText().find("s3cret"), std::string::npos);
}

TEST(SavedLoginTest, AUserNameWithoutItsPasswordIsNoLogin) {
    SavedLogin::forget();
    UserDefaults::setString(kQuendraUsernameDefault, "member");
    UserDefaults::synchronize();
    EXPECT_FALSE(SavedLogin::load());
    SavedLogin::forget();
}

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
