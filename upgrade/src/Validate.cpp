/*
 * Walks an upgrade image from its header onwards and reports the first fault met, with its byte
 * offset and, for S-records, the record index. Token bodies get only a length test, while S-record
 * bodies are followed record by record up to a zero count. The overloads on raw bytes do the
 * checking; those on a container fetch its image and length and pass them on.
 */
#include <qvupgrade/Validate.h>

namespace qvupgrade {

namespace {

constexpr unsigned kTokenBlock = 64;

ImageCheck Fault(ImageFault fault, unsigned long offset, unsigned record = 0) {
    return ImageCheck{fault, offset, record};
}

template <class Check>
ImageCheck OnContainer(CFirmware* firmware, Check check) {
    // A null container and one that yields no image both end in NoHeader.
    unsigned char* image = firmware != nullptr ? firmware->GetImage() : nullptr;
    if (image == nullptr) {
        return Fault(ImageFault::NoHeader, 0);
    }
    return check(image, firmware->GetImageLength());
}

}  // namespace

const char* ImageFaultText(ImageFault fault) {
    switch (fault) {
        case ImageFault::None: return "valid";
        case ImageFault::NoHeader: return "no image header";
        case ImageFault::NothingToWrite: return "nothing to write";
        case ImageFault::BadSize: return "body not a whole number of blocks";
        case ImageFault::ShortRecord: return "record count too small";
        case ImageFault::LongRecord: return "record count too large";
        case ImageFault::PastEnd: return "record runs past the image";
        case ImageFault::BadChecksum: return "checksum mismatch";
        case ImageFault::NoEndRecord: return "no end record";
    }
    return "invalid";
}

ImageCheck CheckTokenImage(const unsigned char* image, unsigned long length) {
    if (!IsValidFirmwareHeader(const_cast<unsigned char*>(image), length)) {
        return Fault(ImageFault::NoHeader, 0);
    }
    // Unsigned, so the header test has to come first: a length below the header size would wrap.
    const unsigned long body = length - kFirmwareHeaderSize;
    if (body == 0) {
        return Fault(ImageFault::NothingToWrite, kFirmwareHeaderSize);
    }
    if (body % kTokenBlock != 0) {
        return Fault(ImageFault::BadSize, kFirmwareHeaderSize);
    }
    return {};
}

ImageCheck CheckSrecImage(const unsigned char* image, unsigned long length) {
    if (!IsValidFirmwareHeader(const_cast<unsigned char*>(image), length)) {
        return Fault(ImageFault::NoHeader, 0);
    }
    unsigned long position = kFirmwareHeaderSize;
    unsigned long dataBytes = 0;
    unsigned record = 0;
    for (; position < length; ++record) {
        const unsigned n = image[position];
        // The end record stops the walk, so bytes behind it are not examined.
        if (n == 0) {
            return dataBytes != 0 ? ImageCheck{} : Fault(ImageFault::NothingToWrite, position, record);
        }
        if (n < kMinSrecRecord) {
            return Fault(ImageFault::ShortRecord, position, record);
        }
        if (n > kMaxSrecRecord) {
            return Fault(ImageFault::LongRecord, position, record);
        }
        // position < length holds here, so the subtraction cannot wrap. With length 30 and
        // position 16, 13 bytes remain: a count of 13 fits, 14 is PastEnd.
        if (n > length - position - 1) {
            return Fault(ImageFault::PastEnd, position, record);
        }
        unsigned sum = n;
        for (unsigned i = 1; i < n; ++i) {
            sum += image[position + i];
        }
        // The last byte is the complement of the sum's low byte: 04 00 10 05 sums to 19 hex and
        // needs E6. Without the cast the high bits of ~sum would make each comparison fail.
        if (static_cast<unsigned char>(~sum) != image[position + n]) {
            return Fault(ImageFault::BadChecksum, position, record);
        }
        // A record of the minimum count adds nothing, so an image of only such records is
        // NothingToWrite.
        dataBytes += n - kMinSrecRecord;
        position += 1 + n;
    }
    return Fault(ImageFault::NoEndRecord, position, record);
}

ImageCheck CheckTokenImage(CFirmware* firmware) {
    // The lambda picks the raw-bytes overload; the bare overloaded name could not be deduced as
    // Check.
    return OnContainer(firmware, [](const unsigned char* i, unsigned long n) { return CheckTokenImage(i, n); });
}

ImageCheck CheckSrecImage(CFirmware* firmware) {
    return OnContainer(firmware, [](const unsigned char* i, unsigned long n) { return CheckSrecImage(i, n); });
}

}  // namespace qvupgrade
