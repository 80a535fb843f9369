/*
 * Makes text printable on one line, and sends log records to syslog or, while a LogCapture is
 * installed, into its memory instead. writeSystemLog holds gCaptureMutex during add, so a capture
 * cannot finish its destructor while a record is being added. Locks are taken in the order
 * gCaptureMutex, then the capture's own.
 */
#include <qvplatform/Log.h>
#include <qvplatform/TextEncoding.h>

#include <atomic>
#include <syslog.h>

namespace qvp {

namespace {
std::mutex gCaptureMutex;
LogCapture* gCapture = nullptr;

void escapeByte(std::string& out, unsigned char c) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 15];
}

}  // namespace

std::string loggable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
            ++i;
        } else if (c == '\t' || c == '\n' || c == '\r') {
            out += c == '\t' ? "\\t" : c == '\n' ? "\\n" : "\\r";
            ++i;
        } else if (const std::size_t n = c >= 0x80 ? utf8SequenceLength(text, i) : 0; n == 0) {
            // Control characters and bytes that begin no valid sequence land here. Only one byte
            // is used up, so scanning resumes right behind it.
            escapeByte(out, c);
            ++i;
        } else if (c == 0xc2 && static_cast<unsigned char>(text[i + 1]) < 0xa0) {
            // a C1 control, valid UTF-8 all the same
            escapeByte(out, c);
            // U+0085, stored as c2 85, comes out as "\xc2\x85".
            escapeByte(out, static_cast<unsigned char>(text[i + 1]));
            i += 2;
        } else {
            out.append(text.substr(i, n));
            i += n;
        }
    }
    return out;
}

void writeSystemLog(int severity, const std::string& text) {
    {
        std::lock_guard<std::mutex> lock(gCaptureMutex);
        if (gCapture) {
            gCapture->add(severity, text);
            return;
        }
    }
    // The mask keeps a large severity from spilling into the facility bits, and "%s" keeps percent
    // signs in the text from being read as a format.
    syslog(LOG_USER | (severity & 7), "%s", text.c_str());
}

LogCapture::LogCapture() {
    std::lock_guard<std::mutex> lock(gCaptureMutex);
    gCapture = this;
}

LogCapture::~LogCapture() {
    std::lock_guard<std::mutex> lock(gCaptureMutex);
    // A newer capture may have taken over since, and must stay installed.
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
