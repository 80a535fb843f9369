// The prebuilt link frames that switch an armband to its bootloader: host
// frames of the packet link, each carrying one 52-byte request record.
#ifndef QVUPGRADE_BOOTFRAMES_H
#define QVUPGRADE_BOOTFRAMES_H

#include <array>
#include <cstdint>

namespace qvupgrade {

inline constexpr std::size_t kBootFrameSize = 69;
using BootFrame = std::array<unsigned char, kBootFrameSize>;

inline constexpr std::uint8_t kRecordReboot = 0x84;
inline constexpr std::uint8_t kRecordBootMode = 0x85;
inline constexpr std::uint8_t kRecordMemoryWrite = 0x93;

// 0xAB, type 3, length 60, address byte 0, source 14, destination
// (big-endian), the record (code, sequence id, memory-write address, size and
// value, little-endian, the rest zero), the sum of bytes 1..63, 0xBA x 4.
constexpr BootFrame MakeBootFrame(std::uint32_t destination, std::uint8_t code, std::uint8_t sequence,
                                  std::uint16_t address, std::uint16_t size, std::uint16_t value) {
    BootFrame f{};
    f[0] = 0xAB;
    f[1] = 3;
    f[2] = 60;
    f[3] = 0;
    f[4] = 0;
    f[5] = 0;
    f[6] = 0;
    f[7] = 14;
    f[8] = static_cast<unsigned char>(destination >> 24);
    f[9] = static_cast<unsigned char>(destination >> 16);
    f[10] = static_cast<unsigned char>(destination >> 8);
    f[11] = static_cast<unsigned char>(destination);
    f[12] = code;
    f[13] = sequence;
    f[14] = static_cast<unsigned char>(address);
    f[15] = static_cast<unsigned char>(address >> 8);
    f[16] = static_cast<unsigned char>(size);
    f[17] = static_cast<unsigned char>(size >> 8);
    f[18] = static_cast<unsigned char>(value);
    f[19] = static_cast<unsigned char>(value >> 8);
    unsigned sum = 0;
    for (std::size_t i = 1; i < 64; ++i) {
        sum += f[i];
    }
    f[64] = static_cast<unsigned char>(sum);
    for (std::size_t i = 65; i < kBootFrameSize; ++i) {
        f[i] = 0xBA;
    }
    return f;
}

}  // namespace qvupgrade

// The 69 bytes of a BootFrame as an initializer list, for the exported C arrays.
#define QV_BOOT_FRAME_BYTES(F)                                                                                      \
    (F)[0], (F)[1], (F)[2], (F)[3], (F)[4], (F)[5], (F)[6], (F)[7], (F)[8], (F)[9], (F)[10], (F)[11], (F)[12],      \
        (F)[13], (F)[14], (F)[15], (F)[16], (F)[17], (F)[18], (F)[19], (F)[20], (F)[21], (F)[22], (F)[23], (F)[24], \
        (F)[25], (F)[26], (F)[27], (F)[28], (F)[29], (F)[30], (F)[31], (F)[32], (F)[33], (F)[34], (F)[35], (F)[36], \
        (F)[37], (F)[38], (F)[39], (F)[40], (F)[41], (F)[42], (F)[43], (F)[44], (F)[45], (F)[46], (F)[47], (F)[48], \
        (F)[49], (F)[50], (F)[51], (F)[52], (F)[53], (F)[54], (F)[55], (F)[56], (F)[57], (F)[58], (F)[59], (F)[60], \
        (F)[61], (F)[62], (F)[63], (F)[64], (F)[65], (F)[66], (F)[67], (F)[68]

#endif
