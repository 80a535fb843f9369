// The saved login: the user name in the user default "quendraUsername", the
// password in the Secret Service as the program's entry for that user name,
// and beside them the account that login reached: its user name
// ("quendraUserId") and its id ("quendraAccountId", the subject
// configuration's id, which stays when the account is renamed), which a
// link's account is compared with. Both parts are saved or neither: when the
// password cannot be stored, the user name is not written either; when the
// user defaults cannot be written (a full or read-only home), the password
// just stored is removed again. Nothing is ever written to a file in the
// password's place. Every Secret Service call ends within a time limit.
//
// A locked keyring is never asked to unlock: that would start the keyring's
// unlock prompt and hold the window (where no prompt can be shown, until the
// time limit). Reading and saving say instead that it is locked. A login
// forgotten while its password is in a locked keyring leaves a note
// ("quendraForgottenLogin", its user name): the password is removed at the
// first read or save that finds the keyring open.
#ifndef MOVELYN_SAVEDLOGIN_H
#define MOVELYN_SAVEDLOGIN_H

#include <optional>
#include <string>

namespace movelyn {

inline constexpr const char* kQuendraUsernameDefault = "quendraUsername";
inline constexpr const char* kQuendraUserIdDefault = "quendraUserId";
inline constexpr const char* kQuendraAccountIdDefault = "quendraAccountId";
inline constexpr const char* kQuendraForgottenLoginDefault = "quendraForgottenLogin";

struct Login {
    std::string username;
    std::string password;
};

// What reading the saved login came to.
struct SavedLoginRead {
    // the saved user name, when there is one
    std::optional<std::string> username;
    // both parts, when both are there
    std::optional<Login> login;
    // the password is kept in a locked keyring, and was not read
    bool keyringLocked = false;
};

class SavedLogin {
public:
    static SavedLoginRead read();
    // The saved user name and its password; none unless both are there.
    static std::optional<Login> load() { return read().login; }

    enum class SaveResult { saved, keyringLocked, failed };
    // What a failed save could not write.
    enum class SaveFailure {
        keyring,   // the keyring did not take the password
        settings,  // the user defaults could not be written (the password was removed again)
    };
    // Stores the password, then the user name, the account's user id and
    // its id (none: ""); nothing changed in the defaults unless it was
    // stored, and nothing left in the keyring unless the defaults were
    // written. On failed, *failure (when given) says which.
    [[nodiscard]] static SaveResult save(const std::string& username, const std::string& password,
                                         const std::string& userId = std::string(),
                                         const std::string& accountId = std::string(), SaveFailure* failure = nullptr);
    // The user id saved with the login; none for a login saved without one.
    static std::optional<std::string> userId();
    // The account id saved with the login; none for a login saved without one.
    static std::optional<std::string> accountId();
    // Keeps the account's user id (and its id, when not "") beside a saved
    // login that has none yet.
    static void setUserId(const std::string& userId, const std::string& accountId = std::string());
    // Whether the account a login or link reached is the saved login's: by
    // the account's id when both have one (a renamed account is the same),
    // else by the user id kept beside it, else by the saved user name.
    // False without a saved login.
    static bool isSavedAccount(const std::optional<std::string>& accountId, const std::optional<std::string>& userId);

    enum class ForgetResult {
        forgotten,
        // the password stays in the locked keyring until it opens, when the
        // next read or save removes it
        keyringLocked,
        failed,  // the keyring or the user defaults refused
    };
    // Removes the user defaults and every stored password of the program.
    static ForgetResult forget();
    // Whether a Secret Service answers in this session, so that save() can
    // work at all.
    static bool storeAvailable();
    // Whether the keyring that save() stores in is locked now.
    static bool keyringLocked();

    // Time limit of each Secret Service call.
    static constexpr int kTimeoutMs = 10000;
};

}  // namespace movelyn

#endif
