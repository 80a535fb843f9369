/*
 * Decodes Windows-1252 to UTF-8 and measures single UTF-8 sequences. Decoding sends each byte by
 * itself through one iconv descriptor that lives as long as the call, and a byte iconv refuses
 * becomes the code point of the same number. Measuring uses no iconv, only the ranges allowed for
 * each byte.
 */
#include <qvplatform/TextEncoding.h>

#include <cerrno>
#include <iconv.h>

namespace qvp {
namespace {

// There is no four-byte form, so cp must stay below 0x10000; decodeByte passes at most 0xFF. For
// 0x81 the second branch gives 0xC2 0x81.
void appendUtf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

class Converter {
public:
    Converter() : cd_(iconv_open("UTF-8", "WINDOWS-1252")) {}
    ~Converter() {
        if (cd_ != reinterpret_cast<iconv_t>(-1)) iconv_close(cd_);
    }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    // one byte at a time keeps the undefined bytes in place
    void decodeByte(unsigned char b, std::string& out) {
        // Without a descriptor the high bytes keep their own number too: 0xE9 still comes out
        // right, but 0x80 becomes U+0080 and not the euro sign.
        if (b < 0x80 || cd_ == reinterpret_cast<iconv_t>(-1)) {
            appendUtf8(out, b);
            return;
        }
        char in[1] = {static_cast<char>(b)};
        char buf[8];
        char* ip = in;
        size_t il = 1;
        char* op = buf;
        size_t ol = sizeof(buf);
        if (iconv(cd_, &ip, &il, &op, &ol) == static_cast<size_t>(-1)) {
            // Null buffers put the descriptor back in its initial state, so a refused byte cannot
            // affect the next one.
            iconv(cd_, nullptr, nullptr, nullptr, nullptr);
            appendUtf8(out, b);
            return;
        }
        out.append(buf, static_cast<size_t>(op - buf));
    }

private:
    iconv_t cd_;
};

bool continuation(unsigned char c) { return (c & 0xc0) == 0x80; }

}  // namespace

// Needs i < text.size(), since the lead is read unchecked. Returns 1 to 4 for a well-formed
// sequence and leaves illFormed alone; otherwise returns 0 and, unless the pointer is null, stores
// how many bytes to step over.
std::size_t utf8SequenceLength(std::string_view text, std::size_t i, std::size_t* illFormed) {
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
    const unsigned char lead = at(0);
    if (lead < 0x80) return 1;
    // the ranges of the second byte exclude overlong forms, surrogates and
    // values above U+10FFFF
    std::size_t n = 0;
    unsigned char low = 0x80, high = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
        n = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        n = 3;
        if (lead == 0xe0) low = 0xa0;
        if (lead == 0xed) high = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        n = 4;
        if (lead == 0xf0) low = 0x90;
        if (lead == 0xf4) high = 0x8f;
    }
    // the bytes that still fit the sequence the lead begins
    std::size_t k = n == 0 ? 0 : 1;
    if (k < n && i + k < text.size() && at(k) >= low && at(k) <= high) {
        ++k;
        while (k < n && i + k < text.size() && continuation(at(k))) ++k;
    }
    if (n != 0 && k == n) return n;
    // At least 1, so a caller that skips this many bytes moves on. E2 82 41 gives 2, as 41 is no
    // continuation; E0 80 gives 1, as 80 lies below low.
    if (illFormed) *illFormed = k == 0 ? 1 : k;
    return 0;
}

std::string decodeWindows1252(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    Converter conv;
    for (char c : bytes) conv.decodeByte(static_cast<unsigned char>(c), out);
    return out;
}

}  // namespace qvp
