/*
 * Keeps firmware images on disk, one file per armband serial number, in a folder closed to other
 * users. A file is a magic line, lines of name and number, then the raw image; encode writes this
 * form and decode accepts nothing that deviates from it. Saving goes through a temporary file and
 * a rename, so a reader finds either the old file or the complete new one. Loading and removing
 * also look at a single file without a serial in its name. All file access is relative to the
 * descriptor from openFolder, which checks the folder first.
 */
#include "PendingFirmware.h"

#include "ControllerLog.h"

#include <QVKeys.h>
#include <QVRecords.h>

#include <qvplatform/DistributedLock.h>
#include <qvplatform/Log.h>

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace movelyn {

namespace {

constexpr const char* kMagic = "movelyn pending firmware 1";
// a temporary file's and a moved-aside entry's names: the file's, a dot, a
// mark and a number (never a kept file's name)
std::string sideName(const std::string& file, const char* mark, unsigned n) {
    return file + "." + mark + "-" + std::to_string(::getpid()) + "-" + std::to_string(n);
}

// Owns a descriptor and closes it on every way out of a function; a negative value means there is
// none. Copying is deleted because two owners would close the same number twice, perhaps after it
// had been given to another file.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

std::string homeDirectory() {
    const char* home = std::getenv("HOME");
    // Only an absolute path counts. A relative HOME falls through to the user database, and if
    // that has none either the result is empty, which openFolder later refuses.
    if (home && home[0] == '/') return home;
    struct passwd pw {};
    struct passwd* found = nullptr;
    // getpwuid_r puts the strings of pw in here, so the path has to be copied out before buf goes;
    // returning it as a std::string does that.
    std::vector<char> buf(16384);
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
        found->pw_dir[0] == '/')
        return found->pw_dir;
    return {};
}

// an entry the user alone can use: theirs, of the kind asked, closed to others
bool privateEntry(const struct stat& st, mode_t kind) {
    // The mask 077 covers all group and other bits: mode 0600 passes, 0640 leaves 040 and fails.
    return (st.st_mode & S_IFMT) == kind && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

// "name value\n" with a decimal value; advances text
std::optional<std::uint64_t> field(std::string_view& text, std::string_view name) {
    // For the name "board", the text "board 3\nrequest 9\n" gives 3 and leaves "request 9\n". On
    // failure text stays where it was.
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view line = text.substr(0, end);
    if (line.size() <= name.size() + 1 || line.substr(0, name.size()) != name || line[name.size()] != ' ')
        return std::nullopt;
    line.remove_prefix(name.size() + 1);
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), v);
    // The whole rest of the line must be the number: from_chars takes no sign or leading space
    // here and reports overflow, and the last test refuses leading zeros, so "0" passes and "07"
    // does not.
    if (ec != std::errc() || p != line.data() + line.size() || (line.size() > 1 && line[0] == '0')) return std::nullopt;
    text.remove_prefix(end + 1);
    return v;
}

// the serial line: 1 to 11 decimal digits
std::optional<std::string> serialField(std::string_view& text) {
    // field does the checking on a copy; the digits are then cut from the original text, as the
    // serial is kept as a string. The 7 is the length of "serial " with its space. text moves on
    // only when all checks have passed.
    std::string_view probe = text;
    auto v = field(probe, "serial");
    if (!v) return std::nullopt;
    const std::size_t end = text.find('\n');
    std::string serial(text.substr(7, end - 7));
    if (serial.empty() || serial.size() > 11) return std::nullopt;
    text = probe;
    return serial;
}

// the firmware image of a dictionary when its header holds together
std::optional<qvp::Bytes> soundImage(const qvp::Dict& firmware, std::uint32_t* boardSeries) {
    // The header must give its own size correctly and a length equal to the bytes that follow it,
    // so a cut or padded image is refused. boardSeries is written only on success and may be null;
    // the returned bytes are a copy.
    const qvp::Value& image = firmware.get(kQVFWImage);
    if (!image.isData()) return std::nullopt;
    const qvp::Bytes& bytes = image.asData();
    if (bytes.size() < QV_SIZE_FIRMWAREIMAGE) return std::nullopt;
    tagQVFIRMWAREIMAGE header;
    // Copied out because the bytes in the buffer need not be aligned for the struct.
    std::memcpy(&header, bytes.data(), sizeof header);
    if (header.lStructSize != QV_SIZE_FIRMWAREIMAGE || header.uLength != bytes.size() - QV_SIZE_FIRMWAREIMAGE)
        return std::nullopt;
    if (boardSeries) *boardSeries = header.uBoardSeries;
    return bytes;
}

