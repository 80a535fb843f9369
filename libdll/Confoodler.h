// CConfoodler: the keyed scrambler.
//
// An XOR of the data with three short masks made from digits of a hex key
// text (the session key); a selector made from further key digits picks the
// mask for each stretch of data. Scrambling and unscrambling are the same
// operation. The constants live in BuildConstants.h.
//
// The key copy is wiped with zeros before it is released. Not thread-safe:
// each user makes its own object. ConfoodleNumber reseeds the process-wide
// pseudo-random generator.
#ifndef QVDLL_CONFOODLER_H
#define QVDLL_CONFOODLER_H

#include <cstdint>

#include "BuildConstants.h"

class CConfoodlerBase {
public:
    CConfoodlerBase() = default;
    virtual ~CConfoodlerBase();
    CConfoodlerBase(const CConfoodlerBase&) = delete;
    CConfoodlerBase& operator=(const CConfoodlerBase&) = delete;

    // Drops any previous key and stores a copy of this one; null (or a key
    // too long to size) leaves the object without a key.
    virtual void SetKey(const char* key);

    // The byte transform, in place:
    //  0  success (a length of 0 changes nothing)
    // -1  no key, a key shorter than qvbuild::kConfoodleMinKeyLength, or null
    //     data with a length; the data is untouched
    // -2  a mask cannot be made
    [[nodiscard]] virtual int Confoodle(unsigned char* data, unsigned int length) = 0;
    [[nodiscard]] virtual int Deconfoodle(unsigned char* data, unsigned int length) = 0;

    // The transform of the bytes a hex text stands for, written back into the
    // text as upper-case hex of the same length:
    //  0; -1 null text; -2 odd length or empty; -3, -8 exhausted memory;
    // -4 a character that is not a hex digit; -5 the byte transform failed.
    // The text is untouched on failure.
    [[nodiscard]] virtual int Confoodle(char* hexText) = 0;
    [[nodiscard]] virtual int Deconfoodle(char* hexText) = 0;

    // Hides a number in 32 random bytes (bit i of the number in bit i % 8 of
    // byte i), scrambles them and writes 64 upper-case hex digits and a NUL;
    // *size becomes 65. With text null only *size is set (-2 when size is
    // null too); -2 for a text without size; -3 when *size is below 65;
    // otherwise the result of the transform or of the hex writing.
    [[nodiscard]] virtual int ConfoodleNumber(int number, char* text, unsigned int* size);
    // The reverse, from exactly 64 hex digits: -1 odd length (or a null
    // argument), -2 any other length than 64, -3 a bad digit, or the
    // transform's result; 0 with the number stored.
    [[nodiscard]] virtual int DeconfoodleNumber(const char* text, unsigned int* number);

    // 0-9, A-F, a-f as 0 to 15; anything else -1
    static int CharToVal(char c);
    // fill length mask bytes from the key; 0, or -1 without a usable key
    int GetMask0(unsigned char* mask, unsigned int length) const;
    int GetMask1(unsigned char* mask, unsigned int length) const;
    int GetMask2(unsigned char* mask, unsigned int length) const;
    // wipes and releases the key
    void DeleteKey();

    // The selector, in unsigned arithmetic (the same values as a signed
    // 32-bit product that wraps).
    static constexpr uint32_t SelectorNext(uint32_t s) { return s * qvbuild::kConfoodleSelectorFactor; }
    // the mask of a selector value: 0, 1 or 2, or -1 or -2 (no bytes)
    static constexpr int SelectorMask(uint32_t s) { return static_cast<int32_t>(s) % 3; }

protected:
    bool HasUsableKey_() const;
    uint32_t SelectorStart_() const;
    int Transform_(unsigned char* data, unsigned int length) const;
    int TransformHex_(char* hexText) const;

    char* m_pszKey = nullptr;
    int32_t m_nKeySize = 0;  // bytes of the key copy with its NUL
};

class CConfoodler : public CConfoodlerBase {
public:
    explicit CConfoodler(const char* key) { SetKey(key); }
    CConfoodler() = default;
    ~CConfoodler() override;

    [[nodiscard]] int Confoodle(unsigned char* data, unsigned int length) override;
    [[nodiscard]] int Deconfoodle(unsigned char* data, unsigned int length) override;
    [[nodiscard]] int Confoodle(char* hexText) override;
    [[nodiscard]] int Deconfoodle(char* hexText) override;
};

#endif
