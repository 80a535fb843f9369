/*
 * Sends the member's requests to the partner web service and turns the member's record into the
 * dictionaries the armband steps write. The service calls go through exchange, which hands back
 * the reply part of the wanted type or leaves the reason for its absence in lastFailure_. A login
 * by password or token fills userInfo_ and securityToken_; the association and upload calls then
 * send that token, and the dictionary builders read that record, so a login comes first unless the
 * setters supply both. Because exchange clears lastFailure_ when it starts, a caller must read it
 * before making another call.
 */
#include "QuendraBackendController.h"

#include "ControllerLog.h"
#include "MovelynMessages.h"
#include "MovelynService.h"
#include "UploadPackage.h"

#include <QVArmband.h>

#include <qvplatform/Log.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <exception>

namespace movelyn {

QuendraBackendControllerDelegate::~QuendraBackendControllerDelegate() = default;
// Empty bodies let a delegate override just the callbacks it answers; reportFault asks the
// matching respondsTo method before it calls one.
void QuendraBackendControllerDelegate::quendraConnectFailed(const qvp::Error&) {}
void QuendraBackendControllerDelegate::quendraDidConnect() {}
void QuendraBackendControllerDelegate::quendraConnectFailedWithError(const qvp::Error&) {}

namespace {

// Gives null for a part of another type and also for a null part, so the loop in exchange can try
// one type after another without a check of its own.
template <class T>
std::shared_ptr<T> as(const std::shared_ptr<SoapObject>& part) {
    return std::dynamic_pointer_cast<T>(part);
}

// Pads to at least two characters: 7 gives "07", while 123 stays "123". The reminder times rely on
// the leading zero to keep hour and minute at fixed places.
std::string twoDigits(long v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02ld", v);
    return buf;
}

// A record number as an armband number; none for an absent or non-finite one.
std::optional<double> finite(const std::optional<double>& v) {
    if (!v || !std::isfinite(*v)) return std::nullopt;
    return v;
}

}  // namespace

QuendraBackendController::QuendraBackendController() = default;
QuendraBackendController::~QuendraBackendController() = default;

std::optional<std::string> QuendraBackendController::userId() const {
    if (!userInfo_) return std::nullopt;
    return userInfo_->UserName();
}

std::optional<std::string> QuendraBackendController::accountId() const {
    if (!userInfo_ || !userInfo_->SubjectConfig()) return std::nullopt;
    std::optional<std::string> id = userInfo_->SubjectConfig()->Id();
    // An empty id is given as none, so a caller that gets a value can count on its holding text.
    if (!id || id->empty()) return std::nullopt;
    return id;
}

std::optional<std::string> QuendraBackendController::backendURLString() { return MovelynService::backendURLString(); }

qvp::Error QuendraBackendController::errorFromSoapFault(const SOAPFault& fault) {
    qvp::Dict info;
    if (fault.faultcode) info.set("faultcode", *fault.faultcode);
    if (fault.faultstring) info.set("faultstring", *fault.faultstring);
    if (fault.faultactor) info.set("faultactor", *fault.faultactor);
    if (fault.detail) info.set("detail", *fault.detail);
    // The fault's own short text wins; otherwise one is cut from faultstring. With neither, the
    // error carries no description and a reader has just the raw fields.
    if (fault.simpleFaultString)
        info.set(qvp::kLocalizedDescriptionKey, *fault.simpleFaultString);
    else if (fault.faultstring)
        info.set(qvp::kLocalizedDescriptionKey, shortFaultText(*fault.faultstring));
    return qvp::Error(kSOAPFaultDomain, 0, std::move(info));
}

// Runs inside exchange while the reply's parts are still being walked, before noteFailure. A
// delegate that reads lastFailure() from its callback therefore finds none yet.
qvp::Error QuendraBackendController::reportFault(const SOAPFault& fault) {
    qvp::Error error = errorFromSoapFault(fault);
    logLine("ERROR: " + describe(error.userInfo()));
    if (delegate_ && delegate_->respondsToQuendraConnectFailedWithError())
        delegate_->quendraConnectFailedWithError(error);
    return error;
}

bool ServiceFailure::requestRefused() const {
    if (kind != Kind::Fault || !error) return false;
    const qvp::Value& code = error->userInfo().get("faultcode");
    if (!code.isString()) return false;
    // "s:Client", "Client.Authentication", "env:Sender": the class is the
    // local name up to its first dot
    std::string local = code.asString();
    // The prefix goes first, then the subcode: "s:Client.Authentication" becomes
    // "Client.Authentication", then "Client", and counts as refused. "s:Server.Busy" ends as
    // "Server" and does not. A code without a colon or dot passes through both steps whole.
    if (const auto colon = local.rfind(':'); colon != std::string::npos) local.erase(0, colon + 1);
    local = local.substr(0, local.find('.'));
    return local == "Client" || local == "Sender";
}

// The order of the tests is the order of precedence: a fault, then no response at all, then the
// response's transport error, then a reply that held nothing usable. A fault comes first because
// SOAP faults usually travel with HTTP status 500, which would otherwise be taken for an
// unavailable service.
void QuendraBackendController::noteFailure(const MovelynBindingResponse* response,
                                           const std::optional<qvp::Error>& fault) {
    ServiceFailure failure;
    if (fault) {
        failure.kind = ServiceFailure::Kind::Fault;
        failure.error = fault;
    } else if (!response) {
        failure.kind = ServiceFailure::Kind::NoAnswer;
    } else if (const std::optional<qvp::Error>& error = response->error()) {
        failure.error = error;
        const std::string& domain = error->domain();
        const bool httpStatus = domain == kBasicHttpFlavor.httpErrorDomain || domain == kWSHttpFlavor.httpErrorDomain;
        // a reply refused for its size or shape came, but could not be read
        const bool refusedReply =
            domain == qvp::kURLErrorDomain && (error->code() == qvp::kURLErrorBadServerResponse ||
                                               error->code() == qvp::kURLErrorDataLengthExceedsMaximum);
        // Separates "the service replied" from "nothing came back". A status error of 503 ends as
        // Unavailable, one of 404 as Unreadable, and a time-out, which matches none of these
        // domains or codes, as NoAnswer.
        const bool answered = httpStatus || refusedReply || domain == kBasicHttpFlavor.xmlErrorDomain ||
                              domain == kWSHttpFlavor.xmlErrorDomain || domain == kConnectionAuthenticationDomain;
        // the status error's code is the HTTP status from 400 on
        if (httpStatus && error->code() >= 500 && error->code() < 600)
            failure.kind = ServiceFailure::Kind::Unavailable;
        else
            failure.kind = answered ? ServiceFailure::Kind::Unreadable : ServiceFailure::Kind::NoAnswer;
        // Kept for NoAnswer alone, since any reply already settles whether the request arrived.
        // SyncFlow uses it to report an upload as unconfirmed rather than failed.
        failure.requestDelivered = failure.kind == ServiceFailure::Kind::NoAnswer &&
                                   error->userInfo().get(qvp::kURLErrorRequestDeliveredKey).asBool();
    } else {
        // it answered, but with neither the response nor a fault
        failure.kind = ServiceFailure::Kind::Unreadable;
    }
    // an XML answer of a server error that holds no fault
    if (failure.kind == ServiceFailure::Kind::Unreadable && response && response->httpStatus() >= 500 &&
        response->httpStatus() < 600)
        failure.kind = ServiceFailure::Kind::Unavailable;
    lastFailure_ = std::move(failure);
}

template <class Answer, class Send>
std::shared_ptr<Answer> QuendraBackendController::exchange(const char* what, Send&& send) {
    // Cleared before anything can fail, so that a call which returns its answer leaves no failure
    // of an earlier one behind.
    lastFailure_.reset();
    std::shared_ptr<MovelynBindingResponse> response;
    std::optional<qvp::Error> fault;
    try {
        auto binding = MovelynService::BasicHttpBinding_IMovelynServiceBinding();
        response = send(*binding);
        if (response && response->bodyParts()) {
            for (const auto& part : *response->bodyParts()) {
                // The first matching part ends the call, even if a fault stood before it. Such a
                // fault has been logged and told to the delegate, but lastFailure_ stays empty.
                if (auto answer = as<Answer>(part)) return answer;
                if (auto f = as<SOAPFault>(part)) {
                    qvp::Error e = reportFault(*f);
                    // Later faults are still reported, but the first is the one noteFailure gets.
                    if (!fault) fault = std::move(e);
                }
            }
        }
    } catch (const qvp::NamedException& e) {
        // the request could not be made of what it was given
        logLine(std::string(what) + " not sent: " + e.name() + ": " + qvp::loggable(e.reason()));
        // Dropping the response makes noteFailure record NoAnswer with requestDelivered false,
        // unless a fault had already been found. Without it, a throw after the reply was stored
        // would be judged by that reply.
        response.reset();
    } catch (const std::exception& e) {
        logLine(std::string(what) + " failed: " + qvp::loggable(e.what()));
        response.reset();
    }
    noteFailure(response.get(), fault);
    return nullptr;
}

// A failed call changes neither the record, the token nor the flag, so after an earlier login the
// result is still true. To learn how this very call went, look at lastFailure().
bool QuendraBackendController::attemptLogin(const std::string& username, const std::string& password) {
    auto answer = exchange<MovelynService_LoginResponse>("Login", [&](auto& binding) {
        auto request = std::make_shared<MovelynService_Login>();
        request->setA_Username(username);
        request->setA_Password(password);
        return binding.LoginUsingParameters(std::move(request));
    });
    if (answer) {
        userInfo_ = answer->LoginResult();
        securityToken_ = userInfo_ ? userInfo_->SecurityToken() : std::nullopt;
        loggedIn_ = true;
    }
    return loggedIn_;
}

bool QuendraBackendController::connectWithAuthToken(const std::string& token) {
    auto answer = exchange<MovelynService_GetUserInfoResponse>("Token login", [&](auto& binding) {
        auto request = std::make_shared<MovelynService_GetUserInfo>();
        request->setA_SecurityToken(token);
        return binding.GetUserInfoUsingParameters(std::move(request));
    });
    if (answer) {
        userInfo_ = answer->GetUserInfoResult();
        // The token passed in is not kept: later calls send the record's token, or none when the
        // record brings none.
        securityToken_ = userInfo_ ? userInfo_->SecurityToken() : std::nullopt;
        loggedIn_ = true;
    }
    return loggedIn_;
}

std::optional<Association> QuendraBackendController::isAssociated(const std::string& serialNumber) {
    auto answer = exchange<MovelynService_IsAssociatedResponse>("Association query", [&](auto& binding) {
        auto request = std::make_shared<MovelynService_IsAssociated>();
        request->setA_SerialNumber(serialNumber);
        request->setA_SecurityToken(securityToken_);
        return binding.IsAssociatedUsingParameters(std::move(request));
    });
    if (!answer) return std::nullopt;
    Association association;
    // A missing result leaves both fields none, which decideOwner takes as Owner::Unknown, just as
    // it takes nullopt.
    if (auto result = answer->IsAssociatedResult()) {
        association.associated = result->IsAssociated();
        association.userName = result->UserName();
    }
    return association;
}

bool QuendraBackendController::associate(const std::string& serialNumber) {
    auto answer = exchange<MovelynService_AssociateResponse>("Association", [&](auto& binding) {
        auto request = std::make_shared<MovelynService_Associate>();
        request->setA_SerialNumber(serialNumber);
        request->setA_SecurityToken(securityToken_);
        return binding.AssociateUsingParameters(std::move(request));
    });
    // A response without its boolean counts as a refusal. In that case, and when the boolean is
    // false, lastFailure() is none, because exchange did find the response part.
    return answer && answer->AssociateResult().value_or(false);
}

bool QuendraBackendController::uploadData(const qvp::Dict& dataResult) {
    auto answer = exchange<MovelynService_UploadDataResponse>("Upload", [&](auto& binding) {
        auto request = std::make_shared<MovelynService_UploadData>();
        request->setA_SecurityToken(securityToken_);
        // The package is built inside the lambda so that an exception from the encoding lands in
        // exchange's handlers: it is logged, the send below is never reached, and uploadData gives
        // false.
        request->setA_Result(buildUploadPackage(dataResult));
        binding.setLogXMLInOut(true);
        return binding.UploadDataUsingParameters(std::move(request));
    });
    // The response's presence is the confirmation; its contents are not read. SyncFlow goes on to
    // clear the armband after true, so a looser test here could cost the member unsent minutes.
    return answer != nullptr;
}

// Absent or non-finite fields leave their keys out instead of getting a default, so that the
// validity check in subjectConfig can notice the gap. A record without a subject yields the user
// name alone.
qvp::Dict QuendraBackendController::buildSubjectConfig(const tns1_UserInfo& info) {
    qvp::Dict d;
    auto subject = info.SubjectConfig();
    if (auto name = info.UserName()) d.set(kQVSubject, *name);
    if (!subject) return d;
    if (auto h = finite(subject->Height())) d.set(kQVHeight, *h);
    if (auto w = finite(subject->Weight())) d.set(kQVWeight, *w);
    if (auto dob = subject->DateOfBirth(); dob && std::isfinite(dob->secondsSince1970)) {
        // Rounds down, because a plain cast would move times before 1970 towards zero: -0.5 must
        // become -1, the last second of 1969, not 0. The finite check above is needed since
        // converting NaN or infinity to an integer is undefined.
        const auto t = static_cast<std::time_t>(std::floor(dob->secondsSince1970));
        std::tm tm{};
        if (localtime_r(&t, &tm)) {
            char buf[32];
            // The fields of tm count years from 1900 and months from 0, so 80, 2 and 15 give
            // "19800315". The day is the one in the computer's local time zone.
            std::snprintf(buf, sizeof buf, "%04d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
            d.set(kQVDob, std::string(buf));
        }
    }
    const tns1_Gender g = subject->Gender();
    // This and the two codes below use 1 and 2 for the known values and 0 for whatever else the
    // record holds, so these keys are always present once there is a subject.
    d.set(kQVGender, static_cast<std::uint32_t>(g == tns1_Gender_Male ? 1 : g == tns1_Gender_Female ? 2 : 0));
    const tns1_Handed h = subject->Handed();
    d.set(kQVHanded, static_cast<std::uint32_t>(h == tns1_Handed_Right ? 1 : h == tns1_Handed_Left ? 2 : 0));
    const tns1_Smoker s = subject->Smoker();
    d.set(kQVSmoker, static_cast<std::uint32_t>(s == tns1_Smoker_Nonsmoker ? 1 : s == tns1_Smoker_Smoker ? 2 : 0));
    return d;
}

std::optional<qvp::Dict> QuendraBackendController::subjectConfig() const {
    if (!userInfo_ || !userInfo_->SubjectConfig() || !userInfo_->UserName()) return std::nullopt;
    qvp::Dict d = buildSubjectConfig(*userInfo_);
    // A record without subject or name returned silently above; one that is there but fails the
    // framework's check is logged with its contents, which show the field at fault.
    if (!QVArmband::isValidSubjectConfig(&d)) {
        logLine("The member's subject configuration is incomplete: " + describe(d));
        return std::nullopt;
    }
    return d;
}

std::optional<qvp::Dict> QuendraBackendController::displayConfig() const {
    if (!userInfo_) return std::nullopt;
    auto display = userInfo_->DisplayConfig();
    if (!display) return std::nullopt;
    // Paired by position with keys below: a value moved in one array alone would be written under
    // another target's key. A further target needs an entry in both and a higher loop limit.
    const std::optional<double> numbers[] = {finite(display->CalorieTarget()),  finite(display->StepsTarget()),
                                             finite(display->ModerateTarget()), finite(display->ModerateThreshold()),
                                             finite(display->VigorousTarget()), finite(display->VigorousThreshold())};
    const char* const keys[] = {kQVEETarget,     kQVStepsTarget, kQVModTarget,
                                kQVModThreshold, kQVVigTarget,   kQVVigThreshold};
    qvp::Dict d;
    for (std::size_t i = 0; i < 6; ++i) {
        if (!numbers[i]) {
            logLine(std::string("The member's display configuration has no ") + keys[i]);
            return std::nullopt;
        }
        d.set(keys[i], *numbers[i]);
    }
    // Only the 12-hour setting gives 0; any other value is written as 1.
    d.set(kQVDisplayTime, static_cast<std::uint32_t>(display->DisplayTime() == tns1_DisplayTime_Clock12Hour ? 0 : 1));
    const tns1_DisplayMode mode = display->DisplayMode();
    d.set(kQVDisplayMode, static_cast<std::uint32_t>(mode == tns1_DisplayMode_Vigorous ? 1
                                                     : mode == tns1_DisplayMode_Mets   ? 2
                                                                                       : 0));
    // Unlike the targets, messages are optional: an absent one just leaves its key out, while a
    // present but empty one is still set.
    const std::pair<const char*, std::optional<std::string>> messages[] = {
        {kQVWelcomeMsg, display->WelcomeMessage()},        {kQVEEGoalMsg, display->CalorieTargetMessage()},
        {kQVStepsGoalMsg, display->StepsTargetMessage()},  {kQVModGoalMsg, display->ModerateTargetMessage()},
        {kQVVigGoalMsg, display->VigorousTargetMessage()},
    };
    for (const auto& [key, text] : messages)
        if (text) d.set(key, *text);

    qvp::Array bins;
    bool allFinite = true;
    if (auto list = display->BinValue()) {
        for (double v : list->int_()) {
            // A non-finite value is stored too and only clears the flag, so the list keeps its
            // length and order.
            if (!std::isfinite(v)) allFinite = false;
            bins.emplace_back(v);
        }
    }
    // Computed before the move below empties bins. With the record's flag set, 24 finite values
    // give true; 23 values, or 24 with one NaN, give false, though the values themselves are still
    // handed on.
    const bool valid = display->BinValuesValid().value_or(false) && allFinite && bins.size() == 24;
    d.set(kQVBinValues, std::move(bins));
    d.set(kQVBinValuesValid, valid);
    return d;
}

// Without a record the result is nullopt, with a record but no list an empty array; SyncFlow skips
// the write for both.
std::optional<qvp::Array> QuendraBackendController::reminders() const {
    if (!userInfo_) return std::nullopt;
    qvp::Array list;
    auto all = userInfo_->Reminders();
    if (!all) return list;
    for (const auto& reminder : all->Reminder()) {
        if (!reminder) continue;
        auto time = reminder->Time();
        // An absent hour or minute counts as 0, so a reminder with hour 7 and no minute is set for
        // "0700".
        const double hour = time ? time->Hour().value_or(0) : 0;
        const double minute = time ? time->Minute().value_or(0) : 0;
        // Must precede the casts to long below, which are undefined for NaN and infinity.
        if (!std::isfinite(hour) || !std::isfinite(minute) || minute < 0) continue;
        qvp::Dict e;
        // The casts drop any fraction: hour 7 and minute 5.0 give "07" and "05", joined to "0705".
        e.set(kQVReminderTime, twoDigits(static_cast<long>(hour)) + twoDigits(static_cast<long>(minute)));
        if (auto m = reminder->Message()) e.set(kQVReminderMsg, *m);
        list.emplace_back(std::move(e));
    }
    return list;
}

}  // namespace movelyn
