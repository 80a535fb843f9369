#include "SavedLogin.h"

#include "GioLoader.h"

#include "AppLog.h"
#include "UserDefaults.h"

#include <qvplatform/Log.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace movelyn {

namespace {

const SecretSchema* loginSchema() {
    static const SecretSchema schema = {"org.quendra.Movelyn.Login",
                                        SECRET_SCHEMA_NONE,
                                        {
                                            {"application", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                            {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        },
                                        0,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr};
    return &schema;
}

constexpr const char* kApplication = "movelyn";

// Cancels a Secret Service call that has not ended in time.
class Deadline {
public:
    explicit Deadline(int ms) : cancellable_(gio::cancellableNew()) {
        thread_ = std::thread([this, ms] {
            std::unique_lock<std::mutex> lock(mutex_);
            if (!cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return done_; }))
                gio::cancellableCancel(cancellable_);
        });
    }
    ~Deadline() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
        gio::objectUnref(cancellable_);
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;
    GCancellable* cancellable() const { return cancellable_; }

private:
    GCancellable* cancellable_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;
};

void logError(const char* what, GError* error) {
    appLog(std::string(what) + ": " + (error && error->message ? qvp::loggable(error->message) : "unknown error"));
    if (error) g_error_free(error);
}

constexpr const char* kSecretsName = "org.freedesktop.secrets";
constexpr const char* kSecretsPath = "/org/freedesktop/secrets";
constexpr const char* kServiceInterface = "org.freedesktop.Secret.Service";

// One call to the Secret Service over the session bus; none when it did not
// answer. Asked directly, not through the library's objects, whose cached
// lock states lag behind the keyring's.
GVariant* askSecrets(const char* path, const char* interface, const char* method, GVariant* parameters,
                     const char* replyType, GCancellable* cancellable) {
    GError* error = nullptr;
    GDBusConnection* bus = gio::busGetSync(G_BUS_TYPE_SESSION, cancellable, &error);
    if (!bus) {
        if (error) g_error_free(error);
        g_variant_unref(g_variant_ref_sink(parameters));
        return nullptr;
    }
    GVariant* reply =
        gio::dbusConnectionCallSync(bus, kSecretsName, path, interface, method, parameters, G_VARIANT_TYPE(replyType),
                                    G_DBUS_CALL_FLAGS_NONE, SavedLogin::kTimeoutMs, cancellable, &error);
    gio::objectUnref(bus);
    if (error) g_error_free(error);
    return reply;
}

// Whether the stored passwords of the user name are all in locked
// keyrings; none when the service did not say (the lookup then tells why).
std::optional<bool> passwordLocked(const std::string& username, GCancellable* cancellable) {
    GVariantBuilder attributes;
    g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_add(&attributes, "{ss}", "xdg:schema", loginSchema()->name);
    g_variant_builder_add(&attributes, "{ss}", "application", kApplication);
    g_variant_builder_add(&attributes, "{ss}", "username", username.c_str());
    GVariant* reply = askSecrets(kSecretsPath, kServiceInterface, "SearchItems", g_variant_new("(a{ss})", &attributes),
                                 "(aoao)", cancellable);
    if (!reply) return std::nullopt;
    GVariant* unlocked = nullptr;
    GVariant* locked = nullptr;
    g_variant_get(reply, "(@ao@ao)", &unlocked, &locked);
    const bool result = g_variant_n_children(unlocked) == 0 && g_variant_n_children(locked) > 0;
    g_variant_unref(unlocked);
    g_variant_unref(locked);
    g_variant_unref(reply);
    return result;
}

// Whether the default keyring, where a save stores, is locked; none when
// the service did not say.
std::optional<bool> defaultKeyringLocked(GCancellable* cancellable) {
    GVariant* alias =
        askSecrets(kSecretsPath, kServiceInterface, "ReadAlias", g_variant_new("(s)", "default"), "(o)", cancellable);
    if (!alias) return std::nullopt;
    const gchar* path = nullptr;
    g_variant_get(alias, "(&o)", &path);
    const std::string collection = path ? path : "/";
    g_variant_unref(alias);
    // no default keyring yet: the store makes one
    if (collection == "/") return false;
    GVariant* reply =
        askSecrets(collection.c_str(), "org.freedesktop.DBus.Properties", "Get",
                   g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"), "(v)", cancellable);
    if (!reply) return std::nullopt;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    std::optional<bool> locked;
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) locked = g_variant_get_boolean(value) != FALSE;
    g_variant_unref(value);
    g_variant_unref(reply);
    return locked;
}

// Removes the program's stored passwords of the user name, or all of them.
bool clearPasswords(const std::optional<std::string>& username, GCancellable* cancellable) {
    GError* error = nullptr;
    if (username)
        secret::passwordClearSync(loginSchema(), cancellable, &error, "application", kApplication, "username",
                                  username->c_str(), nullptr);
    else
        secret::passwordClearSync(loginSchema(), cancellable, &error, "application", kApplication, nullptr);
    if (error) {
        logError("could not remove the saved password", error);
        return false;
    }
    return true;
}

// The password of a login forgotten while its keyring was locked, removed
// once the keyring is open; kept when that login was saved again since.
void removeForgottenPassword(GCancellable* cancellable) {
    const std::optional<std::string> forgotten = UserDefaults::string(kQuendraForgottenLoginDefault);
    if (!forgotten) return;
    if (UserDefaults::string(kQuendraUsernameDefault) != forgotten) {
        if (passwordLocked(*forgotten, cancellable).value_or(true)) return;
        if (!clearPasswords(*forgotten, cancellable)) return;
        appLog("the keyring is open: the password of the login forgotten while it was locked is removed");
    }
    UserDefaults::remove(kQuendraForgottenLoginDefault);
    (void)UserDefaults::synchronize();
}

}  // namespace

