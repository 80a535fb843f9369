/*
 * Implements a byte string that keeps its text in one malloc block, together with the block's size
 * and the text's length. Constructors set the block up through Init_, and assignments, Replace and
 * FormatV make room with UpdateBufferSize_, which may drop the old text, so whatever they still
 * need from it is copied beforehand. Insert does the work of Append and Prepend, and the searches
 * all go through FindFrom_, which is bounded by the length. Edits must leave a terminator at the
 * position given by the length.
 */
#include "Str.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

[[noreturn]] void AssertFailed(int line, const char* condition) {
    std::fprintf(stderr, "Str:%d: assertion failed: %s\n", line, condition);
    std::fflush(stderr);
    std::abort();
}

// A macro, so that __LINE__ is the line of the failed check. The text is given apart from the
// condition and may be worded differently.
#define CSTR_ASSERT(cond, text) ((cond) ? static_cast<void>(0) : AssertFailed(__LINE__, text))

// The range from tab to carriage return covers the bytes 9 to 13. The test does not depend on the
// locale.
bool IsSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

struct FreeDeleter {
    void operator()(char* p) const { std::free(p); }
};
using Block = std::unique_ptr<char, FreeDeleter>;

// a fresh block of size bytes, or a copy of CStr::cstrBadAlloc thrown
char* Allocate(uint64_t size) {
    // Where size_t is narrower than 64 bits, a size that does not fit fails here instead of being
    // cut to a smaller block.
    void* p = size <= SIZE_MAX ? std::malloc(static_cast<size_t>(size)) : nullptr;
    if (!p) throw CStr::cstrBadAlloc;
    return static_cast<char*>(p);
}

}  // namespace

static_assert(CStr::CSTR_EXTRA_SIZE >= 0, "CSTR_EXTRA_SIZE must not be negative");

const std::bad_alloc CStr::cstrBadAlloc;

// --- buffer management ---

void CStr::Alloc_(uint64_t size) {
    CSTR_ASSERT(size > 0, "dwSize > 0");
    // The old pointer is overwritten without being freed, so the caller must not hold a block at
    // this point; Init_ clears the field first.
    m_pszBuffer = Allocate(size);
    m_dwBufferSize = size;
}

// Leaves a null buffer, which the other methods do not expect; only the destructor uses it.
void CStr::Free_() {
    std::free(m_pszBuffer);
    m_pszBuffer = nullptr;
    m_dwBufferSize = 0;
    m_dwLength = 0;
}

uint64_t CStr::PaddedSize_(uint64_t n) {
    // Without this test a size near the 64-bit limit would wrap round to a tiny block.
    if (n > UINT64_MAX - CSTR_EXTRA_SIZE) throw cstrBadAlloc;
    return n + CSTR_EXTRA_SIZE;
}

// For constructors, whose fields hold no values yet. n includes the terminator: "hello" asks for 6
// bytes and gets a block of 22.
void CStr::Init_(uint64_t n) {
    CSTR_ASSERT(n > 0, "nSize > 0");
    m_pszBuffer = nullptr;
    m_dwBufferSize = 0;
    m_dwLength = 0;
    Alloc_(PaddedSize_(n));
    m_pszBuffer[0] = '\0';
}

// Makes room for n bytes, dropping the contents when it must grow. The new
// block is had before the old one goes, so a failure keeps the string whole.
void CStr::UpdateBufferSize_(uint64_t n) {
    // When the block is large enough, text and length stay as they are, and the caller overwrites
    // them.
    if (m_dwBufferSize >= n) return;
    uint64_t size = PaddedSize_(n);
    char* fresh = Allocate(size);
    std::free(m_pszBuffer);
    m_pszBuffer = fresh;
    m_dwBufferSize = size;
    m_dwLength = 0;
    m_pszBuffer[0] = '\0';
}

