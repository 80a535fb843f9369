// The request and response messages of the partner service's nine
// operations: MovelynService_<Op> and MovelynService_<Op>Response. Every field
// is written with the prefix "MovelynService"; accessors bear the element
// names.
#ifndef MOVELYN_MOVELYNMESSAGES_H
#define MOVELYN_MOVELYNMESSAGES_H

#include "MovelynTypes.h"

namespace movelyn {

// Follows the pattern of the other messages here: the class passes itself, its own name as text
// and the field prefix to Contract, lists its fields in kFields, and adds typed accessors over
// them. Login and GetServerTimeUTC are the two requests without a security token.
class MovelynService_Login final : public Contract<MovelynService_Login, "MovelynService_Login", "MovelynService"> {
public:
    // The accessors find an entry by its text, so a renamed field must change here and in both of
    // its accessors. The kind has to suit the getter: String goes with getString, Contract with
    // getObject, Boolean with getBool, DateTime with getDate and Number with getNumber.
    static constexpr FieldDesc kFields[] = {
        {"a_Username", FieldKind::String},
        {"a_Password", FieldKind::String},
    };

    std::optional<std::string> a_Username() const { return getString(field("a_Username")); }
    // Setters take their argument by value and move it on, so a caller can hand over a temporary
    // without a copy. An empty optional stands for a field without a value, which differs from an
    // empty string.
    void setA_Username(std::optional<std::string> v) { setOptional(field("a_Username"), std::move(v)); }

    std::optional<std::string> a_Password() const { return getString(field("a_Password")); }
    void setA_Password(std::optional<std::string> v) { setOptional(field("a_Password"), std::move(v)); }
};

class MovelynService_LoginResponse final
    : public Contract<MovelynService_LoginResponse, "MovelynService_LoginResponse", "MovelynService"> {
public:
    // A Contract field also names the class of the nested object. That text must agree with the
    // type in the accessors, here tns1_UserInfo, and the class needs its place in the list of
    // createByClassName to be creatable by name.
    static constexpr FieldDesc kFields[] = {
        {"LoginResult", FieldKind::Contract, "tns1_UserInfo"},
    };

    // The result is a pointer that can be null, so test it before use.
    std::shared_ptr<tns1_UserInfo> LoginResult() const { return getObject<tns1_UserInfo>(field("LoginResult")); }
    void setLoginResult(std::shared_ptr<tns1_UserInfo> v) { setObject(field("LoginResult"), std::move(v)); }
};

// Takes the token alone. The user is not named in a field of its own.
class MovelynService_GetUserInfo final
    : public Contract<MovelynService_GetUserInfo, "MovelynService_GetUserInfo", "MovelynService"> {
public:
    static constexpr FieldDesc kFields[] = {
        {"a_SecurityToken", FieldKind::String},
    };

    std::optional<std::string> a_SecurityToken() const { return getString(field("a_SecurityToken")); }
    void setA_SecurityToken(std::optional<std::string> v) { setOptional(field("a_SecurityToken"), std::move(v)); }
};

// Carries the same tns1_UserInfo type as the login response, but under its own element name, so
// the two responses are not interchangeable.
class MovelynService_GetUserInfoResponse final
    : public Contract<MovelynService_GetUserInfoResponse, "MovelynService_GetUserInfoResponse", "MovelynService"> {
public:
    static constexpr FieldDesc kFields[] = {
        {"GetUserInfoResult", FieldKind::Contract, "tns1_UserInfo"},
    };

    std::shared_ptr<tns1_UserInfo> GetUserInfoResult() const {
        return getObject<tns1_UserInfo>(field("GetUserInfoResult"));
    }
    void setGetUserInfoResult(std::shared_ptr<tns1_UserInfo> v) { setObject(field("GetUserInfoResult"), std::move(v)); }
};

// Combines a plain text field with a nested object; the entry's own fields are defined by
// tns1_LogEntry, not here.
class MovelynService_Log final : public Contract<MovelynService_Log, "MovelynService_Log", "MovelynService"> {
public:
    static constexpr FieldDesc kFields[] = {
        {"a_SecurityToken", FieldKind::String},
        {"a_LogEntry", FieldKind::Contract, "tns1_LogEntry"},
    };

