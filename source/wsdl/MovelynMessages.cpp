#include "MovelynMessages.h"

#include <functional>
#include <map>

namespace movelyn {

std::span<const FieldDesc> MovelynService_Login::fields() const {
    static const FieldDesc table[] = {
        {"a_Username", FieldKind::String},
        {"a_Password", FieldKind::String},
    };
    return table;
}

std::span<const FieldDesc> MovelynService_LoginResponse::fields() const {
    static const FieldDesc table[] = {
        {"LoginResult", FieldKind::Contract, "tns1_UserInfo"},
    };
    return table;
}

std::span<const FieldDesc> MovelynService_GetUserInfo::fields() const {
    static const FieldDesc table[] = {
        {"a_SecurityToken", FieldKind::String},
    };
    return table;
}

std::span<const FieldDesc> MovelynService_GetUserInfoResponse::fields() const {
    static const FieldDesc table[] = {
        {"GetUserInfoResult", FieldKind::Contract, "tns1_UserInfo"},
    };
    return table;
}

std::span<const FieldDesc> MovelynService_Log::fields() const {
    static const FieldDesc table[] = {
        {"a_SecurityToken", FieldKind::String},
        {"a_LogEntry", FieldKind::Contract, "tns1_LogEntry"},
    };
    return table;
}

std::span<const FieldDesc> MovelynService_LogResponse::fields() const { return {}; }

std::span<const FieldDesc> MovelynService_IsAssociated::fields() const {
    static const FieldDesc table[] = {
        {"a_SecurityToken", FieldKind::String},
        {"a_SerialNumber", FieldKind::String},
    };
    return table;
}

std::span<const FieldDesc> MovelynService_IsAssociatedResponse::fields() const {
    static const FieldDesc table[] = {
        {"IsAssociatedResult", FieldKind::Contract, "tns1_Associated"},
    };
    return table;
}

std::span<const FieldDesc> MovelynService_Associate::fields() const {
    static const FieldDesc table[] = {
        {"a_SecurityToken", FieldKind::String},
        {"a_SerialNumber", FieldKind::String},
    };
    return table;
}

std::span<const FieldDesc> MovelynService_AssociateResponse::fields() const {
    static const FieldDesc table[] = {
        {"AssociateResult", FieldKind::Boolean},
    };
    return table;
}

std::span<const FieldDesc> MovelynService_UploadData::fields() const {
    static const FieldDesc table[] = {
        {"a_SecurityToken", FieldKind::String},
        {"a_Result", FieldKind::Contract, "tns1_DataPackage"},
    };
    return table;
}

std::span<const FieldDesc> MovelynService_UploadDataResponse::fields() const {
    static const FieldDesc table[] = {
        {"UploadDataResult", FieldKind::DateTime},
    };
    return table;
}

std::span<const FieldDesc> MovelynService_Logout::fields() const {
    static const FieldDesc table[] = {
        {"a_SecurityToken", FieldKind::String},
    };
    return table;
}

std::span<const FieldDesc> MovelynService_LogoutResponse::fields() const { return {}; }

std::span<const FieldDesc> MovelynService_GetServerTimeUTC::fields() const { return {}; }

std::span<const FieldDesc> MovelynService_GetServerTimeUTCResponse::fields() const {
    static const FieldDesc table[] = {
        {"GetServerTimeUTCResult", FieldKind::DateTime},
    };
    return table;
}

std::span<const FieldDesc> MovelynService_ImportUserData::fields() const {
    static const FieldDesc table[] = {
        {"a_SecurityToken", FieldKind::String},
        {"uid", FieldKind::Number},
    };
    return table;
}

std::span<const FieldDesc> MovelynService_ImportUserDataResponse::fields() const {
    static const FieldDesc table[] = {
        {"ImportUserDataResult", FieldKind::Boolean},
    };
    return table;
}
std::shared_ptr<Serializable> Serializable::createByClassName(const std::string& name) {
    using Factory = std::shared_ptr<Serializable> (*)();
    static const std::map<std::string, Factory, std::less<>> classes = {
        {"tns1_Version", [] { return std::shared_ptr<Serializable>(std::make_shared<tns1_Version>()); }},
        {"tns1_ArmbandConfig", [] { return std::shared_ptr<Serializable>(std::make_shared<tns1_ArmbandConfig>()); }},
        {"tns3_ArrayOfint", [] { return std::shared_ptr<Serializable>(std::make_shared<tns3_ArrayOfint>()); }},
        {"tns1_DisplayConfig", [] { return std::shared_ptr<Serializable>(std::make_shared<tns1_DisplayConfig>()); }},
        {"tns1_ReminderTime", [] { return std::shared_ptr<Serializable>(std::make_shared<tns1_ReminderTime>()); }},
        {"tns1_Reminder", [] { return std::shared_ptr<Serializable>(std::make_shared<tns1_Reminder>()); }},
        {"tns1_ArrayOfReminder",
         [] { return std::shared_ptr<Serializable>(std::make_shared<tns1_ArrayOfReminder>()); }},
        {"tns1_SubjectConfig", [] { return std::shared_ptr<Serializable>(std::make_shared<tns1_SubjectConfig>()); }},
        {"tns1_UserInfo", [] { return std::shared_ptr<Serializable>(std::make_shared<tns1_UserInfo>()); }},
        {"tns1_LogEntry", [] { return std::shared_ptr<Serializable>(std::make_shared<tns1_LogEntry>()); }},
        {"tns1_Associated", [] { return std::shared_ptr<Serializable>(std::make_shared<tns1_Associated>()); }},
        {"tns1_DataSession", [] { return std::shared_ptr<Serializable>(std::make_shared<tns1_DataSession>()); }},
        {"tns1_ArrayOfDataSession",
         [] { return std::shared_ptr<Serializable>(std::make_shared<tns1_ArrayOfDataSession>()); }},
        {"tns1_DataPackage", [] { return std::shared_ptr<Serializable>(std::make_shared<tns1_DataPackage>()); }},
        {"MovelynService_Login",
         [] { return std::shared_ptr<Serializable>(std::make_shared<MovelynService_Login>()); }},
        {"MovelynService_LoginResponse",
         [] { return std::shared_ptr<Serializable>(std::make_shared<MovelynService_LoginResponse>()); }},
        {"MovelynService_GetUserInfo",
         [] { return std::shared_ptr<Serializable>(std::make_shared<MovelynService_GetUserInfo>()); }},
        {"MovelynService_GetUserInfoResponse",
         [] { return std::shared_ptr<Serializable>(std::make_shared<MovelynService_GetUserInfoResponse>()); }},
        {"MovelynService_Log", [] { return std::shared_ptr<Serializable>(std::make_shared<MovelynService_Log>()); }},
        {"MovelynService_LogResponse",
         [] { return std::shared_ptr<Serializable>(std::make_shared<MovelynService_LogResponse>()); }},
        {"MovelynService_IsAssociated",
         [] { return std::shared_ptr<Serializable>(std::make_shared<MovelynService_IsAssociated>()); }},
        {"MovelynService_IsAssociatedResponse",
         [] { return std::shared_ptr<Serializable>(std::make_shared<MovelynService_IsAssociatedResponse>()); }},
        {"MovelynService_Associate",
         [] { return std::shared_ptr<Serializable>(std::make_shared<MovelynService_Associate>()); }},
        {"MovelynService_AssociateResponse",
         [] { return std::shared_ptr<Serializable>(std::make_shared<MovelynService_AssociateResponse>()); }},
        {"MovelynService_UploadData",
         [] { return std::shared_ptr<Serializable>(std::make_shared<MovelynService_UploadData>()); }},
        {"MovelynService_UploadDataResponse",
         [] { return std::shared_ptr<Serializable>(std::make_shared<MovelynService_UploadDataResponse>()); }},
        {"MovelynService_Logout",
         [] { return std::shared_ptr<Serializable>(std::make_shared<MovelynService_Logout>()); }},
        {"MovelynService_LogoutResponse",
         [] { return std::shared_ptr<Serializable>(std::make_shared<MovelynService_LogoutResponse>()); }},
        {"MovelynService_GetServerTimeUTC",
         [] { return std::shared_ptr<Serializable>(std::make_shared<MovelynService_GetServerTimeUTC>()); }},
        {"MovelynService_GetServerTimeUTCResponse",
         [] { return std::shared_ptr<Serializable>(std::make_shared<MovelynService_GetServerTimeUTCResponse>()); }},
        {"MovelynService_ImportUserData",
         [] { return std::shared_ptr<Serializable>(std::make_shared<MovelynService_ImportUserData>()); }},
        {"MovelynService_ImportUserDataResponse",
         [] { return std::shared_ptr<Serializable>(std::make_shared<MovelynService_ImportUserDataResponse>()); }},
    };
    auto it = classes.find(name);
    return it == classes.end() ? nullptr : it->second();
}

}  // namespace movelyn
