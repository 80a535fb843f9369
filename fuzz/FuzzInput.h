// Reading a fuzz input piece by piece: bytes run out as zeros and empty texts.
#ifndef QV_FUZZ_FUZZINPUT_H
#define QV_FUZZ_FUZZINPUT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

namespace fz {

class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : p_(data), left_(size) {}

    std::uint8_t byte() {
        if (left_ == 0) return 0;
        --left_;
        return *p_++;
    }
    std::uint32_t u32() {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= std::uint32_t{byte()} << (8 * i);
        return v;
    }
    // up to the next stop byte (dropped) or the end
    std::string text(char stop = '\n') {
        std::string s;
        while (left_ > 0) {
            char c = static_cast<char>(byte());
            if (c == stop) break;
            s += c;
        }
        return s;
    }
    std::string rest() {
        std::string s(reinterpret_cast<const char*>(p_), left_);
        p_ += left_;
        left_ = 0;
        return s;
    }
    const std::uint8_t* data() const { return p_; }
    std::size_t left() const { return left_; }

private:
    const std::uint8_t* p_;
    std::size_t left_;
};

// The bytes as a file that readers open by path; never on a disk.
class MemFile {
public:
    explicit MemFile(const std::string& bytes) : fd_(memfd_create("fuzz-input", 0)) {
        if (fd_ < 0) std::abort();
        for (std::size_t done = 0; done < bytes.size();) {
            ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
            if (n <= 0) std::abort();
            done += static_cast<std::size_t>(n);
        }
    }
    ~MemFile() { ::close(fd_); }
    MemFile(const MemFile&) = delete;
    MemFile& operator=(const MemFile&) = delete;
    std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }

private:
    int fd_;
};

// A property of the code under test failed: print and abort, so that the
// input is kept as a crash.
[[noreturn]] inline void fail(const char* what, const std::string& detail = {}) {
    std::fprintf(stderr, "PROPERTY FAILED: %s\n%s\n", what, detail.c_str());
    std::abort();
}

}  // namespace fz

#endif
