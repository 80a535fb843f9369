/*
 * Reads a whole regular file into memory, or gives nothing if it is of another type, too long or
 * unreadable.
 */
#include <qvplatform/RegularFile.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qvp {

std::optional<std::string> readRegularFile(const std::string& path, std::size_t maxBytes) {
    // O_NONBLOCK: opening a FIFO does not wait for a writer; a device is
    // never made the controlling terminal
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::optional<std::string> contents;
    struct stat st {};
    // The check is made on the open descriptor, so it holds for the very file that is read.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        std::string bytes;
        char buffer[65536];
        ssize_t n = 0;
        bool tooLong = false;
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
            if (n <= 0) continue;
            // Counting the bytes read also catches a file that grows meanwhile; exactly maxBytes
            // is still accepted.
            if (bytes.size() + static_cast<std::size_t>(n) > maxBytes) {
                tooLong = true;
                break;
            }
            bytes.append(buffer, static_cast<std::size_t>(n));
        }
        // Zero means the end was reached; after a read error n is negative.
        if (n == 0 && !tooLong) contents = std::move(bytes);
    }
    ::close(fd);
    return contents;
}

}  // namespace qvp
