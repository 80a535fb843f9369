/*
 * XORs data with a keystream derived from digits of the stored key. SetKey must come first;
 * Transform_ then builds the three masks, and a selector chooses which mask supplies the next
 * stretch. Each call starts the selector afresh, so repeating a call on the same data restores it,
 * while data scrambled in one call has to be unscrambled from its first byte. The hex and number
 * forms convert to bytes, run the transform and convert back.
 */
#include "Confoodler.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "HexUtil.h"

using namespace qvbuild;

namespace {

// One byte carries one bit of a 32-bit number, and the byte index is also the shift count, so this
// cannot exceed 32.
constexpr unsigned int kNumberBytes = 32;
constexpr unsigned int kNumberTextSize = 2 * kNumberBytes + 1;

// keystream is made this many bytes at a time; each stretch is written as
// 32 bytes (its mask, then zeros) so the next stretch simply overwrites the
// tail
constexpr size_t kChunk = 4096;
constexpr size_t kStretchRoom = 32;
static_assert(kConfoodleMask0Length <= kStretchRoom && kConfoodleMask1Length <= kStretchRoom &&
              kConfoodleMask2Length <= kStretchRoom);

// A character that is not a hex digit gives 255, which acts as -1 in the 8-bit seeds.
uint8_t Digit(const char* key, size_t pos) { return static_cast<uint8_t>(CConfoodlerBase::CharToVal(key[pos])); }

// Seed 3, multiplier 5 and factor 7 give 15, 105, 223: the third is 147 * 5 = 735, cut to 8 bits.
// A shorter mask is a prefix of a longer one.
void FillMask(unsigned char* mask, unsigned int length, uint8_t seed, uint8_t multiplier, uint8_t factor) {
    for (unsigned int i = 0; i < length; ++i) {
        mask[i] = static_cast<uint8_t>(seed * multiplier);
        seed = static_cast<uint8_t>(seed * factor);
    }
}

// Works in blocks of 32, then 8, then single bytes, so 45 bytes go as 32 + 8 + 5; memcpy lets data
// and stream have any alignment.
void XorBytes(unsigned char* data, const unsigned char* stream, size_t n) {
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        uint64_t a[4], b[4];
        std::memcpy(a, data + i, sizeof a);
        std::memcpy(b, stream + i, sizeof b);
        for (int j = 0; j < 4; ++j) a[j] ^= b[j];
        std::memcpy(data + i, a, sizeof a);
    }
    for (; i + 8 <= n; i += 8) {
        uint64_t a, b;
        std::memcpy(&a, data + i, sizeof a);
        std::memcpy(&b, stream + i, sizeof b);
        a ^= b;
        std::memcpy(data + i, &a, sizeof a);
    }
    for (; i < n; ++i) data[i] ^= stream[i];
}

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

}  // namespace

// --- key ---

CConfoodlerBase::~CConfoodlerBase() { DeleteKey(); }

void CConfoodlerBase::SetKey(const char* key) {
    DeleteKey();
    if (!key) return;
    size_t n = std::strlen(key);
    if (n >= static_cast<size_t>(INT32_MAX)) return;
    auto* copy = static_cast<char*>(std::malloc(n + 1));
    if (!copy) return;
    std::memcpy(copy, key, n + 1);
    m_pszKey = copy;
    m_nKeySize = static_cast<int32_t>(n + 1);
}

void CConfoodlerBase::DeleteKey() {
    if (!m_pszKey) return;
    // A plain memset just before free may be optimised away; explicit_bzero is not.
    explicit_bzero(m_pszKey, static_cast<size_t>(m_nKeySize));
    std::free(m_pszKey);
    m_pszKey = nullptr;
    m_nKeySize = 0;
}

// Digit and SelectorStart_ read fixed key positions without a check, so they may run only after
// this passes. The 1 taken off is the NUL.
bool CConfoodlerBase::HasUsableKey_() const {
    return m_pszKey && m_nKeySize > 0 && static_cast<size_t>(m_nKeySize - 1) >= kConfoodleMinKeyLength;
}

