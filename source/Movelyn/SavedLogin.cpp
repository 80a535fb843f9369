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

}  // namespace

std::optional<Login> SavedLogin::load() {
    std::optional<std::string> username = UserDefaults::string(kQuendraUsernameDefault);
    if (!username || username->empty()) return std::nullopt;
    Deadline deadline(kTimeoutMs);
    GError* error = nullptr;
    gchar* password = secret::passwordLookupSync(loginSchema(), deadline.cancellable(), &error, "application",
                                                 kApplication, "username", username->c_str(), nullptr);
    if (error) {
        logError("could not read the saved password", error);
        if (password) secret::passwordFree(password);
        return std::nullopt;
    }
    if (!password) return std::nullopt;
    Login login{*username, password};
    secret::passwordFree(password);
    return login;
}

bool SavedLogin::save(const std::string& username, const std::string& password) {
    Deadline deadline(kTimeoutMs);
    GError* error = nullptr;
    gboolean stored = secret::passwordStoreSync(loginSchema(), SECRET_COLLECTION_DEFAULT, "Movelyn login",
                                                password.c_str(), deadline.cancellable(), &error, "application",
                                                kApplication, "username", username.c_str(), nullptr);
    if (!stored || error) {
        logError("could not store the password; the login is not saved", error);
        return false;
    }
    UserDefaults::setString(kQuendraUsernameDefault, username);
    UserDefaults::synchronize();
    return true;
}

void SavedLogin::forget() {
    UserDefaults::remove(kQuendraUsernameDefault);
    Deadline deadline(kTimeoutMs);
    GError* error = nullptr;
    secret::passwordClearSync(loginSchema(), deadline.cancellable(), &error, "application", kApplication, nullptr);
    if (error) logError("could not remove the saved password", error);
    UserDefaults::synchronize();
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

}  // namespace movelyn
