// PendingFirmware: the firmware image being written to an armband, kept in
// the member's own cache folder until the armband shows the image's version.
// A transfer that stopped half-way leaves the armband in its bootloader,
// which tells neither its version nor its serial number: the next sync (in
// this program or after a new start) writes the kept image again.
//
// The folder is "$XDG_CACHE_HOME/movelyn" (an absolute path), else
// "~/.cache/movelyn"; it is made private (0700) to the user. Each armband's
// image has a file of its own, "pending-firmware-<serial>", of mode 0600,
// written whole (a temporary file renamed over it); so an image kept for one
// armband stays while another armband is updated. ("pending-firmware", the
// one file of earlier versions, is still read and removed.) Every entry is
// opened below the folder's descriptor without following links; a folder or
// file that is a link, not the user's, or open to others is not used
// (logged).
//
// Thread rules: no state beyond the folder's name; calls on one folder from
// two threads at once are not meant (the armband steps run one at a time).
#ifndef MOVELYN_PENDINGFIRMWARE_H
#define MOVELYN_PENDINGFIRMWARE_H

#include <qvplatform/Value.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace movelyn {

struct PendingImage {
    std::string serial;             // the armband's serial number (QVSerialNumber)
    std::uint32_t boardSeries = 0;  // the image's board series
    // the firmware dictionary as the service gave it: QVFWRequestId,
    // QVFWMajor, QVFWMinor, QVFWRevision, QVFWBatteryMinimum and QVFWImage
    // (the 16-byte image header and its bytes, scrambled as delivered)
    qvp::Dict firmware;

    std::uint32_t major() const;
    std::uint32_t minor() const;
    std::uint32_t revision() const;
};

class PendingFirmware {
public:
    // the files' names within the folder: this, "-" and the serial number
    static constexpr const char* kFileName = "pending-firmware";
    static std::string fileName(const std::string& serial);
    // a kept file larger than this is not read
    static constexpr std::size_t kMaxFileBytes = 16u << 20;

    // "$XDG_CACHE_HOME/movelyn" or "~/.cache/movelyn"; empty without a home
    static std::string defaultFolder();
    explicit PendingFirmware(std::string folder = defaultFolder());

    const std::string& folder() const { return folder_; }

    // Keeps the image for the armband of serial; a firmware dictionary
    // without a sound image is refused. False (logged, why set) when it
    // cannot be kept: then no write may begin. An entry under the file's name
    // that is not the user's own regular file (one planted while the folder
    // was open to others) is moved aside, not used, and never blocks a save.
    bool save(const std::string& serial, const qvp::Dict& firmware, std::string* why = nullptr);
    // The image kept for the armband of serial; nullopt when there is none or
    // it cannot be used (logged, the file left as it is).
    std::optional<PendingImage> load(const std::string& serial) const;
    // Every image kept, for any armband (files that cannot be used logged
    // and left out); damaged counts those.
    std::vector<PendingImage> loadAll(int* damaged = nullptr) const;
    // Removes the image kept for serial; true when none is left.
    bool remove(const std::string& serial);

    // The file's form (exposed for tests and the fuzz target).
    static std::optional<std::string> encode(const std::string& serial, const qvp::Dict& firmware);
    static std::optional<PendingImage> decode(std::string_view file);

private:
    // the folder's descriptor (made private first when make); -1 logged
    int openFolder(bool make) const;
    // the image of one file below the folder; nullopt (logged) when unusable
    std::optional<PendingImage> loadFile(int dir, const std::string& name, bool* damaged) const;

    std::string folder_;
};

}  // namespace movelyn

#endif
