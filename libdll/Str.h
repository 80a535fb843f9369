// CStr: the runtime's growable byte string.
//
// A CStr always owns a NUL-terminated buffer; every allocation is the needed
// size plus CSTR_EXTRA_SIZE bytes, and the buffer only shrinks through
// Compact. Positions and lengths count bytes.
//
// Operands that point into the string's own buffer (s.Append(s),
// s = s.Buffer() + k, Insert/Replace/Prepend with a piece of s, Format with s
// as an argument) are safe: they are read before the buffer changes.
//
// Null texts, a non-positive n for FindNth/ReverseFindNth, a negative count
// for Remove and a non-positive size for Realloc are programming errors: an
// assertion naming "Str", the line and the condition stops the process.
//
// Allocation failure throws a copy of cstrBadAlloc (std::bad_alloc); the
// string then keeps its previous contents.
//
// Not thread-safe: a CStr belongs to one thread at a time.
#ifndef QVDLL_STR_H
#define QVDLL_STR_H

#include <cstdarg>
#include <cstdint>
#include <new>
#include <type_traits>

class CStr {
public:
    static const int32_t CSTR_EXTRA_SIZE = 16;
    static const int32_t FORMAT_EXTRA_SIZE = 32;
    static const std::bad_alloc cstrBadAlloc;

    // empty text, buffer of 1 + 16 bytes
    CStr();
    // empty text with room for size bytes (0 is taken as 1): size + 16 bytes
    // (any integer type; a negative size is taken as 0)
    template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>) explicit CStr(T size)
        : CStr(SizeTag{}, ClampSize_(size)) {}
    // copies: buffer of the length + 1 + 16 bytes
    CStr(const char* text);  // NOLINT: converting by design
    CStr(const CStr& other);
    ~CStr();

    CStr& operator=(const char* text);
    CStr& operator=(const CStr& other);

    operator const char*() const { return m_pszBuffer; }
    const char* Buffer() const { return m_pszBuffer; }
    char* Buffer() { return m_pszBuffer; }
    uint64_t BufferSize() const { return m_dwBufferSize; }
    uint64_t Length() const { return m_dwLength; }
    bool IsEmpty() const { return m_dwLength == 0; }

    // no bounds test on the index
    char operator[](int index) const { return m_pszBuffer[index]; }
    char& operator[](int index) { return m_pszBuffer[index]; }

    // decimal integer as atoi reads it (saturating at the int range)
    [[nodiscard]] int GetInt() const;

    // Searches scan left to right for non-overlapping occurrences; results are
    // positions from 0, or -1 when absent.
    [[nodiscard]] int64_t Find(const char* text) const;
    [[nodiscard]] int64_t FindNth(int nth, const char* text) const;
    // last occurrence of the left-to-right scan; -1 for the empty text
    [[nodiscard]] int64_t ReverseFind(const char* text) const;
    [[nodiscard]] int64_t ReverseFindNth(int nth, const char* text) const;
    // number of occurrences (0 for the empty text or a start beyond the length)
    [[nodiscard]] int FindCount(const char* text) const;
    [[nodiscard]] int FindCount(uint64_t start, const char* text) const;

    [[nodiscard]] int Compare(const char* text) const;
    [[nodiscard]] int CompareNoCase(const char* text) const;
    bool operator==(const char* text) const { return Compare(text) == 0; }
    bool operator!=(const char* text) const { return Compare(text) != 0; }

    CStr& Empty();
    CStr& Trunc(uint64_t pos);
    CStr& Upper();
    CStr& Lower();
    CStr& TrimLeft();
    CStr& TrimRight();
    CStr& Trim();
    CStr& Fill(char c);
    CStr& Replace(const char* oldText, const char* newText);
    CStr& Replace(uint64_t start, const char* oldText, const char* newText);
    CStr& Remove(uint64_t pos, int count);
    CStr& Append(const char* text);
    CStr& operator<<(const char* text) { return Append(text); }
    CStr& Prepend(const char* text);
    CStr& Insert(uint64_t pos, const char* text);
    // shrinks the buffer to exactly length + 1 bytes
    void Compact();
    // replaces the contents with the formatted text; an error of the
    // formatter leaves an empty text
    CStr& Format(const char* format, ...) __attribute__((format(printf, 2, 3)));
    CStr& FormatV(const char* format, va_list args) __attribute__((format(printf, 2, 0)));

    [[nodiscard]] CStr Left(uint64_t n) const;
    [[nodiscard]] CStr Right(uint64_t n) const;
    [[nodiscard]] CStr Mid(uint64_t pos, uint64_t n) const;

    // drops the contents and allocates exactly size bytes (an empty text) for
    // the caller to fill; the length stays 0
    char* Realloc(int size);

private:
    struct SizeTag {};
    template <typename T>
    static constexpr uint64_t ClampSize_(T v) {
        if constexpr (std::is_signed_v<T>) {
            if (v < 0) return 0;
        }
        return static_cast<uint64_t>(v);
    }
    CStr(SizeTag, uint64_t size);
    CStr(const char* text, uint64_t length);  // copy of length bytes

    void Alloc_(uint64_t size);
    void Free_();
    static uint64_t PaddedSize_(uint64_t n);
    void Init_(uint64_t n);
    void UpdateBufferSize_(uint64_t n);
    void StrCopy_(const char* source, uint64_t n);
    bool Owns_(const char* p) const;
    int64_t FindFrom_(uint64_t start, const char* text, uint64_t textLength) const;

    char* m_pszBuffer;
    uint64_t m_dwBufferSize;
    uint64_t m_dwLength;
};

#endif