// write may take only part of the data or be interrupted by a signal; the loop goes on from done
// until everything is out.
bool writeAll(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

// The version parts are read from the dictionary on each call, so they always follow what firmware
// holds.
std::uint32_t PendingImage::major() const { return firmware.get(kQVFWMajor).asUInt32(); }
std::uint32_t PendingImage::minor() const { return firmware.get(kQVFWMinor).asUInt32(); }
std::uint32_t PendingImage::revision() const { return firmware.get(kQVFWRevision).asUInt32(); }

std::string PendingFirmware::defaultFolder() {
    const char* cache = std::getenv("XDG_CACHE_HOME");
    // A relative XDG_CACHE_HOME is ignored, as if it were not set.
    if (cache && cache[0] == '/') return std::string(cache) + "/movelyn";
    const std::string home = homeDirectory();
    if (home.empty()) return {};
    return home + "/.cache/movelyn";
}

PendingFirmware::PendingFirmware(std::string folder) : folder_(std::move(folder)) {}

std::optional<std::string> PendingFirmware::encode(const std::string& serial, const qvp::Dict& firmware) {
    std::uint32_t board = 0;
    const std::optional<qvp::Bytes> image = soundImage(firmware, &board);
    // Digits only, also because the serial becomes part of a file name in save: no slash or dot
    // can get in.
    if (!image || serial.empty() || serial.size() > 11 || serial.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    std::string out = std::string(kMagic) + "\n";
    // The order of these lines is part of the format: decode expects exactly this sequence, so a
    // new line needs a matching entry in its names table.
    out += "serial " + serial + "\n";
    out += "board " + std::to_string(board) + "\n";
    out += "request " + std::to_string(firmware.get(kQVFWRequestId).asUInt32()) + "\n";
    out += "major " + std::to_string(firmware.get(kQVFWMajor).asUInt32()) + "\n";
    out += "minor " + std::to_string(firmware.get(kQVFWMinor).asUInt32()) + "\n";
    out += "revision " + std::to_string(firmware.get(kQVFWRevision).asUInt32()) + "\n";
    out += "battery " + std::to_string(firmware.get(kQVFWBatteryMinimum).asUInt32()) + "\n";
    out += "image " + std::to_string(image->size()) + "\n";
    out.append(reinterpret_cast<const char*>(image->data()), image->size());
    return out;
}

std::optional<PendingImage> PendingFirmware::decode(std::string_view text) {
    const std::string_view magic = kMagic;
    // The size test comes first so that the character after the magic can be read at all. Another
    // version number in the magic line makes the file unreadable here.
    if (text.size() <= magic.size() || text.substr(0, magic.size()) != magic || text[magic.size()] != '\n')
        return std::nullopt;
    text.remove_prefix(magic.size() + 1);
    PendingImage p;
    auto serial = serialField(text);
    if (!serial) return std::nullopt;
    p.serial = *serial;
    // The position in this table is the index into values below; names, array size and the set
    // calls have to change together.
    const char* const names[] = {"board", "request", "major", "minor", "revision", "battery", "image"};
    std::uint64_t values[7] = {};
    for (std::size_t i = 0; i < 7; ++i) {
        auto v = field(text, names[i]);
        // The limit makes the later casts to 32 bits lossless.
        if (!v || *v > 0xFFFFFFFFu) return std::nullopt;
        values[i] = *v;
    }
    // The image must fill the rest of the text exactly, so a file cut off while being written or
    // with bytes added at the end is refused.
    if (values[6] != text.size()) return std::nullopt;
    p.boardSeries = static_cast<std::uint32_t>(values[0]);
    p.firmware.set(kQVFWRequestId, static_cast<std::uint32_t>(values[1]));
    p.firmware.set(kQVFWMajor, static_cast<std::uint32_t>(values[2]));
    p.firmware.set(kQVFWMinor, static_cast<std::uint32_t>(values[3]));
    p.firmware.set(kQVFWRevision, static_cast<std::uint32_t>(values[4]));
    p.firmware.set(kQVFWBatteryMinimum, static_cast<std::uint32_t>(values[5]));
    p.firmware.set(kQVFWImage, qvp::Value(qvp::Bytes(text.begin(), text.end())));
    std::uint32_t board = 0;
    // The board line repeats what the image's own header says; a difference means that the two do
    // not belong together.
    if (!soundImage(p.firmware, &board) || board != p.boardSeries) return std::nullopt;
    return p;
}

// Returns an open descriptor that the caller must close (the callers here put it in an Fd), or -1
// after logging why. Only a missing folder goes unlogged, since having nothing saved is normal.
// With make set, a missing folder is created first.
int PendingFirmware::openFolder(bool make) const {
    if (folder_.empty() || folder_[0] != '/') {
        logLine("pending firmware: no cache folder");
        return -1;
    }
    struct stat there {};
    // a folder that is there is opened below and made private when it is the
    // user's own, also one that was open to others
    if (make && ::lstat(folder_.c_str(), &there) != 0 && errno == ENOENT) {
        std::string why;
        if (!qvp::DistributedLock::prepareDirectory(folder_, &why)) {
            logLine("pending firmware: " + qvp::loggable(why));
            return -1;
        }
    }
    // O_NOFOLLOW refuses a symbolic link as the last part of the path. The checks below work on
    // the descriptor, so they hold for the very folder that is used afterwards, even if the path
    // is changed meanwhile.
    const int fd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT) logLine("pending firmware: " + qvp::loggable(folder_) + ": " + std::strerror(errno));
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
        logLine("pending firmware: " + qvp::loggable(folder_) + " is not the user's own folder");
        ::close(fd);
        return -1;
    }
    // the folder is the user's: closed to the others
    if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0) {
        logLine("pending firmware: " + qvp::loggable(folder_) + " cannot be made private");
        ::close(fd);
        return -1;
    }
    return fd;
}

