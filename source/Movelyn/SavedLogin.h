// The saved login: the user name in the user default "quendraUsername", the
// password in the Secret Service as the program's entry for that user name,
// and beside them the user id of the account that login reached
// ("quendraUserId"), which a link's account is compared with. Both parts
// are saved or neither: when the password cannot be stored, the user name is
// not written either, and nothing is ever written to a file in the
// password's place. Every Secret Service call ends within a time limit.
//
// A locked keyring is never asked to unlock: that would start the keyring's
// unlock prompt and hold the window (where no prompt can be shown, until the
// time limit). Reading and saving say instead that it is locked.
#ifndef MOVELYN_SAVEDLOGIN_H
#define MOVELYN_SAVEDLOGIN_H

#include <optional>
#include <string>

namespace movelyn {

inline constexpr const char* kQuendraUsernameDefault = "quendraUsername";
inline constexpr const char* kQuendraUserIdDefault = "quendraUserId";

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
    // Stores the password, then the user name and the account's user id
    // (none: ""); nothing changed in the defaults unless it was stored.
    [[nodiscard]] static SaveResult save(const std::string& username, const std::string& password,
                                         const std::string& userId = std::string());
    // The user id saved with the login; none for a login saved without one.
    static std::optional<std::string> userId();
    // Keeps the account's user id beside a saved login that has none yet.
    static void setUserId(const std::string& userId);
    // Removes the user defaults and every stored password of the program.
    static void forget();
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
