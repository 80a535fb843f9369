// The process's system log sink (syslog(3)) with a capture seam for tests.
//
// writeSystemLog sends one message, never read as a format, at a syslog
// severity (0 emergency .. 7 debug). While a LogCapture exists, messages go to
// it instead of syslog. Safe from any thread.
#ifndef QVPLATFORM_LOG_H
#define QVPLATFORM_LOG_H

#include <qvplatform/Export.h>

#include <mutex>
#include <string>
#include <vector>

namespace qvp {

QVP_API void writeSystemLog(int severity, const std::string& text);

struct LogRecord {
    int severity;
    std::string text;
};

// Collects system-log messages for as long as it lives. One at a time.
class QVP_API LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogRecord> records() const;
    // True when some captured message contains needle.
    bool contains(const std::string& needle) const;
    void clear();

    void add(int severity, const std::string& text);

private:
    mutable std::mutex mutex_;
    std::vector<LogRecord> records_;
};

}  // namespace qvp

#endif
