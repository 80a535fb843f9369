// Error objects (a domain, a signed 64-bit code and user information) and the
// named exception type that carries a name and a reason.
#ifndef QVPLATFORM_ERROR_H
#define QVPLATFORM_ERROR_H

#include <qvplatform/Export.h>
#include <qvplatform/Value.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace qvp {

// User-information keys of an error.
inline constexpr const char* kLocalizedDescriptionKey = "LocalizedDescription";
inline constexpr const char* kLocalizedFailureReasonKey = "LocalizedFailureReason";
// The error that led to this one, as a dictionary of its domain ("Domain"),
// code ("Code") and user information ("UserInfo"); see underlyingError.
inline constexpr const char* kUnderlyingErrorKey = "UnderlyingError";

// The platform's general error domain.
inline constexpr const char* kGeneralErrorDomain = "GeneralErrorDomain";

class QVP_API Error {
public:
    Error() = default;
    Error(std::string domain, std::int64_t code, Dict userInfo = {})
        : domain_(std::move(domain)), code_(code), userInfo_(std::move(userInfo)) {}

    const std::string& domain() const noexcept { return domain_; }
    std::int64_t code() const noexcept { return code_; }
    const Dict& userInfo() const noexcept { return userInfo_; }
    Dict& userInfo() noexcept { return userInfo_; }

    // The text under the localized-description key; empty when there is none.
    const std::string& localizedDescription() const noexcept {
        return userInfo_.get(kLocalizedDescriptionKey).asString();
    }
    const std::string& localizedFailureReason() const noexcept {
        return userInfo_.get(kLocalizedFailureReasonKey).asString();
    }

private:
    std::string domain_;
    std::int64_t code_ = 0;
    Dict userInfo_;
};

// Stores err through an optional out-parameter.
inline void setError(Error* out, Error err) {
    if (out) *out = std::move(err);
}

// Keeps cause in error's user information as the error that led to it.
inline void setUnderlyingError(Error& error, const Error& cause) {
    Dict kept;
    kept.set("Domain", cause.domain());
    kept.set("Code", static_cast<long long>(cause.code()));
    kept.set("UserInfo", cause.userInfo());
    error.userInfo().set(kUnderlyingErrorKey, std::move(kept));
}

// The error that led to error, when its user information keeps one.
inline std::optional<Error> underlyingError(const Error& error) {
    const Value& kept = error.userInfo().get(kUnderlyingErrorKey);
    if (!kept.isDict()) return std::nullopt;
    const Dict& d = kept.asDict();
    return Error(d.get("Domain").asString(), d.get("Code").asInt64(), d.get("UserInfo").asDict());
}

// An exception with a name ("QVDeadlock", "QVMissingLibraryException") and a
// reason text. what() gives the reason.
class QVP_API NamedException : public std::runtime_error {
public:
    NamedException(std::string name, std::string reason)
        : std::runtime_error(reason), name_(std::move(name)), reason_(std::move(reason)) {}
    ~NamedException() override;

    const std::string& name() const noexcept { return name_; }
    const std::string& reason() const noexcept { return reason_; }

private:
    std::string name_;
    std::string reason_;
};

}  // namespace qvp

#endif
