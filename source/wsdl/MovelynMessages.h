// The request and response messages of the partner service's nine
// operations: MovelynService_<Op> and MovelynService_<Op>Response. Every field
// is written with the prefix "MovelynService"; accessors bear the element
// names.
#ifndef MOVELYN_MOVELYNMESSAGES_H
#define MOVELYN_MOVELYNMESSAGES_H

#include "MovelynTypes.h"

namespace movelyn {

class MovelynService_Login final : public Serializable {
public:
    static constexpr const char* kClassName = "MovelynService_Login";
    const char* className() const override { return kClassName; }
    const char* nsPrefix() const override { return "MovelynService"; }
    std::span<const FieldDesc> fields() const override;

    // "a_Username"
    std::optional<std::string> a_Username() const { return getString(0); }
    void setA_Username(std::optional<std::string> v) { setOptional(0, std::move(v)); }
    // "a_Password"
    std::optional<std::string> a_Password() const { return getString(1); }
    void setA_Password(std::optional<std::string> v) { setOptional(1, std::move(v)); }
};

class MovelynService_LoginResponse final : public Serializable {
public:
    static constexpr const char* kClassName = "MovelynService_LoginResponse";
    const char* className() const override { return kClassName; }
    const char* nsPrefix() const override { return "MovelynService"; }
    std::span<const FieldDesc> fields() const override;

    // "LoginResult"
    std::shared_ptr<tns1_UserInfo> LoginResult() const { return std::static_pointer_cast<tns1_UserInfo>(getObject(0)); }
    void setLoginResult(std::shared_ptr<tns1_UserInfo> v) {
        set(0, v ? FieldValue(std::shared_ptr<Serializable>(std::move(v))) : FieldValue());
    }
};

class MovelynService_GetUserInfo final : public Serializable {
public:
    static constexpr const char* kClassName = "MovelynService_GetUserInfo";
    const char* className() const override { return kClassName; }
    const char* nsPrefix() const override { return "MovelynService"; }
    std::span<const FieldDesc> fields() const override;

    // "a_SecurityToken"
    std::optional<std::string> a_SecurityToken() const { return getString(0); }
    void setA_SecurityToken(std::optional<std::string> v) { setOptional(0, std::move(v)); }
};

class MovelynService_GetUserInfoResponse final : public Serializable {
public:
    static constexpr const char* kClassName = "MovelynService_GetUserInfoResponse";
    const char* className() const override { return kClassName; }
    const char* nsPrefix() const override { return "MovelynService"; }
    std::span<const FieldDesc> fields() const override;

    // "GetUserInfoResult"
    std::shared_ptr<tns1_UserInfo> GetUserInfoResult() const {
        return std::static_pointer_cast<tns1_UserInfo>(getObject(0));
    }
    void setGetUserInfoResult(std::shared_ptr<tns1_UserInfo> v) {
        set(0, v ? FieldValue(std::shared_ptr<Serializable>(std::move(v))) : FieldValue());
    }
};

class MovelynService_Log final : public Serializable {
public:
    static constexpr const char* kClassName = "MovelynService_Log";
    const char* className() const override { return kClassName; }
    const char* nsPrefix() const override { return "MovelynService"; }
    std::span<const FieldDesc> fields() const override;

    // "a_SecurityToken"
    std::optional<std::string> a_SecurityToken() const { return getString(0); }
    void setA_SecurityToken(std::optional<std::string> v) { setOptional(0, std::move(v)); }
    // "a_LogEntry"
    std::shared_ptr<tns1_LogEntry> a_LogEntry() const { return std::static_pointer_cast<tns1_LogEntry>(getObject(1)); }
    void setA_LogEntry(std::shared_ptr<tns1_LogEntry> v) {
        set(1, v ? FieldValue(std::shared_ptr<Serializable>(std::move(v))) : FieldValue());
    }
};

class MovelynService_LogResponse final : public Serializable {
public:
    static constexpr const char* kClassName = "MovelynService_LogResponse";
    const char* className() const override { return kClassName; }
    const char* nsPrefix() const override { return "MovelynService"; }
    std::span<const FieldDesc> fields() const override;
};

class MovelynService_IsAssociated final : public Serializable {
public:
    static constexpr const char* kClassName = "MovelynService_IsAssociated";
    const char* className() const override { return kClassName; }
    const char* nsPrefix() const override { return "MovelynService"; }
    std::span<const FieldDesc> fields() const override;

    // "a_SecurityToken"
    std::optional<std::string> a_SecurityToken() const { return getString(0); }
    void setA_SecurityToken(std::optional<std::string> v) { setOptional(0, std::move(v)); }
    // "a_SerialNumber"
    std::optional<std::string> a_SerialNumber() const { return getString(1); }
    void setA_SerialNumber(std::optional<std::string> v) { setOptional(1, std::move(v)); }
};

class MovelynService_IsAssociatedResponse final : public Serializable {
public:
    static constexpr const char* kClassName = "MovelynService_IsAssociatedResponse";
    const char* className() const override { return kClassName; }
    const char* nsPrefix() const override { return "MovelynService"; }
    std::span<const FieldDesc> fields() const override;

    // "IsAssociatedResult"
    std::shared_ptr<tns1_Associated> IsAssociatedResult() const {
        return std::static_pointer_cast<tns1_Associated>(getObject(0));
    }
    void setIsAssociatedResult(std::shared_ptr<tns1_Associated> v) {
        set(0, v ? FieldValue(std::shared_ptr<Serializable>(std::move(v))) : FieldValue());
    }
};

class MovelynService_Associate final : public Serializable {
public:
    static constexpr const char* kClassName = "MovelynService_Associate";
    const char* className() const override { return kClassName; }
    const char* nsPrefix() const override { return "MovelynService"; }
    std::span<const FieldDesc> fields() const override;

