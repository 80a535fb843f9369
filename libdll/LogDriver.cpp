/*
 * Turns printf-style calls into one text and passes it to the installed outputs. CallAppenders
 * copies the slots' shared pointers under m_slotMutex and writes after releasing it, so slow
 * output does not block SetLogging, and a replaced appender lives until its last writer is done.
 * Append filters by threshold before the virtual Write does the output. CLogScope reaches the
 * shared driver through Instance and brackets a scope with two debug messages and a change of the
 * indent count.
 */
#include "LogDriver.h"

#include <qvplatform/Log.h>

#include <cstdio>
#include <cstring>
#include <thread>

std::atomic<CLogDriver*> CLogDriver::m_pInstance{nullptr};
// Counts calls of Instance, not drivers; the call that brings it to 1 creates the driver.
std::atomic<int32_t> CLogDriver::m_nInitCount{0};
std::atomic<int32_t> CLogDriver::m_indentCount{0};

// ---- CLogAppender

CLogAppender::~CLogAppender() = default;

void CLogAppender::Append(uint32_t level, const char* text) {
    // The threshold itself passes: with 40000, levels 40000 and 50000 are written and 30000 is
    // dropped.
    if (level < m_threshold) return;
    Write(level, text);
}

// Matches exact values only, so 25000 gives "unknown". The padding to seven characters keeps the
// header columns aligned.
const char* CLogAppender::LevelText(uint32_t level) {
    switch (level) {
        case kLogLevelDebug: return "debug  ";
        case kLogLevelInfo: return "info   ";
        case kLogLevelWarning: return "warning";
        case kLogLevelError: return "error  ";
        case kLogLevelFatal: return "fatal  ";
        default: return "unknown";
    }
}

void CLogAppender::FormatHeader(const std::tm& when, uint32_t level, CStr& out) {
    // tm_mon counts from 0 and tm_year from 1900, so 2 and 100 print as month 03 and year 2000.
    out.Format("%02d%02d%04d_%02d%02d%02d | %s | ", when.tm_mon + 1, when.tm_mday, when.tm_year + 1900, when.tm_hour,
               when.tm_min, when.tm_sec, LevelText(level));
}

void CLogAppender::MsgHeader(uint32_t level, CStr& out) const {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // localtime_r fills the caller's own structure; localtime would share one static result
    // between logging threads.
    localtime_r(&now, &local);
    FormatHeader(local, level, out);
}

// ---- the three outputs

CStdoutLogAppender::~CStdoutLogAppender() = default;

void CStdoutLogAppender::Write(uint32_t level, const char* text) {
    CStr header;
    MsgHeader(level, header);
    std::printf("%s%s\n", header.Buffer(), text ? text : "");
}

CFileLogAppender::CFileLogAppender(uint32_t threshold, const char* path, bool append)
    : CLogAppender(threshold), m_path(path ? path : "") {
    m_stream = std::make_unique<std::ofstream>(
        m_path.Buffer(), append ? std::ios::out | std::ios::app : std::ios::out | std::ios::trunc | std::ios::ate);
    *m_stream << std::unitbuf;
    // Says that the stream object exists, not that the file opened. After a failed open the stream
    // is in a failed state and insertions write nothing.
    m_opened = true;
}

CFileLogAppender::~CFileLogAppender() {
    if (m_opened) m_stream->close();
}

void CFileLogAppender::Write(uint32_t level, const char* text) {
    if (!m_opened) return;
    // The line is composed before the lock is taken, so writers wait for each other only during
    // the insertion.
    CStr line;
    MsgHeader(level, line);
    line.Append(text ? text : "").Append("\n");
    // one insertion per line: with the file opened for appending, lines of two
    // appenders on the same file (one being replaced) never mix
    std::lock_guard<std::mutex> lk(m_writeMutex);
    *m_stream << line.Buffer() << std::flush;
}

CSystemLogAppender::~CSystemLogAppender() = default;

// Lower numbers are more urgent in syslog. Only exact levels are mapped: 25000 falls to 0, the
// most urgent.
int CSystemLogAppender::MapQVLogLevelToASLLevel(uint32_t level) {
    switch (level) {
        case 0:
        case kLogLevelDebug: return 7;
        case kLogLevelInfo: return 6;
        case kLogLevelWarning: return 4;
        case kLogLevelError: return 3;
        case kLogLevelFatal: return 2;
        default: return 0;
    }
}

void CSystemLogAppender::Write(uint32_t level, const char* text) {
    qvp::writeSystemLog(MapQVLogLevelToASLLevel(level), text ? text : "");
}

// ---- CLogDriver

CLogDriver::CLogDriver() { (void)SetLogging(kLogTypeSystemLog, kLogLevelError, nullptr); }

CLogDriver::~CLogDriver() { ClearLogging(); }

CLogDriver* CLogDriver::Instance() {
    const int32_t calls = m_nInitCount.fetch_add(1) + 1;
    // One caller creates the driver and the others yield until the pointer is published. The
    // constructor must therefore not call Instance, directly or through an appender: it would wait
    // for itself for ever. The null test prevents a second driver if the counter ever wraps round
    // to 1.
    if (calls == 1 && m_pInstance.load(std::memory_order_acquire) == nullptr) {
        m_pInstance.store(new CLogDriver(), std::memory_order_release);
    } else {
        while (m_pInstance.load(std::memory_order_acquire) == nullptr) std::this_thread::yield();
    }
    return m_pInstance.load(std::memory_order_acquire);
}

