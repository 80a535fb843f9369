// The firmware image container and the version queries.
#include <qvupgrade/Firmware.h>

#include "Runtime.h"

#include <qvupgrade/LibSupport.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

namespace {

// Null stands for empty input and for a failed allocation alike, so callers test only the pointer.
std::unique_ptr<unsigned char[]> CopyBytes(const unsigned char* bytes, unsigned int length) {
    if (bytes == nullptr || length == 0) {
        return nullptr;
    }
    std::unique_ptr<unsigned char[]> copy(new (std::nothrow) unsigned char[length]);
    if (copy != nullptr) {
        std::memcpy(copy.get(), bytes, length);
    }
    return copy;
}

// Wipes the key text before it is freed.
void DropKey(std::unique_ptr<char[]>& key) {
    if (key != nullptr) {
        std::memset(key.get(), 0, std::strlen(key.get()));
        key.reset();
    }
}

// Index of the version text's NUL within the header (2..15), or -1.
int VersionEnd(const unsigned char* image, unsigned long length) {
    // The search ends with the header, so a text without a NUL in bytes 2..15 is refused instead
    // of being read on into the body. 'K', 'R', '1', '.', '4', 0 gives 5.
    unsigned long end = length < kFirmwareHeaderSize ? length : kFirmwareHeaderSize;
    for (unsigned long i = 2; i < end; ++i) {
        if (image[i] == 0) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// The null and length tests come first, so a failed GetImage() can be passed straight in.
bool HasMagic(const unsigned char* image, unsigned long length) {
    return image != nullptr && length >= kFirmwareHeaderSize && image[0] == 'K' && image[1] == 'R';
}

}  // namespace

CFirmware::CFirmware() = default;

CFirmware::CFirmware(unsigned char* image, unsigned int length) { SetImage(image, length); }

CFirmware::CFirmware(const char* key, unsigned char* image, unsigned int length) {
    SetKey(key);
    SetImage(image, length);
}

CFirmware::~CFirmware() {
    DropPlain();
    image_.reset();
    DropKey(key_);
}

// Wipes length_ bytes, so it must run while length_ still describes the decoded copy.
void CFirmware::DropPlain() {
    if (plain_ != nullptr) {
        std::memset(plain_.get(), 0, length_);
        plain_.reset();
    }
}

void CFirmware::SetImage(unsigned char* image, unsigned int length) {
    // copy first: image may be this container's own stored bytes
    std::unique_ptr<unsigned char[]> copy = CopyBytes(image, length);
    DropPlain();
    image_ = std::move(copy);
    // An empty or failed copy leaves the container without an image and with length 0, never with
    // a stale length.
    length_ = image_ != nullptr ? length : 0;
}

// Takes the other container's stored bytes, not its decoded ones; the key here stays as it was.
void CFirmware::SetImage(const CFirmware& other) { SetImage(other.image_.get(), other.length_); }

void CFirmware::SetKey(const char* key) {
    std::unique_ptr<char[]> copy;
    if (key != nullptr) {
        std::size_t n = std::strlen(key) + 1;
        copy.reset(new (std::nothrow) char[n]);
        if (copy != nullptr) {
            std::memcpy(copy.get(), key, n);
        }
    }
    // The decoded copy was made with the old key, so the next GetImage() has to decode again.
    DropPlain();
    DropKey(key_);
    key_ = std::move(copy);
}

// Without a key the stored bytes are the plain image. With one, a copy is decoded on first use and
// kept, so image_ stays as supplied and can be decoded again under another key. The container owns
// the result, and SetImage or SetKey makes the pointer stale.
unsigned char* CFirmware::GetImage() {
    if (key_ == nullptr || image_ == nullptr) {
        return image_.get();
    }
    if (plain_ == nullptr) {
        std::unique_ptr<unsigned char[]> copy = CopyBytes(image_.get(), length_);
        if (copy == nullptr) {
            return nullptr;
        }
        CConfoodler scrambler(key_.get());
        if (scrambler.Deconfoodle(copy.get(), length_) != 0) {
            return nullptr;
        }
        // Kept only after decoding succeeded; after a failure the next call tries again.
        plain_ = std::move(copy);
    }
    return plain_.get();
}

bool CFirmware::IsValid() {
    const unsigned char* image = GetImage();
    // The order matters: VersionEnd does not test for null, HasMagic does.
    return HasMagic(image, length_) && VersionEnd(image, length_) >= 0;
}

int CFirmware::GetVersion(CStr& version) {
    if (!IsValid()) {
        return -1;
    }
    // IsValid() has found a NUL within the header, so reading the text from byte 2 stops there.
    version = reinterpret_cast<const char*>(GetImage() + 2);
    return 0;
}

extern "C" {

// Returns a container that passed IsValid(), or null. The key applies to the supplied and the
// built-in image alike, and length is ignored when image is null.
CFirmware* getFirmware(const char* key, unsigned char* image, long length) {
    std::unique_ptr<CFirmware> firmware;
    if (image != nullptr) {
        AddLogMsg("getFirmware: using supplied image.\n");
        // The container counts in unsigned int; a negative or larger length would change its value
        // in the cast below.
        if (length < 0 || static_cast<unsigned long>(length) > UINT_MAX) {
            AddLogMsg("getFirmware: invalid header.\n");
            return nullptr;
        }
        firmware.reset(new (std::nothrow) CFirmware(key, image, static_cast<unsigned int>(length)));
    } else {
        AddLogMsg("getFirmware: using default image.\n");
        unsigned long size = 0;
        std::unique_ptr<unsigned char[]> loaded(GetDefaultImage(&size));
        if (loaded == nullptr) {
            return nullptr;
        }
        if (size <= UINT_MAX) {
            // The container copies the bytes, so loaded may free its own when this branch ends.
            firmware.reset(new (std::nothrow) CFirmware(loaded.get(), static_cast<unsigned int>(size)));
        }
    }
    if (firmware == nullptr || !firmware->IsValid()) {
        AddLogMsg("getFirmware: invalid header.\n");
        return nullptr;
    }
    // the caller deletes it
    return firmware.release();
}

// Asks for the size with a null buffer, then loads into a buffer of that size. *length is set only
// on success.
unsigned char* GetDefaultImage(unsigned long* length) {
    if (length == nullptr) {
        return nullptr;
    }
    unsigned long size = 0;
    if (LoadDefaultImage(qvupgrade::Instance(), 10000, "IMAGE", nullptr, &size) != 0) {
        return nullptr;
    }
    // an absent section reports 0 here and fails on the second call
    std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[size > 0 ? size : 1]);
    if (buffer == nullptr) {
        return nullptr;
    }
    unsigned long capacity = size;
    if (LoadDefaultImage(qvupgrade::Instance(), 10000, "IMAGE", buffer.get(), &capacity) != 0) {
        return nullptr;
    }
    *length = capacity;
    // the caller delete[]s it
    return buffer.release();
}

bool IsValidFirmwareHeader(unsigned char* image, unsigned long length) { return HasMagic(image, length); }

// Reads the bytes as given, without decoding. *capacity holds the size of text on entry and the
// version's length without its NUL on success; on failure it is unchanged. A null text only asks
// for the length, but *capacity must still be large enough.
int GetImageVersion(unsigned char* image, unsigned long length, char* text, unsigned long* capacity) {
    if (image == nullptr) {
        return -1;
    }
    if (!HasMagic(image, length)) {
        return -2;
    }
    int end = VersionEnd(image, length);
    if (end < 0) {
        return -2;
    }
    // For "1.04" the NUL is at 6, so n is 4 and *capacity must be at least 5.
    unsigned long n = static_cast<unsigned long>(end - 2);
    if (capacity == nullptr || n >= *capacity) {
        return -3;
    }
    if (text != nullptr) {
        std::memcpy(text, image + 2, n + 1);
    }
    *capacity = n;
    return 0;
}

int GetDefaultVersion(const char* /*port*/, char* text, unsigned long* capacity) {
    unsigned long size = 0;
    std::unique_ptr<unsigned char[]> image(GetDefaultImage(&size));
    // A failed load leaves image null, which comes back as -1.
    return GetImageVersion(image.get(), size, text, capacity);
}

}  // extern "C"