    // "a_SecurityToken"
    std::optional<std::string> a_SecurityToken() const { return getString(0); }
    void setA_SecurityToken(std::optional<std::string> v) { setOptional(0, std::move(v)); }
    // "a_SerialNumber"
    std::optional<std::string> a_SerialNumber() const { return getString(1); }
    void setA_SerialNumber(std::optional<std::string> v) { setOptional(1, std::move(v)); }
};

class MovelynService_AssociateResponse final : public Serializable {
public:
    static constexpr const char* kClassName = "MovelynService_AssociateResponse";
    const char* className() const override { return kClassName; }
    const char* nsPrefix() const override { return "MovelynService"; }
    std::span<const FieldDesc> fields() const override;

    // "AssociateResult"
    std::optional<bool> AssociateResult() const { return getBool(0); }
    void setAssociateResult(std::optional<bool> v) { setOptional(0, std::move(v)); }
};

class MovelynService_UploadData final : public Serializable {
public:
    static constexpr const char* kClassName = "MovelynService_UploadData";
    const char* className() const override { return kClassName; }
    const char* nsPrefix() const override { return "MovelynService"; }
    std::span<const FieldDesc> fields() const override;

    // "a_SecurityToken"
    std::optional<std::string> a_SecurityToken() const { return getString(0); }
    void setA_SecurityToken(std::optional<std::string> v) { setOptional(0, std::move(v)); }
    // "a_Result"
    std::shared_ptr<tns1_DataPackage> a_Result() const {
        return std::static_pointer_cast<tns1_DataPackage>(getObject(1));
    }
    void setA_Result(std::shared_ptr<tns1_DataPackage> v) {
        set(1, v ? FieldValue(std::shared_ptr<Serializable>(std::move(v))) : FieldValue());
    }
};

class MovelynService_UploadDataResponse final : public Serializable {
public:
    static constexpr const char* kClassName = "MovelynService_UploadDataResponse";
    const char* className() const override { return kClassName; }
    const char* nsPrefix() const override { return "MovelynService"; }
    std::span<const FieldDesc> fields() const override;

    // "UploadDataResult"
    std::optional<DateTime> UploadDataResult() const { return getDate(0); }
    void setUploadDataResult(std::optional<DateTime> v) { setOptional(0, std::move(v)); }
};

class MovelynService_Logout final : public Serializable {
public:
    static constexpr const char* kClassName = "MovelynService_Logout";
    const char* className() const override { return kClassName; }
    const char* nsPrefix() const override { return "MovelynService"; }
    std::span<const FieldDesc> fields() const override;

    // "a_SecurityToken"
    std::optional<std::string> a_SecurityToken() const { return getString(0); }
    void setA_SecurityToken(std::optional<std::string> v) { setOptional(0, std::move(v)); }
};

class MovelynService_LogoutResponse final : public Serializable {
public:
    static constexpr const char* kClassName = "MovelynService_LogoutResponse";
    const char* className() const override { return kClassName; }
    const char* nsPrefix() const override { return "MovelynService"; }
    std::span<const FieldDesc> fields() const override;
};

class MovelynService_GetServerTimeUTC final : public Serializable {
public:
    static constexpr const char* kClassName = "MovelynService_GetServerTimeUTC";
    const char* className() const override { return kClassName; }
    const char* nsPrefix() const override { return "MovelynService"; }
    std::span<const FieldDesc> fields() const override;
};

class MovelynService_GetServerTimeUTCResponse final : public Serializable {
public:
    static constexpr const char* kClassName = "MovelynService_GetServerTimeUTCResponse";
    const char* className() const override { return kClassName; }
    const char* nsPrefix() const override { return "MovelynService"; }
    std::span<const FieldDesc> fields() const override;

    // "GetServerTimeUTCResult"
    std::optional<DateTime> GetServerTimeUTCResult() const { return getDate(0); }
    void setGetServerTimeUTCResult(std::optional<DateTime> v) { setOptional(0, std::move(v)); }
};

class MovelynService_ImportUserData final : public Serializable {
public:
    static constexpr const char* kClassName = "MovelynService_ImportUserData";
    const char* className() const override { return kClassName; }
    const char* nsPrefix() const override { return "MovelynService"; }
    std::span<const FieldDesc> fields() const override;

    // "a_SecurityToken"
    std::optional<std::string> a_SecurityToken() const { return getString(0); }
    void setA_SecurityToken(std::optional<std::string> v) { setOptional(0, std::move(v)); }
    // "uid"
    std::optional<double> uid() const { return getNumber(1); }
    void setUid(std::optional<double> v) { setOptional(1, std::move(v)); }
};

class MovelynService_ImportUserDataResponse final : public Serializable {
public:
    static constexpr const char* kClassName = "MovelynService_ImportUserDataResponse";
    const char* className() const override { return kClassName; }
    const char* nsPrefix() const override { return "MovelynService"; }
    std::span<const FieldDesc> fields() const override;

    // "ImportUserDataResult"
    std::optional<bool> ImportUserDataResult() const { return getBool(0); }
    void setImportUserDataResult(std::optional<bool> v) { setOptional(0, std::move(v)); }
};
}  // namespace movelyn

#endif
