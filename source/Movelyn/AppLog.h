// The program's log: each line goes to the system log and to standard error.
// Texts are never read as formats. Safe from any thread. (Values and errors
// are rendered by the controllers' ControllerLog.h.)
#ifndef MOVELYN_APPLOG_H
#define MOVELYN_APPLOG_H

#include <string>

namespace movelyn {

void appLog(const std::string& text);

}  // namespace movelyn

#endif
