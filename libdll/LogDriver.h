// The framework's process-wide log: CLogDriver formats each message once and
// hands it to up to three appenders (standard output, a file, the system
// log), each with its own threshold. CLogScope logs a function's entry and
// exit.
//
// Thread rules: every function may be called from any thread at any time.
// The appender slots are guarded by one mutex that is held only to read or
// replace a slot; an appender stays alive while any thread still writes to
// it. Each file line is written whole (the file appender serialises writers).
#ifndef QVDLL_LOGDRIVER_H
#define QVDLL_LOGDRIVER_H

#include "LogLevels.h"
#include "Str.h"

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>

// Appender types of SetLogging.
inline constexpr uint32_t kLogTypeStdout = 1;
inline constexpr uint32_t kLogTypeFile = 2;
inline constexpr uint32_t kLogTypeSystemLog = 4;

class CLogAppender {
public:
    explicit CLogAppender(uint32_t threshold) : m_threshold(threshold) {}
    virtual ~CLogAppender();
    CLogAppender(const CLogAppender&) = delete;
    CLogAppender& operator=(const CLogAppender&) = delete;

    uint32_t Threshold() const { return m_threshold; }
    // Writes text when level reaches the threshold.
    virtual void Append(uint32_t level, const char* text);
    virtual void Write(uint32_t level, const char* text) = 0;

    // "MMDDYYYY_HHMMSS | <level text> | " for the current local time.
    void MsgHeader(uint32_t level, CStr& out) const;
    // The same for a given broken-down time.
    static void FormatHeader(const std::tm& when, uint32_t level, CStr& out);
    // The seven-character header text of a level ("unknown" for others).
    static const char* LevelText(uint32_t level);

private:
    uint32_t m_threshold;
};

class CStdoutLogAppender : public CLogAppender {
public:
    using CLogAppender::CLogAppender;
    ~CStdoutLogAppender() override;
    // header, text and a newline in one print
    void Write(uint32_t level, const char* text) override;
};

class CFileLogAppender : public CLogAppender {
public:
    // Opens path, appending when append is true, else emptying the file. A
    // file that cannot be opened leaves a stream that writes nothing.
    CFileLogAppender(uint32_t threshold, const char* path, bool append);
    ~CFileLogAppender() override;
    // header, text and an end of line as one insertion, flushed before the
    // return
    void Write(uint32_t level, const char* text) override;

private:
    CStr m_path;
    std::unique_ptr<std::ofstream> m_stream;
    bool m_opened = false;
    std::mutex m_writeMutex;
};

class CSystemLogAppender : public CLogAppender {
public:
    using CLogAppender::CLogAppender;
    ~CSystemLogAppender() override;
    // the text alone, at the level's severity
    void Write(uint32_t level, const char* text) override;
    // syslog severity of a level: 7, 6, 4, 3, 2 for debug to fatal, 7 for 0,
    // 0 for any other value
    static int MapQVLogLevelToASLLevel(uint32_t level);
};

class CLogDriver {
public:
    // The one driver; the first call creates it (with the system-log
    // appender at threshold 40000). It is never destroyed.
    static CLogDriver* Instance();

    void Debug(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void Info(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void Warn(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void Error(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void Fatal(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Formats once (a null format is an empty text) and hands the text to the
    // stdout, file and system-log appenders, in that order.
    void CallAppenders(uint32_t level, const char* format, va_list args) __attribute__((format(printf, 3, 0)));

    // Installs one appender with threshold level, replacing the earlier one of
    // its type: type 1 standard output, 2 file at path, 4 system log. The
    // first file appender of the process empties its file, later ones append.
    // 0, or 4 (invalid parameter) for another type or a file without path.
    [[nodiscard]] uint32_t SetLogging(uint32_t type, uint32_t level, const char* path);
    // Removes every appender; 0. The file appender count stays.
    uint32_t ClearLogging();

    int IncrementIndent();
    // Never below 0.
    int DecrementIndent();
    static int IndentCount() { return m_indentCount.load(); }
    // File appenders made since the driver was created.
    uint32_t FileAppenderCount() const;

    CLogDriver(const CLogDriver&) = delete;
    CLogDriver& operator=(const CLogDriver&) = delete;

private:
    CLogDriver();
    ~CLogDriver();

    mutable std::mutex m_slotMutex;  // innermost: nothing is called while it is held
    std::shared_ptr<CLogAppender> m_stdoutAppender;
    std::shared_ptr<CLogAppender> m_fileAppender;
    std::shared_ptr<CLogAppender> m_systemLogAppender;
    uint32_t m_fileAppenderCount = 0;

    static std::atomic<CLogDriver*> m_pInstance;
    static std::atomic<int32_t> m_nInitCount;
    static std::atomic<int32_t> m_indentCount;
};

// Logs "Entering: <name>" at debug level when made and "Exiting:  <name>"
// when it ends. Names longer than 99 characters are cut.
class CLogScope {
public:
    explicit CLogScope(const char* name);
    ~CLogScope();
    CLogScope(const CLogScope&) = delete;
    CLogScope& operator=(const CLogScope&) = delete;

    const char* Name() const { return m_name; }

private:
    void OnEnter();
    void OnExit();
    char m_name[100];
};

#endif
