/*
 * Creates message and type objects from their class names, for callers that know the type only as
 * a string. One table pairs each name with a function that makes an empty object, and
 * createByClassName looks the name up there.
 */
#include "MovelynMessages.h"

#include <functional>
#include <map>

namespace movelyn {

namespace {

using Factory = std::shared_ptr<Serializable> (*)();

// Each listed type needs a kClassName and a default constructor. The lambdas capture nothing, so
// they convert to plain function pointers.
template <class... T>
std::map<std::string, Factory, std::less<>> factoriesOf() {
    return {{T::kClassName, [] { return std::shared_ptr<Serializable>(std::make_shared<T>()); }}...};
}

}  // namespace

std::shared_ptr<Serializable> Serializable::createByClassName(const std::string& name) {
    // Built once, on the first call. A type left out of this list compiles but yields a null
    // pointer when asked for by name.
    static const auto classes =
        factoriesOf<tns1_Version, tns1_ArmbandConfig, tns3_ArrayOfint, tns1_DisplayConfig, tns1_ReminderTime,
                    tns1_Reminder, tns1_ArrayOfReminder, tns1_SubjectConfig, tns1_UserInfo, tns1_LogEntry,
                    tns1_Associated, tns1_DataSession, tns1_ArrayOfDataSession, tns1_DataPackage, MovelynService_Login,
                    MovelynService_LoginResponse, MovelynService_GetUserInfo, MovelynService_GetUserInfoResponse,
                    MovelynService_Log, MovelynService_LogResponse, MovelynService_IsAssociated,
                    MovelynService_IsAssociatedResponse, MovelynService_Associate, MovelynService_AssociateResponse,
                    MovelynService_UploadData, MovelynService_UploadDataResponse, MovelynService_Logout,
                    MovelynService_LogoutResponse, MovelynService_GetServerTimeUTC,
                    MovelynService_GetServerTimeUTCResponse, MovelynService_ImportUserData,
                    MovelynService_ImportUserDataResponse>();
    auto it = classes.find(name);
    return it == classes.end() ? nullptr : it->second();
}

}  // namespace movelyn