SavedLoginRead SavedLogin::read() {
    SavedLoginRead r;
    if (UserDefaults::string(kQuendraForgottenLoginDefault)) {
        Deadline deadline(kTimeoutMs);
        removeForgottenPassword(deadline.cancellable());
    }
    r.username = UserDefaults::string(kQuendraUsernameDefault);
    if (!r.username || r.username->empty()) {
        r.username.reset();
        return r;
    }
    Deadline deadline(kTimeoutMs);
    if (passwordLocked(*r.username, deadline.cancellable()).value_or(false)) {
        appLog("the keyring is locked: the saved password could not be read");
        r.keyringLocked = true;
        return r;
    }
    GError* error = nullptr;
    gchar* password = secret::passwordLookupSync(loginSchema(), deadline.cancellable(), &error, "application",
                                                 kApplication, "username", r.username->c_str(), nullptr);
    if (error) {
        logError("could not read the saved password", error);
        if (password) secret::passwordFree(password);
        return r;
    }
    if (!password) return r;
    r.login = Login{*r.username, password};
    secret::passwordFree(password);
    return r;
}

namespace {
void setOrRemove(const char* key, const std::string& value) {
    if (value.empty())
        UserDefaults::remove(key);
    else
        UserDefaults::setString(key, value);
}
}  // namespace

SavedLogin::SaveResult SavedLogin::save(const std::string& username, const std::string& password,
                                        const std::string& userId, const std::string& accountId, SaveFailure* failure) {
    Deadline deadline(kTimeoutMs);
    if (defaultKeyringLocked(deadline.cancellable()).value_or(false)) {
        appLog("the keyring is locked: the password is not stored; the login is not saved");
        return SaveResult::keyringLocked;
    }
    removeForgottenPassword(deadline.cancellable());
    GError* error = nullptr;
    gboolean stored = secret::passwordStoreSync(loginSchema(), SECRET_COLLECTION_DEFAULT, "Movelyn login",
                                                password.c_str(), deadline.cancellable(), &error, "application",
                                                kApplication, "username", username.c_str(), nullptr);
    if (!stored || error) {
        logError("could not store the password; the login is not saved", error);
        if (failure) *failure = SaveFailure::keyring;
        return SaveResult::failed;
    }
    UserDefaults::setString(kQuendraUsernameDefault, username);
    setOrRemove(kQuendraUserIdDefault, userId);
    setOrRemove(kQuendraAccountIdDefault, accountId);
    if (!UserDefaults::synchronize()) {
        // nothing may be left in the keyring that no saved login refers to;
        // a login of that name saved before refers to it still
        if (UserDefaults::string(kQuendraUsernameDefault) != username) {
            (void)clearPasswords(username, deadline.cancellable());
            appLog("the settings could not be written: the password is removed again; the login is not saved");
        } else {
            appLog("the settings could not be written: the login saved before under that name keeps the password");
        }
        if (failure) *failure = SaveFailure::settings;
        return SaveResult::failed;
    }
    return SaveResult::saved;
}

