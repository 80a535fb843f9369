// The saved login: the user name in the user default "quendraUsername", the
// password in the Secret Service as the program's entry for that user name.
// Both are saved or neither: when the password cannot be stored, the user
// name is not written either, and nothing is ever written to a file in the
// password's place. Every Secret Service call ends within a time limit.
#ifndef MOVELYN_SAVEDLOGIN_H
#define MOVELYN_SAVEDLOGIN_H

#include <optional>
#include <string>

namespace movelyn {

inline constexpr const char* kQuendraUsernameDefault = "quendraUsername";

struct Login {
    std::string username;
    std::string password;
};

class SavedLogin {
public:
    // The saved user name and its password; none unless both are there.
    static std::optional<Login> load();
    // Stores the password, then the user name; false (and nothing changed
    // in the defaults) when the store fails.
    [[nodiscard]] static bool save(const std::string& username, const std::string& password);
    // Removes the user default and every stored password of the program.
    static void forget();
    // Whether a Secret Service answers in this session, so that save() can
    // work at all.
    static bool storeAvailable();

    // Time limit of each Secret Service call.
    static constexpr int kTimeoutMs = 10000;
};

}  // namespace movelyn

#endif