int CConfoodlerBase::CharToVal(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// --- masks and selector (8-bit and 32-bit arithmetic wrap) ---

int CConfoodlerBase::GetMask0(unsigned char* mask, unsigned int length) const {
    if (!HasUsableKey_() || (!mask && length)) return -1;
    const auto& d = kConfoodleMask0Digits;
    const char* k = m_pszKey;
    // The arithmetic is done in int and the result cut to 8 bits: four digits of 15 give 30 * 30 =
    // 900, which counts as 132 before the addend.
    auto seed = static_cast<uint8_t>((Digit(k, d[0]) + Digit(k, d[1])) * (Digit(k, d[2]) + Digit(k, d[3])) +
                                     kConfoodleMask0SeedAddend);
    FillMask(mask, length, seed, kConfoodleMask0ByteMultiplier, kConfoodleMask0SeedFactor);
    return 0;
}

int CConfoodlerBase::GetMask1(unsigned char* mask, unsigned int length) const {
    if (!HasUsableKey_() || (!mask && length)) return -1;
    const auto& d = kConfoodleMask1Digits;
    const char* k = m_pszKey;
    auto seed = static_cast<uint8_t>(Digit(k, d[0]) + Digit(k, d[1]) + Digit(k, d[2]) + Digit(k, d[3]) +
                                     Digit(k, d[4]) + kConfoodleMask1SeedAddend);
    FillMask(mask, length, seed, kConfoodleMask1ByteMultiplier, kConfoodleMask1SeedFactor);
    return 0;
}

int CConfoodlerBase::GetMask2(unsigned char* mask, unsigned int length) const {
    if (!HasUsableKey_() || (!mask && length)) return -1;
    const auto& d = kConfoodleMask2Digits;
    const char* k = m_pszKey;
    auto seed = static_cast<uint8_t>(Digit(k, d[0]) * Digit(k, d[1]) + Digit(k, d[2]) * Digit(k, d[3]) +
                                     Digit(k, d[4]) + kConfoodleMask2SeedAddend);
    FillMask(mask, length, seed, kConfoodleMask2ByteMultiplier, kConfoodleMask2SeedFactor);
    return 0;
}

uint32_t CConfoodlerBase::SelectorStart_() const {
    auto s = static_cast<uint32_t>(kConfoodleSelectorStart);
    for (size_t pos : kConfoodleSelectorDigits) s += static_cast<uint32_t>(CharToVal(m_pszKey[pos]));
    return s;
}

// --- the byte transform ---

int CConfoodlerBase::Transform_(unsigned char* data, unsigned int length) const {
    if (!HasUsableKey_() || (!data && length)) return -1;

    // each mask padded with zeros to the stretch room; index by mask + 2
    alignas(16) unsigned char masks[5][kStretchRoom] = {};
    if (GetMask0(masks[2], kConfoodleMask0Length) != 0 || GetMask1(masks[3], kConfoodleMask1Length) != 0 ||
        GetMask2(masks[4], kConfoodleMask2Length) != 0) {
        explicit_bzero(masks, sizeof masks);
        return -2;
    }
    // SelectorMask yields -2 to 2. The two leading zeros serve the negative values, which add no
    // bytes and only advance the selector: 7 gives 1 and row 3, 0xFFFFFFFF gives -1 and row 1.
    constexpr size_t kStretch[5] = {0, 0, kConfoodleMask0Length, kConfoodleMask1Length, kConfoodleMask2Length};

    // A stretch starts at offset 4095 at the latest and writes 32 bytes, so it ends within the
    // added room.
    alignas(16) unsigned char stream[kChunk + kStretchRoom];
    uint32_t s = SelectorStart_();
    size_t have = 0;  // keystream bytes made and not yet used
    size_t p = 0;
    while (p < length) {
        size_t want = length - p < kChunk ? length - p : kChunk;
        while (have < want) {
            int m = SelectorMask(s) + 2;
            std::memcpy(stream + have, masks[m], kStretchRoom);
            have += kStretch[m];
            s = SelectorNext(s);
        }
        XorBytes(data + p, stream, want);
        p += want;
        // Keystream left over moves to the front for the next chunk, so the chunk size does not
        // affect the result. The ranges can overlap, hence memmove.
        std::memmove(stream, stream + want, have - want);
        have -= want;
    }
    explicit_bzero(masks, sizeof masks);
    explicit_bzero(stream, sizeof stream);
    return 0;
}

int CConfoodlerBase::TransformHex_(char* hexText) const {
    if (!hexText) return -1;
    unsigned int n = 0;
    // With null bytes this call only sizes the text; a bad digit shows up in the second call, as
    // -4.
    if (CHexUtil::HexStringToBinary(hexText, nullptr, &n) != 0 || n == 0) return -2;
    if (n > (UINT32_MAX - 1) / 2) return -2;  // the text written back must be sizable in 32 bits
    std::unique_ptr<unsigned char, FreeDeleter> bytes(static_cast<unsigned char*>(std::malloc(n)));
    if (!bytes) return -3;
    unsigned int got = n;
    if (CHexUtil::HexStringToBinary(hexText, bytes.get(), &got) != 0) return -4;
    if (Transform_(bytes.get(), n) != 0) return -5;
    size_t textSize = 2 * static_cast<size_t>(n) + 1;
    std::unique_ptr<char, FreeDeleter> text(static_cast<char*>(std::malloc(textSize)));
    if (!text) return -8;
    auto size = static_cast<unsigned int>(textSize);
    if (CHexUtil::BinaryToHexString(bytes.get(), n, text.get(), &size) != 0) return -8;
    // Written only once everything has succeeded, and without the NUL, as the text's own stays in
    // place.
    std::memcpy(hexText, text.get(), textSize - 1);
    return 0;
}

// --- numbers ---

int CConfoodlerBase::ConfoodleNumber(int number, char* text, unsigned int* size) {
    if (!text) {
        if (!size) return -2;
        *size = kNumberTextSize;
        return 0;
    }
    if (!size) return -2;
    if (*size < kNumberTextSize) return -3;
    unsigned char bytes[kNumberBytes];
    std::srand(static_cast<unsigned int>(std::time(nullptr)));
    auto bits = static_cast<uint32_t>(number);
    for (unsigned int i = 0; i < kNumberBytes; ++i) {
        auto b = static_cast<unsigned char>(std::rand() & 0xFF);
        unsigned char bit = static_cast<unsigned char>(1u << (i % 8));
        // For number 5, bytes 0 and 2 get their bits 0 and 2 set and each other byte has its
        // carrier bit cleared; the remaining bits stay random and are ignored on reading.
        b = ((bits >> i) & 1u) ? static_cast<unsigned char>(b | bit) : static_cast<unsigned char>(b & ~bit);
        bytes[i] = b;
    }
    int rc = Confoodle(bytes, kNumberBytes);
    if (rc != 0) return rc;
    unsigned int room = *size;
    rc = CHexUtil::BinaryToHexString(bytes, kNumberBytes, text, &room);
    if (rc != 0) return rc;
    *size = room;
    return 0;
}

int CConfoodlerBase::DeconfoodleNumber(const char* text, unsigned int* number) {
    if (!text || !number) return -1;
    size_t length = std::strlen(text);
    // Tested before the exact length, so 63 digits give -1 and 62 give -2.
    if (length % 2 != 0) return -1;
    if (length != 2 * kNumberBytes) return -2;
    unsigned char bytes[kNumberBytes];
    unsigned int size = kNumberBytes;
    int rc = CHexUtil::HexStringToBinary(text, bytes, &size);
    if (rc != 0) return rc;
    rc = Deconfoodle(bytes, kNumberBytes);
    if (rc != 0) return rc;
    // Byte 9, for example, supplies its bit 1 as bit 9 of the value.
    uint32_t value = 0;
    for (unsigned int i = 0; i < kNumberBytes; ++i)
        if (bytes[i] & (1u << (i % 8))) value |= 1u << i;
    *number = value;
    return 0;
}

// --- CConfoodler ---

CConfoodler::~CConfoodler() = default;

int CConfoodler::Confoodle(unsigned char* data, unsigned int length) { return Transform_(data, length); }

// The same call as Confoodle: 0x5A ^ 0x3C is 0x66, and 0x66 ^ 0x3C is 0x5A again.
int CConfoodler::Deconfoodle(unsigned char* data, unsigned int length) { return Transform_(data, length); }

int CConfoodler::Confoodle(char* hexText) { return TransformHex_(hexText); }

int CConfoodler::Deconfoodle(char* hexText) { return TransformHex_(hexText); }
