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
#include <string_view>
#include <vector>

namespace qvp {

QVP_API void writeSystemLog(int severity, const std::string& text);

// Text from outside (a link, a service's reply, an armband's or a device's
// text) as it may stand inside a log line: it can neither end the line, nor
// send a terminal control, nor carry bytes that are not UTF-8. Escaped are
// the bytes below 0x20, DEL (0x7f), the C1 controls U+0080..U+009F and every
// byte of invalid UTF-8 (a lone continuation byte, an overlong form, a
// surrogate, a sequence cut short, a code point above U+10FFFF): tab, line
// feed and carriage return as "\t", "\n" and "\r", every other such byte
// as "\x" and two lower-case hex digits ("\x1b", "\x00", "\xc2\x85"), one
// escape per byte. Everything else stays as it is, valid non-ASCII UTF-8 and
// the backslash included, so that escaping a text twice changes nothing.
// The escape is applied where outside text enters a line, never to whole
// lines: some lines hold newlines of their own.
QVP_API std::string loggable(std::string_view text);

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
