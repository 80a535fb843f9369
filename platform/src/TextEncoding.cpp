#include <qvplatform/TextEncoding.h>

#include <cerrno>
#include <iconv.h>

namespace qvp {
namespace {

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
            iconv(cd_, nullptr, nullptr, nullptr, nullptr);
            appendUtf8(out, b);
            return;
        }
        out.append(buf, static_cast<size_t>(op - buf));
    }

private:
    iconv_t cd_;
};

}  // namespace

std::string decodeWindows1252(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    Converter conv;
    for (char c : bytes) conv.decodeByte(static_cast<unsigned char>(c), out);
    return out;
}

}  // namespace qvp