// Needs room for n + 1 bytes and a source that does not overlap the buffer, since memcpy does not
// allow overlap.
void CStr::StrCopy_(const char* source, uint64_t n) {
    std::memcpy(m_pszBuffer, source, n);
    m_pszBuffer[n] = '\0';
    m_dwLength = n;
}

bool CStr::Owns_(const char* p) const {
    // Compared as integers, because ordering pointers into unrelated blocks has no defined result.
    // The range covers the whole block, including spare bytes after the terminator.
    auto a = reinterpret_cast<uintptr_t>(p);
    auto b = reinterpret_cast<uintptr_t>(m_pszBuffer);
    return a >= b && a < b + m_dwBufferSize;
}

// --- construction and assignment ---

CStr::CStr() { Init_(1); }

CStr::CStr(SizeTag, uint64_t size) { Init_(size == 0 ? 1 : size); }

CStr::CStr(const char* text) {
    CSTR_ASSERT(text, "pszStr");
    uint64_t n = std::strlen(text);
    Init_(n + 1);
    StrCopy_(text, n);
}

CStr::CStr(const char* text, uint64_t length) {
    Init_(length + 1);
    StrCopy_(text, length);
}

CStr::CStr(const CStr& other) {
    Init_(other.m_dwLength + 1);
    StrCopy_(other.m_pszBuffer, other.m_dwLength);
}

CStr::~CStr() {
    if (m_pszBuffer) Free_();
}

CStr& CStr::operator=(const char* text) {
    CSTR_ASSERT(text, "pszStr");
    if (text == m_pszBuffer) return *this;
    uint64_t n = std::strlen(text);
    if (Owns_(text)) {
        // a piece of our own text: it already fits where it is
        std::memmove(m_pszBuffer, text, n + 1);
        // Assigning Buffer() + 2 of "abcdef" moves "cdef" with its terminator, five bytes, to the
        // front and sets the length to 4.
        m_dwLength = n;
        return *this;
    }
    UpdateBufferSize_(n + 1);
    StrCopy_(text, n);
    return *this;
}

CStr& CStr::operator=(const CStr& other) {
    if (&other == this) return *this;
    UpdateBufferSize_(other.m_dwLength + 1);
    StrCopy_(other.m_pszBuffer, other.m_dwLength);
    return *this;
}

// --- access ---

