// The saved login against a real Secret Service (a keyring on the test's own
// session bus), and without one: both parts are saved or neither; with the
// account's user id beside them; and with the keyring locked.
#include "LockedKeyring.h"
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
    const bool saved = SavedLogin::save("member", "s3cret pass") == SavedLogin::SaveResult::saved;
    if (withKeyring()) {
        ASSERT_TRUE(saved);
        auto login = SavedLogin::load();
        ASSERT_TRUE(login);
        EXPECT_EQ(login->username, "member");
        EXPECT_EQ(login->password, "s3cret pass");
        EXPECT_NE(settingsText().find("quendraUsername=member"), std::string::npos);
        // a second save for another member replaces neither half alone
        ASSERT_EQ(SavedLogin::save("other", "pw2"), SavedLogin::SaveResult::saved);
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

// What the member typed is kept as the user name, the account's user id
// beside it; a login saved without one has none, and a user id is only
// ever kept beside a saved login.
TEST(SavedLoginTest, TheAccountsUserIdIsKeptBesideTheLogin) {
    SavedLogin::forget();
    SavedLogin::setUserId("member");
    EXPECT_FALSE(SavedLogin::userId()) << "a user id without a saved login";
    const SavedLogin::SaveResult saved = SavedLogin::save("Member@Example.org", "pw", "member");
    if (!withKeyring()) {
        EXPECT_EQ(saved, SavedLogin::SaveResult::failed);
        EXPECT_FALSE(SavedLogin::userId());
        return;
    }
    ASSERT_EQ(saved, SavedLogin::SaveResult::saved);
    EXPECT_EQ(SavedLogin::load()->username, "Member@Example.org");
    EXPECT_EQ(SavedLogin::userId(), std::optional<std::string>("member"));
    EXPECT_NE(settingsText().find("quendraUserId=member"), std::string::npos);
    // saved again without one: the old id does not stay with the new login
    ASSERT_EQ(SavedLogin::save("other", "pw2"), SavedLogin::SaveResult::saved);
    EXPECT_FALSE(SavedLogin::userId());
    SavedLogin::setUserId("other-id");
    EXPECT_EQ(SavedLogin::userId(), std::optional<std::string>("other-id"));
    SavedLogin::forget();
    EXPECT_FALSE(SavedLogin::userId());
    EXPECT_EQ(settingsText().find("quendraUserId"), std::string::npos);
}

// With the keyring locked the saved user name is still given, with the
// password unread, and a save is refused at once; the keyring is never
// asked to unlock (its prompt would hold the caller). Unlocked again, the
// saved login is as it was.
TEST(SavedLoginTest, ALockedKeyringIsToldAndNotAskedToUnlock) {
    if (!withKeyring()) GTEST_SKIP() << "no Secret Service in this session";
    SavedLogin::forget();
    ASSERT_EQ(SavedLogin::save("member", "s3cret pass", "member"), SavedLogin::SaveResult::saved);
    EXPECT_FALSE(SavedLogin::keyringLocked());
    {
        movelyntest::LockedKeyring locked;
        ASSERT_EQ(locked.failure(), "");
        EXPECT_TRUE(SavedLogin::keyringLocked());
        const SavedLoginRead read = SavedLogin::read();
        EXPECT_EQ(read.username, std::optional<std::string>("member"));
        EXPECT_FALSE(read.login);
        EXPECT_TRUE(read.keyringLocked);
        EXPECT_EQ(SavedLogin::save("another", "new pass", "another"), SavedLogin::SaveResult::keyringLocked);
        EXPECT_EQ(UserDefaults::string(kQuendraUsernameDefault), std::optional<std::string>("member"));
        EXPECT_EQ(SavedLogin::userId(), std::optional<std::string>("member"));
        EXPECT_TRUE(movelyntest::LockedKeyring::isLocked()) << "something unlocked the keyring";
        ASSERT_EQ(locked.unlock(), "");
    }
    const SavedLoginRead read = SavedLogin::read();
    ASSERT_TRUE(read.login);
    EXPECT_EQ(read.login->password, "s3cret pass");
    EXPECT_FALSE(read.keyringLocked);
    SavedLogin::forget();
}

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