    std::optional<std::string> a_SecurityToken() const { return getString(field("a_SecurityToken")); }
    void setA_SecurityToken(std::optional<std::string> v) { setOptional(field("a_SecurityToken"), std::move(v)); }

    std::shared_ptr<tns1_LogEntry> a_LogEntry() const { return getObject<tns1_LogEntry>(field("a_LogEntry")); }
    void setA_LogEntry(std::shared_ptr<tns1_LogEntry> v) { setObject(field("a_LogEntry"), std::move(v)); }
};

// Declares no kFields and no accessors, so the response gives a caller no result value to read.
class MovelynService_LogResponse final
    : public Contract<MovelynService_LogResponse, "MovelynService_LogResponse", "MovelynService"> {};

// Has the same two fields as MovelynService_Associate. The class name alone separates the question
// from the request to associate, so take care not to swap the two types.
class MovelynService_IsAssociated final
    : public Contract<MovelynService_IsAssociated, "MovelynService_IsAssociated", "MovelynService"> {
public:
    static constexpr FieldDesc kFields[] = {
        {"a_SecurityToken", FieldKind::String},
        {"a_SerialNumber", FieldKind::String},
    };

    std::optional<std::string> a_SecurityToken() const { return getString(field("a_SecurityToken")); }
    void setA_SecurityToken(std::optional<std::string> v) { setOptional(field("a_SecurityToken"), std::move(v)); }

    std::optional<std::string> a_SerialNumber() const { return getString(field("a_SerialNumber")); }
    void setA_SerialNumber(std::optional<std::string> v) { setOptional(field("a_SerialNumber"), std::move(v)); }
};

class MovelynService_IsAssociatedResponse final
    : public Contract<MovelynService_IsAssociatedResponse, "MovelynService_IsAssociatedResponse", "MovelynService"> {
public:
    // The answer is an object, not a Boolean as in the Associate response, so a non-null pointer
    // does not by itself mean yes. Read the fields of tns1_Associated for that.
    static constexpr FieldDesc kFields[] = {
        {"IsAssociatedResult", FieldKind::Contract, "tns1_Associated"},
    };

    std::shared_ptr<tns1_Associated> IsAssociatedResult() const {
        return getObject<tns1_Associated>(field("IsAssociatedResult"));
    }
    void setIsAssociatedResult(std::shared_ptr<tns1_Associated> v) {
        setObject(field("IsAssociatedResult"), std::move(v));
    }
};

class MovelynService_Associate final
    : public Contract<MovelynService_Associate, "MovelynService_Associate", "MovelynService"> {
public:
    static constexpr FieldDesc kFields[] = {
        {"a_SecurityToken", FieldKind::String},
        {"a_SerialNumber", FieldKind::String},
    };

    std::optional<std::string> a_SecurityToken() const { return getString(field("a_SecurityToken")); }
    void setA_SecurityToken(std::optional<std::string> v) { setOptional(field("a_SecurityToken"), std::move(v)); }

    // The serial number is kept as text, so leading zeros and letters survive.
    std::optional<std::string> a_SerialNumber() const { return getString(field("a_SerialNumber")); }
    void setA_SerialNumber(std::optional<std::string> v) { setOptional(field("a_SerialNumber"), std::move(v)); }
};

class MovelynService_AssociateResponse final
    : public Contract<MovelynService_AssociateResponse, "MovelynService_AssociateResponse", "MovelynService"> {
public:
    static constexpr FieldDesc kFields[] = {
        {"AssociateResult", FieldKind::Boolean},
    };

    // Has three states: true, false and no value. Testing the optional itself in a condition asks
    // whether a value is present, not whether it is true, so a present false would pass; compare
    // the contained value.
    std::optional<bool> AssociateResult() const { return getBool(field("AssociateResult")); }
    void setAssociateResult(std::optional<bool> v) { setOptional(field("AssociateResult"), std::move(v)); }
};

// The measured data travels as one nested tns1_DataPackage beside the token. Despite its name,
// a_Result is part of the request; the service's answer is UploadDataResult in the response class.
class MovelynService_UploadData final
    : public Contract<MovelynService_UploadData, "MovelynService_UploadData", "MovelynService"> {
public:
    static constexpr FieldDesc kFields[] = {
        {"a_SecurityToken", FieldKind::String},
        {"a_Result", FieldKind::Contract, "tns1_DataPackage"},
    };

    std::optional<std::string> a_SecurityToken() const { return getString(field("a_SecurityToken")); }
    void setA_SecurityToken(std::optional<std::string> v) { setOptional(field("a_SecurityToken"), std::move(v)); }

    std::shared_ptr<tns1_DataPackage> a_Result() const { return getObject<tns1_DataPackage>(field("a_Result")); }
    void setA_Result(std::shared_ptr<tns1_DataPackage> v) { setObject(field("a_Result"), std::move(v)); }
};

class MovelynService_UploadDataResponse final
    : public Contract<MovelynService_UploadDataResponse, "MovelynService_UploadDataResponse", "MovelynService"> {
public:
    // An upload is answered with a date and time, not with a yes or no.
    static constexpr FieldDesc kFields[] = {
        {"UploadDataResult", FieldKind::DateTime},
    };

    std::optional<DateTime> UploadDataResult() const { return getDate(field("UploadDataResult")); }
    void setUploadDataResult(std::optional<DateTime> v) { setOptional(field("UploadDataResult"), std::move(v)); }
};

// The token is the only field, so it alone tells which session is to end.
class MovelynService_Logout final : public Contract<MovelynService_Logout, "MovelynService_Logout", "MovelynService"> {
public:
    static constexpr FieldDesc kFields[] = {
        {"a_SecurityToken", FieldKind::String},
    };

