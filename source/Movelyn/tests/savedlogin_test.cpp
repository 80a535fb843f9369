// The saved login against a real Secret Service (a keyring on the test's own
// session bus), and without one: both parts are saved or neither; with the
// account's user id beside them; and with the keyring locked.
#include "LockedKeyring.h"
#include "SavedLogin.h"
#include "UserDefaults.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <cstdio>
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

namespace {
std::string settingsFile() { return std::string(std::getenv("XDG_CONFIG_HOME")) + "/Quendra/Movelyn.conf"; }

// Whether the keyring holds a password of the user name: read through a
// saved login of that name made by hand.
bool passwordStored(const std::string& username) {
    UserDefaults::setString(kQuendraUsernameDefault, username);
    (void)UserDefaults::synchronize();
    const bool stored = SavedLogin::load().has_value();
    UserDefaults::remove(kQuendraUsernameDefault);
    (void)UserDefaults::synchronize();
    return stored;
}
}  // namespace

// Settings that cannot be written (a full or read-only home; here a folder
// where the file goes, which no one can write over): the login is not
// saved, and the password just stored is not left behind in the keyring.
// Written again, a save works.
TEST(SavedLoginTest, SettingsThatCannotBeWrittenLeaveNoPasswordBehind) {
    SavedLogin::forget();
    const std::string file = settingsFile();
    std::remove(file.c_str());
    ASSERT_EQ(std::system(("mkdir -p '" + file + "/blocked'").c_str()), 0);
    SavedLogin::SaveFailure failure = SavedLogin::SaveFailure::keyring;
    const SavedLogin::SaveResult result = SavedLogin::save("member", "s3cret pass", "member", "acc-1", &failure);
    ASSERT_EQ(std::system(("rm -rf '" + file + "'").c_str()), 0);
    EXPECT_EQ(result, SavedLogin::SaveResult::failed);
    EXPECT_EQ(failure, withKeyring() ? SavedLogin::SaveFailure::settings : SavedLogin::SaveFailure::keyring);
    EXPECT_FALSE(UserDefaults::string(kQuendraUsernameDefault)) << "what was not written is not kept";
    EXPECT_FALSE(SavedLogin::accountId());
    EXPECT_FALSE(passwordStored("member")) << "the password was left in the keyring";
    if (!withKeyring()) return;
    ASSERT_EQ(SavedLogin::save("member", "s3cret pass", "member", "acc-1"), SavedLogin::SaveResult::saved);
    EXPECT_NE(settingsText().find("quendraAccountId=acc-1"), std::string::npos);
    SavedLogin::forget();
}

// A link's account is the saved login's by the account's id when both have
// one (a renamed account is still the member's), else by the user id kept
// beside the login, else by the saved user name.
TEST(SavedLoginTest, TheSavedAccountIsKnownByItsIdThenByItsName) {
    using Id = std::optional<std::string>;
    struct Case {
        const char* name;
        const char* savedUserId;     // nullptr: none kept
        const char* savedAccountId;  // nullptr: none kept
        Id accountId, userId;
        bool same;
    };
    const Case cases[] = {
        {"same id, renamed", "member", "acc-1", Id("acc-1"), Id("renamed"), true},
        {"another id, same name", "member", "acc-1", Id("acc-2"), Id("member"), false},
        {"no id from the service", "member", "acc-1", std::nullopt, Id("member"), true},
        {"no id kept", "member", nullptr, Id("acc-1"), Id("member"), true},
        {"no id kept, another name", "member", nullptr, Id("acc-1"), Id("other"), false},
        {"nothing kept but the user name", nullptr, nullptr, Id("acc-1"), Id("Member@Example.org"), true},
        {"nothing kept, another name", nullptr, nullptr, Id("acc-1"), Id("member"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UserDefaults::setString(kQuendraUsernameDefault, "Member@Example.org");
        if (c.savedUserId)
            UserDefaults::setString(kQuendraUserIdDefault, c.savedUserId);
        else
            UserDefaults::remove(kQuendraUserIdDefault);
        if (c.savedAccountId)
            UserDefaults::setString(kQuendraAccountIdDefault, c.savedAccountId);
        else
            UserDefaults::remove(kQuendraAccountIdDefault);
        EXPECT_EQ(SavedLogin::isSavedAccount(c.accountId, c.userId), c.same);
    }
    SavedLogin::forget();
    EXPECT_FALSE(SavedLogin::isSavedAccount(Id("acc-1"), Id("member"))) << "no saved login";
    // the account's id goes beside a login saved without it
    UserDefaults::setString(kQuendraUsernameDefault, "member");
    SavedLogin::setUserId("member", "acc-1");
    EXPECT_EQ(SavedLogin::accountId(), Id("acc-1"));
    SavedLogin::forget();
    EXPECT_FALSE(SavedLogin::accountId());
}

// Forgotten while the keyring is locked, the login's password stays in it
// (removing it would ask the keyring to unlock), and the forget says so; the
// first read once the keyring is open removes it.
TEST(SavedLoginTest, AForgottenLoginsPasswordGoesOnceTheKeyringOpens) {
    if (!withKeyring()) GTEST_SKIP() << "no Secret Service in this session";
    SavedLogin::forget();
    ASSERT_EQ(SavedLogin::save("member", "s3cret pass", "member"), SavedLogin::SaveResult::saved);
    {
        movelyntest::LockedKeyring locked;
        ASSERT_EQ(locked.failure(), "");
        EXPECT_EQ(SavedLogin::forget(), SavedLogin::ForgetResult::keyringLocked);
        EXPECT_FALSE(UserDefaults::string(kQuendraUsernameDefault));
        // still locked: nothing is removed yet
        EXPECT_FALSE(SavedLogin::read().login);
        EXPECT_EQ(UserDefaults::string(kQuendraForgottenLoginDefault), std::optional<std::string>("member"));
        EXPECT_TRUE(movelyntest::LockedKeyring::isLocked()) << "something unlocked the keyring";
        ASSERT_EQ(locked.unlock(), "");
    }
    EXPECT_FALSE(SavedLogin::read().login);
    EXPECT_FALSE(UserDefaults::string(kQuendraForgottenLoginDefault));
    EXPECT_FALSE(passwordStored("member")) << "the forgotten password stayed in the keyring";
    EXPECT_EQ(settingsText().find("quendraForgottenLogin"), std::string::npos);
}

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
