/*
 * Writes text to two places; fprintf gets it as an argument, so percent signs stay literal.
 */
#include "AppLog.h"

#include <qvplatform/Log.h>

#include <cstdio>

namespace movelyn {

void appLog(const std::string& text) {
    qvp::writeSystemLog(5, text);
    std::fprintf(stderr, "Movelyn: %s\n", text.c_str());
}

}  // namespace movelyn
