// The controllers' log lines (the system log) and the text form of values
// in them.
#ifndef MOVELYN_CONTROLLERLOG_H
#define MOVELYN_CONTROLLERLOG_H

#include <qvplatform/Error.h>
#include <qvplatform/Value.h>

#include <optional>
#include <string>

namespace movelyn {

// One line to the system log.
void logLine(const std::string& text);

// A value as text for the log: dictionaries as "{ key = value; }", arrays as
// "( a, b )", a null value as "(null)"; texts other than plain words in
// double quotes, with quotes and backslashes escaped by a backslash and the
// rest as qvp::loggable escapes it.
std::string describe(const qvp::Value& value);
std::string describe(const qvp::Dict& dict);
// The error's user information, "(null)" without an error.
std::string describeUserInfo(const std::optional<qvp::Error>& error);
// The error's localized description, "(null)" without an error.
std::string describeDescription(const std::optional<qvp::Error>& error);

}  // namespace movelyn

#endif
