#include <qvplatform/Log.h>

#include <atomic>
#include <syslog.h>

namespace qvp {

namespace {
std::mutex gCaptureMutex;
LogCapture* gCapture = nullptr;
}  // namespace

void writeSystemLog(int severity, const std::string& text) {
    {
        std::lock_guard<std::mutex> lock(gCaptureMutex);
        if (gCapture) {
            gCapture->add(severity, text);
            return;
        }
    }
    syslog(LOG_USER | (severity & 7), "%s", text.c_str());
}

LogCapture::LogCapture() {
    std::lock_guard<std::mutex> lock(gCaptureMutex);
    gCapture = this;
}

LogCapture::~LogCapture() {
    std::lock_guard<std::mutex> lock(gCaptureMutex);
    if (gCapture == this) gCapture = nullptr;
}

std::vector<LogRecord> LogCapture::records() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
}

bool LogCapture::contains(const std::string& needle) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& r : records_)
        if (r.text.find(needle) != std::string::npos) return true;
    return false;
}

void LogCapture::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.clear();
}

void LogCapture::add(int severity, const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.push_back({severity, text});
}

}  // namespace qvp