std::optional<std::string> SavedLogin::userId() {
    std::optional<std::string> id = UserDefaults::string(kQuendraUserIdDefault);
    if (!id || id->empty()) return std::nullopt;
    return id;
}

std::optional<std::string> SavedLogin::accountId() {
    std::optional<std::string> id = UserDefaults::string(kQuendraAccountIdDefault);
    if (!id || id->empty()) return std::nullopt;
    return id;
}

void SavedLogin::setUserId(const std::string& userId, const std::string& accountId) {
    std::optional<std::string> username = UserDefaults::string(kQuendraUsernameDefault);
    if (!username || username->empty() || userId.empty()) return;
    UserDefaults::setString(kQuendraUserIdDefault, userId);
    if (!accountId.empty()) UserDefaults::setString(kQuendraAccountIdDefault, accountId);
    (void)UserDefaults::synchronize();
}

bool SavedLogin::isSavedAccount(const std::optional<std::string>& accountId, const std::optional<std::string>& userId) {
    const std::optional<std::string> saved = UserDefaults::string(kQuendraUsernameDefault);
    if (!saved || saved->empty()) return false;
    if (const std::optional<std::string> savedAccount = SavedLogin::accountId();
        savedAccount && accountId && !accountId->empty())
        return *savedAccount == *accountId;
    // a login saved without the account's user id is known by its name alone
    return userId && *userId == SavedLogin::userId().value_or(*saved);
}

SavedLogin::ForgetResult SavedLogin::forget() {
    const std::optional<std::string> saved = UserDefaults::string(kQuendraUsernameDefault);
    UserDefaults::remove(kQuendraUsernameDefault);
    UserDefaults::remove(kQuendraUserIdDefault);
    UserDefaults::remove(kQuendraAccountIdDefault);
    Deadline deadline(kTimeoutMs);
    ForgetResult result = ForgetResult::forgotten;
    if (saved && !saved->empty() && passwordLocked(*saved, deadline.cancellable()).value_or(false)) {
        // removing it would ask the keyring to unlock
        appLog("the keyring is locked: the saved password stays in it until it is unlocked, and is removed then");
        UserDefaults::setString(kQuendraForgottenLoginDefault, *saved);
        result = ForgetResult::keyringLocked;
    } else if (clearPasswords(std::nullopt, deadline.cancellable())) {
        UserDefaults::remove(kQuendraForgottenLoginDefault);
    } else {
        result = ForgetResult::failed;
    }
    if (!UserDefaults::synchronize()) result = ForgetResult::failed;
    return result;
}

bool SavedLogin::storeAvailable() {
    Deadline deadline(kTimeoutMs);
    GError* error = nullptr;
    SecretService* service = secret::serviceGetSync(SECRET_SERVICE_OPEN_SESSION, deadline.cancellable(), &error);
    if (service) gio::objectUnref(service);
    if (error) {
        logError("no Secret Service to save the login in", error);
        return false;
    }
    return service != nullptr;
}

bool SavedLogin::keyringLocked() {
    Deadline deadline(kTimeoutMs);
    return defaultKeyringLocked(deadline.cancellable()).value_or(false);
}

}  // namespace movelyn