void CLogDriver::CallAppenders(uint32_t level, const char* format, va_list args) {
    CStr text;
    // args is consumed here, once; a va_list cannot be read again for each appender.
    if (format) text.FormatV(format, args);
    std::shared_ptr<CLogAppender> out, file, sys;
    {
        std::lock_guard<std::mutex> lk(m_slotMutex);
        out = m_stdoutAppender;
        file = m_fileAppender;
        sys = m_systemLogAppender;
    }
    // The local copies keep the appenders alive here even if SetLogging or ClearLogging empties
    // the slots meanwhile.
    if (out) out->Append(level, text);
    if (file) file->Append(level, text);
    if (sys) sys->Append(level, text);
}

#define QVDLL_LOG_LEVEL_FUNCTION(name, level)        \
    void CLogDriver::name(const char* format, ...) { \
        va_list args;                                \
        va_start(args, format);                      \
        CallAppenders(level, format, args);          \
        va_end(args);                                \
    }

QVDLL_LOG_LEVEL_FUNCTION(Debug, kLogLevelDebug)
QVDLL_LOG_LEVEL_FUNCTION(Info, kLogLevelInfo)
QVDLL_LOG_LEVEL_FUNCTION(Warn, kLogLevelWarning)
QVDLL_LOG_LEVEL_FUNCTION(Error, kLogLevelError)
QVDLL_LOG_LEVEL_FUNCTION(Fatal, kLogLevelFatal)

#undef QVDLL_LOG_LEVEL_FUNCTION

uint32_t CLogDriver::SetLogging(uint32_t type, uint32_t level, const char* path) {
    std::shared_ptr<CLogAppender>* slot = nullptr;
    // Bad parameters return before a slot is touched, so a rejected call leaves the current
    // appenders in place.
    switch (type) {
        case kLogTypeStdout: slot = &m_stdoutAppender; break;
        case kLogTypeFile:
            if (!path || !*path) return 4;
            slot = &m_fileAppender;
            break;
        case kLogTypeSystemLog: slot = &m_systemLogAppender; break;
        default: return 4;
    }
    // the earlier appender goes first; it is freed when the last writer lets go
    std::shared_ptr<CLogAppender> old;
    bool append = false;
    {
        std::lock_guard<std::mutex> lk(m_slotMutex);
        // From here until the new appender is installed the slot is empty, and messages logged
        // meanwhile skip this output.
        old = std::move(*slot);
        slot->reset();
        // Counted under the lock so that of two threads installing a file at once only one sees 0
        // and empties the file; the other appends.
        if (type == kLogTypeFile) append = m_fileAppenderCount++ != 0;
    }
    // Released outside the lock, since destroying a file appender closes its file.
    old.reset();
    std::shared_ptr<CLogAppender> made;
    switch (type) {
        case kLogTypeStdout: made = std::make_shared<CStdoutLogAppender>(level); break;
        case kLogTypeFile: made = std::make_shared<CFileLogAppender>(level, path, append); break;
        default: made = std::make_shared<CSystemLogAppender>(level); break;
    }
    // Declared after old and made, so the lock is released before either is destroyed on return.
    std::lock_guard<std::mutex> lk(m_slotMutex);
    old = std::move(*slot);  // another thread may have installed one meanwhile
    *slot = std::move(made);
    return 0;
}

uint32_t CLogDriver::ClearLogging() {
    // Declared outside the locked block, so the appenders are let go after the mutex is free.
    std::shared_ptr<CLogAppender> out, file, sys;
    {
        std::lock_guard<std::mutex> lk(m_slotMutex);
        out = std::move(m_stdoutAppender);
        file = std::move(m_fileAppender);
        sys = std::move(m_systemLogAppender);
        m_stdoutAppender.reset();
        m_fileAppender.reset();
        m_systemLogAppender.reset();
    }
    return 0;
}

uint32_t CLogDriver::FileAppenderCount() const {
    std::lock_guard<std::mutex> lk(m_slotMutex);
    return m_fileAppenderCount;
}

int CLogDriver::IncrementIndent() { return m_indentCount.fetch_add(1) + 1; }

int CLogDriver::DecrementIndent() {
    int32_t cur = m_indentCount.load();
    int32_t next;
    // A failed exchange reloads cur, and next is worked out again from the fresh value. A count of
    // 3 becomes 2, and 0 stays 0.
    do {
        next = cur > 0 ? cur - 1 : 0;
    } while (!m_indentCount.compare_exchange_weak(cur, next));
    return next;
}

// ---- CLogScope

CLogScope::CLogScope(const char* name) {
    // A null name is taken as empty text.
    std::strncpy(m_name, name ? name : "", sizeof m_name - 1);
    m_name[sizeof m_name - 1] = '\0';
    OnEnter();
}

CLogScope::~CLogScope() { OnExit(); }

void CLogScope::OnEnter() {
    CLogDriver* log = CLogDriver::Instance();
    log->Debug("Entering: %s", m_name);
    log->IncrementIndent();
}

void CLogScope::OnExit() {
    CLogDriver* log = CLogDriver::Instance();
    // Lowered before the message, the reverse of OnEnter, so the entry and exit lines of a scope
    // are logged at the same indent count.
    log->DecrementIndent();
    log->Debug("Exiting:  %s", m_name);
}