// The order matters: the temporary file is written and synced before the rename gives it the real
// name, so after a crash that name does not point to half an image. The folder is synced last to
// make the rename itself durable; a failure there is not reported.
bool PendingFirmware::save(const std::string& serial, const qvp::Dict& firmware, std::string* why) {
    auto failed = [&](const std::string& reason) {
        logLine("pending firmware: the image is not kept: " + qvp::loggable(reason));
        if (why) *why = reason;
        return false;
    };
    const std::optional<std::string> data = encode(serial, firmware);
    if (!data) return failed("no sound image or serial number");
    Fd dir(openFolder(true));
    if (dir.fd < 0) return failed("the cache folder " + folder_ + " cannot be used");
    const std::string name = fileName(serial);
    // a name of its own, so that nothing planted under a fixed one blocks it
    std::string temp;
    int fd = -1;
    for (unsigned n = 0; n < 100 && fd < 0; ++n) {
        temp = sideName(name, "new", n);
        fd = ::openat(dir.fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        // Only a name already taken is worth another number. Any other error ends the loop at
        // once, with errno left for the message below.
        if (fd < 0 && errno != EEXIST) break;
    }
    Fd file(fd);
    if (file.fd < 0) return failed(std::strerror(errno));
    // The umask can take bits away from the mode given to openat, so it is set again. The steps
    // stop at the first failure, whose errno becomes the reason.
    bool ok = ::fchmod(file.fd, 0600) == 0 && writeAll(file.fd, *data) && ::fsync(file.fd) == 0;
    std::string reason = ok ? std::string() : std::strerror(errno);
    if (ok) {
        // what is under the name and not the user's own regular file is moved aside
        struct stat st {};
        if (::fstatat(dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !privateEntry(st, S_IFREG)) {
            bool moved = false;
            for (unsigned n = 0; n < 100 && !moved; ++n) {
                const std::string aside = sideName(name, "foreign", n);
                struct stat there {};
                // rename would silently replace an entry that exists, so a name in use is passed
                // over and the next number tried.
                if (::fstatat(dir.fd, aside.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) continue;
                moved = ::renameat(dir.fd, name.c_str(), dir.fd, aside.c_str()) == 0;
            }
            logLine("pending firmware: " + name +
                    (moved ? " was not the user's own file: moved aside, not used"
                           : " is not the user's own file and cannot be moved aside"));
        }
        // Replaces an earlier image of the same armband in one step. If it fails, the temporary
        // file is removed below.
        ok = ::renameat(dir.fd, temp.c_str(), dir.fd, name.c_str()) == 0;
        if (!ok) reason = std::strerror(errno);
    }
    if (!ok) {
        (void)::unlinkat(dir.fd, temp.c_str(), 0);
        return failed(reason);
    }
    (void)::fsync(dir.fd);
    return true;
}

std::string PendingFirmware::fileName(const std::string& serial) { return std::string(kFileName) + "-" + serial; }

std::optional<PendingImage> PendingFirmware::loadFile(int dir, const std::string& name, bool* damaged) const {
    // O_NONBLOCK keeps the open from hanging on a named pipe; the regular file test below then
    // turns the pipe away.
    Fd file(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (file.fd < 0) {
        // A missing file is no damage: it returns nothing, silently, with damaged untouched.
        // Everything else that prevents use is logged and sets the flag, a symbolic link included.
        if (errno != ENOENT) {
            logLine("pending firmware: " + qvp::loggable(name) + " not read: " + std::strerror(errno));
            if (damaged) *damaged = true;
        }
        return std::nullopt;
    }
    struct stat st {};
    // Checked on the open file, not on its name, and before the buffer is allocated, so the size
    // limit also bounds the memory.
    if (::fstat(file.fd, &st) != 0 || !privateEntry(st, S_IFREG) ||
        static_cast<std::uint64_t>(st.st_size) > kMaxFileBytes) {
        logLine("pending firmware: " + qvp::loggable(name) +
                " is not the user's own private file, or too large: not used");
        if (damaged) *damaged = true;
        return std::nullopt;
    }
    std::string data(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::read(file.fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    // If the file became shorter while being read, the text is cut to what arrived and decode
    // refuses it by its image size.
    data.resize(done);
    std::optional<PendingImage> image = decode(data);
    if (!image) {
        logLine("pending firmware: " + qvp::loggable(name) + " is damaged: not used");
        if (damaged) *damaged = true;
    }
    return image;
}

// The armband's own file goes first. If it is missing or unusable, the shared file is tried; if it
// is sound but names another serial, the search ends there.
std::optional<PendingImage> PendingFirmware::load(const std::string& serial) const {
    Fd dir(openFolder(false));
    if (dir.fd < 0) return std::nullopt;
    if (std::optional<PendingImage> image = loadFile(dir.fd, fileName(serial), nullptr)) {
        if (image->serial == serial) return image;
        logLine("pending firmware: " + fileName(serial) + " holds another armband's image: not used");
        return std::nullopt;
    }
    // the one file of earlier versions
    std::optional<PendingImage> old = loadFile(dir.fd, kFileName, nullptr);
    if (old && old->serial == serial) return old;
    return std::nullopt;
}

std::vector<PendingImage> PendingFirmware::loadAll(int* damaged) const {
    std::vector<PendingImage> out;
    if (damaged) *damaged = 0;
    Fd dir(openFolder(false));
    if (dir.fd < 0) return out;
    // A second descriptor for the listing: fdopendir takes it over and closedir closes it, while
    // dir.fd stays open for loadFile. If fdopendir fails, listing is still ours to close.
    const int listing = ::openat(dir.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* d = listing >= 0 ? ::fdopendir(listing) : nullptr;
    if (!d) {
        if (listing >= 0) ::close(listing);
        return out;
    }
    const std::string prefix = std::string(kFileName) + "-";
    while (const struct dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        // After the prefix only digits may follow, so the leftovers of save are passed over:
        // "123.new-77-0" fails at the dot.
        const bool serialFile = name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
                                name.find_first_not_of("0123456789", prefix.size()) == std::string::npos;
        if (!serialFile && name != kFileName) continue;
        bool bad = false;
        std::optional<PendingImage> image = loadFile(dir.fd, name, &bad);
        // A file copied or renamed to another serial's name counts as damaged. The shared file has
        // no serial in its name to compare, so its image is taken as it is.
        if (image && serialFile && name != fileName(image->serial)) {
            logLine("pending firmware: " + qvp::loggable(name) + " holds another armband's image: not used");
            image.reset();
            bad = true;
        }
        if (image)
            out.push_back(std::move(*image));
        else if (bad && damaged)
            ++*damaged;
    }
    ::closedir(d);
    return out;
}

// True means that nothing of this armband is left to remove as far as can be told, so a missing
// folder or file is success and a second call is harmless. The armband's own file is deleted
// without being read, damaged or not.
bool PendingFirmware::remove(const std::string& serial) {
    struct stat st {};
    if (folder_.empty() || (::lstat(folder_.c_str(), &st) != 0 && errno == ENOENT)) return true;
    Fd dir(openFolder(false));
    if (dir.fd < 0) return false;
    if (::unlinkat(dir.fd, fileName(serial).c_str(), 0) != 0 && errno != ENOENT) {
        logLine(std::string("pending firmware: not removed: ") + std::strerror(errno));
        return false;
    }
    // the one file of earlier versions, when it was this armband's
    std::optional<PendingImage> old = loadFile(dir.fd, kFileName, nullptr);
    // The shared file goes only when it decodes and carries this serial; another armband's image
    // stays.
    if (old && old->serial == serial && ::unlinkat(dir.fd, kFileName, 0) != 0 && errno != ENOENT) {
        logLine(std::string("pending firmware: not removed: ") + std::strerror(errno));
        return false;
    }
    return true;
}

}  // namespace movelyn
