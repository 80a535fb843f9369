// The program's log: each line goes to the system log and to standard error.
// Texts are never read as formats. Safe from any thread.
#ifndef MOVELYN_APPLOG_H
#define MOVELYN_APPLOG_H

#include <qvplatform/Error.h>
#include <qvplatform/Value.h>

#include <string>

namespace movelyn {

void appLog(const std::string& text);

// A readable rendering of a value, a dictionary ("{ key = value; ... }").
std::string describe(const qvp::Value& value);
std::string describe(const qvp::Dict& dict);
// The user information of an error, or "(null)" when there is no error.
std::string describeUserInfo(const qvp::Error* error);
// The localized description of an error (a generic text naming its domain
// and code when it has none), or "(null)" when there is no error.
std::string describeLocalized(const qvp::Error* error);

}  // namespace movelyn

#endif