int CStr::GetInt() const {
    // Text without a leading number gives 0. A long can be wider than an int, so "99999999999" has
    // to be clamped to INT_MAX below.
    long v = std::strtol(m_pszBuffer, nullptr, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

// --- search ---

int64_t CStr::FindFrom_(uint64_t start, const char* text, uint64_t textLength) const {
    // A start equal to the length is allowed and searches an empty rest; beyond it, the
    // subtraction below would wrap.
    if (start > m_dwLength) return -1;
    const void* hit = memmem(m_pszBuffer + start, m_dwLength - start, text, textLength);
    return hit ? static_cast<const char*>(hit) - m_pszBuffer : -1;
}

int64_t CStr::Find(const char* text) const {
    CSTR_ASSERT(text, "pszStr");
    return FindFrom_(0, text, std::strlen(text));
}

int64_t CStr::FindNth(int nth, const char* text) const {
    CSTR_ASSERT(nth > 0 && text, "nth > 0 && pszStr");
    uint64_t n = std::strlen(text);
    if (n == 0) return 0;  // every occurrence of the empty text is at 0
    int64_t pos = -1;
    uint64_t start = 0;
    for (int i = 0; i < nth; ++i) {
        pos = FindFrom_(start, text, n);
        if (pos < 0) return -1;
        // Continues after the whole match, so in "aaaa" the second "aa" is at 2, not at 1, and a
        // third does not exist.
        start = static_cast<uint64_t>(pos) + n;
    }
    return pos;
}

int64_t CStr::ReverseFind(const char* text) const {
    CSTR_ASSERT(text, "pszStr");
    uint64_t n = std::strlen(text);
    // The scan advances by n, so an empty text would never move it forward.
    if (n == 0) return -1;
    int64_t last = -1;
    // The last match of the forward scan can differ from the rightmost one: "aa" in "aaa" is found
    // at 0, not at 1.
    for (int64_t pos = FindFrom_(0, text, n); pos >= 0; pos = FindFrom_(static_cast<uint64_t>(pos) + n, text, n))
        last = pos;
    return last;
}

int CStr::FindCount(const char* text) const { return FindCount(0, text); }

int CStr::FindCount(uint64_t start, const char* text) const {
    CSTR_ASSERT(text, "pszStr");
    uint64_t n = std::strlen(text);
    if (n == 0 || start > m_dwLength) return 0;
    int count = 0;
    for (int64_t pos = FindFrom_(start, text, n); pos >= 0 && count < INT_MAX;
         pos = FindFrom_(static_cast<uint64_t>(pos) + n, text, n))
        ++count;
    return count;
}

int64_t CStr::ReverseFindNth(int nth, const char* text) const {
    CSTR_ASSERT(nth > 0 && text, "nth > 0 && pszStr");
    int count = FindCount(text);
    if (count < nth) return -1;
    // Counts from the end by converting to a forward number: with 3 occurrences, nth 1 becomes
    // FindNth(3) and nth 3 becomes FindNth(1). The empty text has count 0 and has already given
    // -1.
    return FindNth(count - nth + 1, text);
}

// --- comparison ---

int CStr::Compare(const char* text) const {
    CSTR_ASSERT(text, "pszStr");
    return std::strcmp(m_pszBuffer, text);
}

int CStr::CompareNoCase(const char* text) const {
    CSTR_ASSERT(text, "pszStr");
    const char* a = m_pszBuffer;
    for (;; ++a, ++text) {
        // Compared as unsigned bytes, so bytes above 127 sort after ASCII; "abC" against "ABD"
        // gives 'c' - 'd', which is -1.
        auto ca = static_cast<unsigned char>(AsciiLower(*a));
        auto cb = static_cast<unsigned char>(AsciiLower(*text));
        if (ca != cb || ca == 0) return static_cast<int>(ca) - static_cast<int>(cb);
    }
}

// --- editing ---

CStr& CStr::Empty() {
    m_pszBuffer[0] = '\0';
    m_dwLength = 0;
    return *this;
}

CStr& CStr::Trunc(uint64_t pos) {
    // A position at or beyond the length changes nothing, so Trunc never lengthens the text.
    if (pos < m_dwLength) {
        m_pszBuffer[pos] = '\0';
        m_dwLength = pos;
    }
    return *this;
}

CStr& CStr::Upper() {
    for (uint64_t i = 0; i < m_dwLength; ++i) m_pszBuffer[i] = AsciiUpper(m_pszBuffer[i]);
    return *this;
}

CStr& CStr::Lower() {
    for (uint64_t i = 0; i < m_dwLength; ++i) m_pszBuffer[i] = AsciiLower(m_pszBuffer[i]);
    return *this;
}

CStr& CStr::TrimLeft() {
    uint64_t n = 0;
    while (n < m_dwLength && IsSpace(static_cast<unsigned char>(m_pszBuffer[n]))) ++n;
    if (n > 0) {
        // The extra byte carries the terminator along: for "  ab" three bytes move and the length
        // drops from 4 to 2.
        std::memmove(m_pszBuffer, m_pszBuffer + n, m_dwLength - n + 1);
        m_dwLength -= n;
    }
    return *this;
}

CStr& CStr::TrimRight() {
    uint64_t end = m_dwLength;
    while (end > 0 && IsSpace(static_cast<unsigned char>(m_pszBuffer[end - 1]))) --end;
    if (end < m_dwLength) {
        m_pszBuffer[end] = '\0';
        m_dwLength = end;
    }
    return *this;
}

CStr& CStr::Trim() { return TrimLeft().TrimRight(); }

CStr& CStr::Fill(char c) {
    std::memset(m_pszBuffer, c, m_dwLength);
    return *this;
}

CStr& CStr::Replace(const char* oldText, const char* newText) { return Replace(0, oldText, newText); }

CStr& CStr::Replace(uint64_t start, const char* oldText, const char* newText) {
    CSTR_ASSERT(oldText && newText, "pszOld && pszNew");
    uint64_t oldLength = std::strlen(oldText);
    if (start >= m_dwLength || oldLength == 0) return *this;
    // Texts inside our own buffer would be overwritten while they are still needed. The copies lie
    // outside it, so the second call does not take this branch again.
    if (Owns_(oldText) || Owns_(newText)) {
        CStr oldCopy(oldText, oldLength);
        CStr newCopy(newText);
        return Replace(start, oldCopy.m_pszBuffer, newCopy.m_pszBuffer);
    }
    int count = FindCount(start, oldText);
    if (count == 0) return *this;
    uint64_t newLength = std::strlen(newText);
    uint64_t k = static_cast<uint64_t>(count);
    // Subtracting first cannot go below zero, because the counted matches do not overlap.
    // Replacing "-" by "--" in "a-b-c" gives 5 - 2 + 4 = 7.
    uint64_t length = m_dwLength - k * oldLength + k * newLength;

    // The result is written over the buffer from the front, and growing drops its contents, so the
    // old text is read from this copy.
    CStr aside(*this);
    UpdateBufferSize_(length + 1);
    const char* src = aside.m_pszBuffer;
    char* dst = m_pszBuffer;
    std::memcpy(dst, src, start);
    dst += start;
    uint64_t from = start;
    for (int64_t pos = aside.FindFrom_(start, oldText, oldLength); pos >= 0;
         pos = aside.FindFrom_(from, oldText, oldLength)) {
        uint64_t p = static_cast<uint64_t>(pos);
        // Copies the untouched stretch between two matches. In "a-b-c" the first match is at 1:
        // "a" is copied, the new text follows, and from becomes 2.
        std::memcpy(dst, src + from, p - from);
        dst += p - from;
        std::memcpy(dst, newText, newLength);
        dst += newLength;
        from = p + oldLength;
    }
    std::memcpy(dst, src + from, aside.m_dwLength - from);
    m_pszBuffer[length] = '\0';
    m_dwLength = length;
    return *this;
}

CStr& CStr::Remove(uint64_t pos, int count) {
    CSTR_ASSERT(count >= 0, "pos >= 0 && len >= 0");
    if (pos > m_dwLength || count == 0) return *this;
    uint64_t n = static_cast<uint64_t>(count);
    // Limits the count to what is left: Remove(3, 10) on "hello" takes 2 bytes and leaves "hel".
    if (n > m_dwLength - pos) n = m_dwLength - pos;
    std::memmove(m_pszBuffer + pos, m_pszBuffer + pos + n, m_dwLength - pos - n + 1);
    m_dwLength -= n;
    return *this;
}

CStr& CStr::Insert(uint64_t pos, const char* text) {
    CSTR_ASSERT(text, "pszStr");
    if (pos > m_dwLength) return *this;
    // The shift below would move the text away under the pointer, so a piece of our own buffer is
    // copied first.
    if (Owns_(text)) {
        CStr copy(text);
        return Insert(pos, copy.m_pszBuffer);
    }
    uint64_t n = std::strlen(text);
    if (n == 0) return *this;
    uint64_t length = m_dwLength + n;
    if (m_dwBufferSize >= length + 1) {
        // Opens the gap before filling it, terminator included. Inserting "bc" at 1 into "ad"
        // first moves "d" and its terminator to position 3.
        std::memmove(m_pszBuffer + pos + n, m_pszBuffer + pos, m_dwLength - pos + 1);
        std::memcpy(m_pszBuffer + pos, text, n);
        m_dwLength = length;
        return *this;
    }
    // grow: compose into the new block, then let the old one go
    uint64_t size = PaddedSize_(length + 1);
    // Allocated before any field changes, so a failure leaves the string as it was.
    char* fresh = Allocate(size);
    std::memcpy(fresh, m_pszBuffer, pos);
    std::memcpy(fresh + pos, text, n);
    std::memcpy(fresh + pos + n, m_pszBuffer + pos, m_dwLength - pos);
    fresh[length] = '\0';
    std::free(m_pszBuffer);
    m_pszBuffer = fresh;
    m_dwBufferSize = size;
    m_dwLength = length;
    return *this;
}

CStr& CStr::Append(const char* text) {
    CSTR_ASSERT(text, "pszStr");
    return Insert(m_dwLength, text);
}

CStr& CStr::Prepend(const char* text) {
    CSTR_ASSERT(text, "pszStr");
    return Insert(0, text);
}

void CStr::Compact() {
    if (m_dwLength + 1 >= m_dwBufferSize) return;
    // Taken without the usual extra bytes, so the next insertion of a non-empty text has to
    // allocate again.
    char* fresh = Allocate(m_dwLength + 1);
    std::memcpy(fresh, m_pszBuffer, m_dwLength + 1);
    std::free(m_pszBuffer);
    m_pszBuffer = fresh;
    m_dwBufferSize = m_dwLength + 1;
}

CStr& CStr::Format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    FormatV(format, args);
    va_end(args);
    return *this;
}

// Formats into a separate block first, so an argument that is our own text is
// read before the buffer changes.
CStr& CStr::FormatV(const char* format, va_list args) {
    CSTR_ASSERT(format, "pszFormat");
    // A first guess at the size; a result that does not fit is formatted again below with twice
    // the room.
    uint64_t n = m_dwLength + 1 + std::strlen(format) + FORMAT_EXTRA_SIZE;
    for (;;) {
        Block work(Allocate(n));
        va_list attempt;
        // vsnprintf uses up the list it is given, so each attempt needs its own copy.
        va_copy(attempt, args);
        int written = std::vsnprintf(work.get(), static_cast<size_t>(n), format, attempt);
        va_end(attempt);
        if (written < 0) return Empty();
        // The count leaves out the terminator, so a result equal to n was cut short and must be
        // tried again. A text of 100 bytes with n at 40 goes through 80 to 160.
        if (static_cast<uint64_t>(written) < n) {
            UpdateBufferSize_(n + 1);
            StrCopy_(work.get(), static_cast<uint64_t>(written));
            return *this;
        }
        n *= 2;
    }
}

// --- substrings ---

CStr CStr::Left(uint64_t n) const { return CStr(m_pszBuffer, n < m_dwLength ? n : m_dwLength); }

CStr CStr::Right(uint64_t n) const {
    uint64_t m = n < m_dwLength ? n : m_dwLength;
    // Right(3) of "hello" starts at 5 - 3 = 2 and gives "llo".
    return CStr(m_pszBuffer + (m_dwLength - m), m);
}

CStr CStr::Mid(uint64_t pos, uint64_t n) const {
    if (pos >= m_dwLength) return CStr();
    uint64_t rest = m_dwLength - pos;
    // Comparing n with the rest avoids adding it to pos, so a huge n simply means up to the end.
    return CStr(m_pszBuffer + pos, n < rest ? n : rest);
}

// --- low level ---

char* CStr::Realloc(int size) {
    CSTR_ASSERT(size >= 0, "nSize >= 0");
    CSTR_ASSERT(size > 0, "dwSize > 0");
    // A new block is taken even when the old one is large enough, so pointers had from Buffer()
    // before the call are no longer valid.
    char* fresh = Allocate(static_cast<uint64_t>(size));
    std::free(m_pszBuffer);
    m_pszBuffer = fresh;
    m_dwBufferSize = static_cast<uint64_t>(size);
    m_dwLength = 0;
    m_pszBuffer[0] = '\0';
    return m_pszBuffer;
}
