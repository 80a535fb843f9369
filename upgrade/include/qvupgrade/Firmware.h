// The firmware image container: a 16-byte header ("KR", version text ended by
// a NUL within the header) and a body in the form of the target's protocol.
// The same code is carried by every upgrade library and by the dispatcher.
#ifndef QVUPGRADE_FIRMWARE_H
#define QVUPGRADE_FIRMWARE_H

#include <qvupgrade/UpgradeApi.h>

#include <memory>

class CStr;

// Size of the image header; the body follows it.
inline constexpr unsigned int kFirmwareHeaderSize = 16;

// Holds one image for the length of one upgrade. The stored image is a copy
// of the bytes as received (still scrambled when a key is set); GetImage
// yields the plain image, unscrambled once with the key. Not thread-safe.
class QVU_API CFirmware {
public:
    CFirmware();
    CFirmware(unsigned char* image, unsigned int length);
    CFirmware(const char* key, unsigned char* image, unsigned int length);
    virtual ~CFirmware();
    CFirmware(const CFirmware&) = delete;
    CFirmware& operator=(const CFirmware&) = delete;

    // Stores a copy of the bytes (a null image or length 0 stores none); any
    // unscrambled copy is dropped, the key stays.
    void SetImage(unsigned char* image, unsigned int length);
    // SetImage with the other container's stored (not unscrambled) bytes.
    void SetImage(const CFirmware& other);
    // Stores a copy of the key (null: no key); any unscrambled copy is dropped.
    void SetKey(const char* key);

    // The plain image, or null (no image, the key was refused, no memory).
    // The pointer belongs to the container; it is GetImageLength() long.
    [[nodiscard]] unsigned char* GetImage();
    [[nodiscard]] unsigned int GetImageLength() const { return length_; }

    // "KR" at bytes 0-1, at least 16 bytes, a NUL within bytes 2..15.
    [[nodiscard]] bool IsValid();
    // The version text (offset 2 to its NUL): 0, or -1 when not valid.
    [[nodiscard]] int GetVersion(CStr& version);

private:
    void DropPlain();

    std::unique_ptr<unsigned char[]> image_;  // stored image, as received
    unsigned int length_ = 0;                 // its length
    std::unique_ptr<char[]> key_;             // key text, or none
    std::unique_ptr<unsigned char[]> plain_;  // unscrambled copy, or none
};

extern "C" {

// The container for one upgrade: of the supplied image with the key, or of
// the built-in image without a key when image is null. Null when no image is
// present, the length is out of range, or the image is not fully valid. The
// caller deletes it.
QVU_API CFirmware* getFirmware(const char* key, unsigned char* image, long length);

// The built-in image of this library (the DEFAULT_IMAGE section of its own
// object). resourceId must be 10000 (else -1, length untouched); type is not
// compared. length is set to the section size (0 when absent). With a null
// buffer: a size query, 0. With a buffer: *length on entry is its capacity;
// the section is copied and the result is 0; -1 when the section is absent
// ("Could not load image section" on standard error) or does not fit.
QVU_API int LoadDefaultImage(void* instance, int resourceId, const char* type, unsigned char* buffer,
                             unsigned long* length);

// A new[] copy of the built-in image (the caller delete[]s it) with its
// length, or null (length then unchanged).
QVU_API unsigned char* GetDefaultImage(unsigned long* length);

// At least 16 bytes and "KR" at bytes 0-1.
QVU_API bool IsValidFirmwareHeader(unsigned char* image, unsigned long length);

// Version text of image as received: -1 null image; -2 not an image (short,
// no "KR", no NUL within bytes 2..15); -3 the text with its NUL does not fit
// *capacity (or capacity is null), nothing written; 0 with the text copied
// (when text is not null) and *capacity set to its length.
QVU_API int GetImageVersion(unsigned char* image, unsigned long length, char* text, unsigned long* capacity);

// GetImageVersion of the built-in image (-1 when there is none). port unused.
QVU_API int GetDefaultVersion(const char* port, char* text, unsigned long* capacity);

}  // extern "C"

#endif
