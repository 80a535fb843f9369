/*
 * Takes a recorded request's parsed XML apart into sessions and minutes and gives up at the first
 * part that does not fit. decodeUpload finds the upload element, passes each session's Minutes
 * text to base64Decode, reads the length prefix, hands the rest to gunzip and cuts the inflated
 * text with split. Each step runs only when the one before it succeeded, so a returned package is
 * decoded throughout. The functions share no state; a failure travels back as an empty optional,
 * with its reason in the caller's string.
 */
#include "UploadDecoder.h"

#include <zlib.h>

#include <cstring>

namespace qvtest {

namespace {

// Depth first and in document order, testing e itself before its children. Only the local name
// counts, whatever the namespace. The pointer leads into e's tree and is valid only while that
// tree lives.
const XmlElement* findDeep(const XmlElement& e, const std::string& local) {
    if (e.local == local) return &e;
    for (const auto& c : e.children)
        if (const XmlElement* f = findDeep(c, local)) return f;
    return nullptr;
}

// A missing child and an empty one look the same here. Missing Minutes therefore decode to zero
// bytes and fail the four-byte check in decodeUpload.
std::string childText(const XmlElement& e, const std::string& local) {
    const XmlElement* c = e.child(local);
    return c ? c->text : std::string();
}

// Empty pieces are kept: "a||b" gives three and "" gives one. A session text ending in "?" thus
// has a last, empty minute, which fails the five-field check.
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t p = s.find(sep, start);
        out.push_back(s.substr(start, p == std::string::npos ? std::string::npos : p - start));
        if (p == std::string::npos) return out;
        start = p + 1;
    }
}

bool fail(std::string* why, const std::string& text) {
    if (why) *why = text;
    return false;
}

}  // namespace

std::optional<std::string> base64Decode(const std::string& text) {
    static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Empty text passes and decodes to an empty string.
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += 4) {
        std::uint32_t v = 0;
        int pad = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            const char c = text[i + j];
            if (c == '=') {
                // Padding may stand only in the third and fourth places of the last group.
                if (i + 4 != text.size() || j < 2) return std::nullopt;
                ++pad;
                v <<= 6;
                continue;
            }
            if (pad) return std::nullopt;
            const auto p = kAlphabet.find(c);
            if (p == std::string::npos) return std::nullopt;
            v = (v << 6) | static_cast<std::uint32_t>(p);
        }
        // "QQ==" makes v 0x410000 with pad 2, so only the top byte, "A", is kept.
        out += static_cast<char>((v >> 16) & 0xFF);
        if (pad < 2) out += static_cast<char>((v >> 8) & 0xFF);
        if (pad < 1) out += static_cast<char>(v & 0xFF);
    }
    return out;
}

std::optional<std::string> gunzip(const std::string& bytes) {
    // A gzip stream has at least a 10-byte header and an 8-byte trailer.
    if (bytes.size() < 18 || static_cast<unsigned char>(bytes[0]) != 0x1F ||
        static_cast<unsigned char>(bytes[1]) != 0x8B)
        return std::nullopt;
    z_stream zs;
    std::memset(&zs, 0, sizeof zs);
    // Adding 16 to the window bits accepts the gzip wrapper alone, and zlib then checks the
    // trailer's CRC and length.
    if (inflateInit2(&zs, 16 + 15) != Z_OK) return std::nullopt;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    zs.avail_in = static_cast<uInt>(bytes.size());
    std::string out;
    char buf[16384];
    int rc;
    do {
        zs.next_out = reinterpret_cast<Bytef*>(buf);
        zs.avail_out = sizeof buf;
        rc = inflate(&zs, Z_NO_FLUSH);
        // A stream cut short ends here too: with no input left, inflate reports Z_BUF_ERROR
        // instead of looping.
        if (rc != Z_OK && rc != Z_STREAM_END) {
            inflateEnd(&zs);
            return std::nullopt;
        }
        out.append(buf, sizeof buf - zs.avail_out);
    } while (rc != Z_STREAM_END);
    const bool trailing = zs.avail_in != 0;
    inflateEnd(&zs);
    if (trailing) return std::nullopt;
    return out;
}

std::optional<UploadedPackage> decodeUpload(const RecordedRequest& request, std::string* why) {
    if (!request.xml) {
        fail(why, "the request does not parse: " + request.xmlError);
        return std::nullopt;
    }
    const XmlElement* upload = findDeep(*request.xml, "UploadData");
    if (!upload) {
        fail(why, "no UploadData element");
        return std::nullopt;
    }
    UploadedPackage pkg;
    pkg.securityToken = childText(*upload, "a_SecurityToken");
    const XmlElement* result = upload->child("a_Result");
    if (!result) {
        fail(why, "no a_Result");
        return std::nullopt;
    }
    pkg.startTime = childText(*result, "_x003C_StartTime_x003E_k__BackingField");
    const XmlElement* sessions = result->child("_x003C_Sessions_x003E_k__BackingField");
    // A result without a sessions element is a valid package with no sessions.
    if (!sessions) return pkg;
    for (const XmlElement& s : sessions->children) {
        UploadedSession us;
        us.startTime = childText(s, "StartTime");
        us.endTime = childText(s, "EndTime");
        us.minutesBase64 = childText(s, "Minutes");
        auto raw = base64Decode(us.minutesBase64);
        if (!raw || raw->size() < 4) {
            fail(why, "Minutes is not Base64 of at least four bytes");
            return std::nullopt;
        }
        const auto* b = reinterpret_cast<const unsigned char*>(raw->data());
        // Bytes 05 01 00 00 give 261. The cast keeps a high fourth byte from overflowing int.
        us.declaredLength = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
        // Four zero bytes alone stand for a session without text, which keeps an empty minute
        // list.
        if (raw->size() == 4) {
            if (us.declaredLength != 0) {
                fail(why, "a length without a gzip stream");
                return std::nullopt;
            }
        } else {
            auto text = gunzip(raw->substr(4));
            if (!text) {
                fail(why, "the gzip stream is damaged");
                return std::nullopt;
            }
            if (text->size() != us.declaredLength) {
                fail(why, "the length differs from the inflated text");
                return std::nullopt;
            }
            us.text = *text;
            for (const std::string& m : split(us.text, '?')) {
                auto f = split(m, '|');
                if (f.size() != 5) {
                    fail(why, "a minute without five fields: " + m);
                    return std::nullopt;
                }
                us.minutes.push_back({f[0], f[1], f[2], f[3], f[4]});
            }
        }
        pkg.sessions.push_back(std::move(us));
    }
    return pkg;
}

}  // namespace qvtest