    std::optional<std::string> a_SecurityToken() const { return getString(field("a_SecurityToken")); }
    void setA_SecurityToken(std::optional<std::string> v) { setOptional(field("a_SecurityToken"), std::move(v)); }
};

// Without fields, like the Log response.
class MovelynService_LogoutResponse final
    : public Contract<MovelynService_LogoutResponse, "MovelynService_LogoutResponse", "MovelynService"> {};

// Needs neither a token nor any other field, so the request can be built before a login.
class MovelynService_GetServerTimeUTC final
    : public Contract<MovelynService_GetServerTimeUTC, "MovelynService_GetServerTimeUTC", "MovelynService"> {};

class MovelynService_GetServerTimeUTCResponse final
    : public Contract<MovelynService_GetServerTimeUTCResponse, "MovelynService_GetServerTimeUTCResponse",
                      "MovelynService"> {
public:
    // The element name keeps the UTC of the operation, and the accessors must spell it the same
    // way.
    static constexpr FieldDesc kFields[] = {
        {"GetServerTimeUTCResult", FieldKind::DateTime},
    };

    std::optional<DateTime> GetServerTimeUTCResult() const { return getDate(field("GetServerTimeUTCResult")); }
    void setGetServerTimeUTCResult(std::optional<DateTime> v) {
        setOptional(field("GetServerTimeUTCResult"), std::move(v));
    }
};

class MovelynService_ImportUserData final
    : public Contract<MovelynService_ImportUserData, "MovelynService_ImportUserData", "MovelynService"> {
public:
    static constexpr FieldDesc kFields[] = {
        {"a_SecurityToken", FieldKind::String},
        {"uid", FieldKind::Number},
    };

    std::optional<std::string> a_SecurityToken() const { return getString(field("a_SecurityToken")); }
    void setA_SecurityToken(std::optional<std::string> v) { setOptional(field("a_SecurityToken"), std::move(v)); }

    std::optional<double> uid() const { return getNumber(field("uid")); }
    void setUid(std::optional<double> v) { setOptional(field("uid"), std::move(v)); }
};

class MovelynService_ImportUserDataResponse final
    : public Contract<MovelynService_ImportUserDataResponse, "MovelynService_ImportUserDataResponse",
                      "MovelynService"> {
public:
    static constexpr FieldDesc kFields[] = {
        {"ImportUserDataResult", FieldKind::Boolean},
    };

    // As with AssociateResult, an empty optional means no answer and must be told apart from
    // false.
    std::optional<bool> ImportUserDataResult() const { return getBool(field("ImportUserDataResult")); }
    void setImportUserDataResult(std::optional<bool> v) { setOptional(field("ImportUserDataResult"), std::move(v)); }
};
}  // namespace movelyn

#endif
