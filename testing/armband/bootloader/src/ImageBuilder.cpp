/*
 * Builds images for tests: a 16-byte header followed by a body in one of two forms,
 * length-prefixed address records or 64-byte blocks sprinkled with protocol words. The filler
 * comes from a seeded generator, so the same arguments give the same image. Further functions read
 * records back into a memory map, scramble an image, or print one as C source.
 */
#include <qvboot/ImageBuilder.h>

#include "Confoodler.h"

#include <cstdio>
#include <stdexcept>

namespace qvboot {

namespace {

// Advances the caller's state modulo 2^32 and returns it without its lowest eight bits, which vary
// least in such a generator.
std::uint32_t next(std::uint32_t& state) {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
}

// Overwrites in place and clips at the end of the buffer, so the size of out never changes.
void put(Bytes& out, std::size_t at, const std::string& text) {
    for (std::size_t i = 0; i < text.size() && at + i < out.size(); ++i) {
        out[at + i] = static_cast<std::uint8_t>(text[i]);
    }
}

}  // namespace

Bytes imageHeader(const std::string& version) {
    // Thirteen characters fill bytes 2 to 14, so byte 15 stays zero even after the longest text.
    if (version.size() > 13) {
        throw std::invalid_argument("version text too long");
    }
    Bytes h(16, 0);
    h[0] = 'K';
    h[1] = 'R';
    for (std::size_t i = 0; i < version.size(); ++i) {
        h[2 + i] = static_cast<std::uint8_t>(version[i]);
    }
    return h;
}

Bytes makeImage(const std::string& version, const Bytes& body) {
    Bytes image = imageHeader(version);
    image.insert(image.end(), body.begin(), body.end());
    return image;
}

Bytes randomBytes(std::size_t n, std::uint32_t seed) {
    Bytes out(n);
    std::uint32_t state = seed;
    for (auto& b : out) {
        b = static_cast<std::uint8_t>(next(state));
    }
    return out;
}

Bytes tokenBody(std::size_t blocks, std::uint32_t seed) {
    Bytes body = randomBytes(blocks * 64, seed);
    const char* texts[] = {"OK", "ok", "END", "START", "JMPAU", "\x0A", "\x13", "\x03", "\r\n"};
    for (std::size_t b = 0; b < blocks; ++b) {
        // The offsets keep the texts apart: the first ends by byte 15, the second starts at 30,
        // "OK" takes 61 and 62. Block 1 thus holds "END" at 0, "ok" at 8 and "JMPAU" at 30.
        std::size_t base = b * 64;
        // every block carries some of them; some blocks begin with one
        put(body, base + 7 + (b % 5), texts[b % 9]);
        put(body, base + 30, texts[(b + 3) % 9]);
        put(body, base + 61, "OK");
        if (b % 4 == 1) {
            put(body, base, "END");
        } else if (b % 4 == 2) {
            put(body, base, "START");
        }
    }
    return body;
}

Bytes srecRecord(std::uint16_t address, const Bytes& data) {
    // The count covers address, data and checksum but not itself, which leaves room for at most
    // 252 data bytes.
    const std::size_t n = 2 + data.size() + 1;
    if (n > 255) {
        throw std::invalid_argument("record too long");
    }
    Bytes r;
    r.push_back(static_cast<std::uint8_t>(n));
    r.push_back(static_cast<std::uint8_t>(address >> 8));
    r.push_back(static_cast<std::uint8_t>(address));
    r.insert(r.end(), data.begin(), data.end());
    unsigned sum = 0;
    for (auto b : r) {
        sum += b;
    }
    // One's complement of the sum's low byte: address 0x1000 with the data byte 0x01 gives 04 10
    // 00 01, sum 0x15, checksum 0xEA.
    r.push_back(static_cast<std::uint8_t>(~sum));
    return r;
}

Bytes srecBody(std::uint16_t start, const Bytes& data, std::size_t perLine) {
    Bytes body;
    // perLine must be above zero, as the loop advances by it, and at most 252 for full lines. The
    // last record takes the remainder: 200 bytes at 16 per line make twelve full records and one
    // of 8.
    for (std::size_t at = 0; at < data.size(); at += perLine) {
        std::size_t k = std::min(perLine, data.size() - at);
        Bytes chunk(data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + k));
        Bytes r = srecRecord(static_cast<std::uint16_t>(start + at), chunk);
        body.insert(body.end(), r.begin(), r.end());
    }
    body.push_back(0);
    return body;
}

std::map<std::uint32_t, std::uint8_t> srecMemory(const Bytes& body) {
    std::map<std::uint32_t, std::uint8_t> memory;
    std::size_t at = 0;
    while (at < body.size()) {
        std::size_t n = body[at];
        // A zero count is the end mark that srecBody appends; a record running past the end also
        // stops the reading.
        if (n == 0 || at + 1 + n > body.size()) {
            break;
        }
        if (n >= 3) {
            std::uint32_t address = (std::uint32_t(body[at + 1]) << 8) | body[at + 2];
            for (std::size_t i = 0; i + 3 < n; ++i) {
                memory[address + i] = body[at + 3 + i];
            }
        }
        at += 1 + n;
    }
    return memory;
}

Bytes scramble(const Bytes& image, const std::string& key) {
    Bytes out = image;
    CConfoodler scrambler(key.c_str());
    // Works in place on the copy, so the caller's image stays as it was.
    if (scrambler.Confoodle(out.data(), static_cast<unsigned int>(out.size())) != 0) {
        throw std::runtime_error("the scrambler refused the key");
    }
    return out;
}

std::string defaultImageSource(const Bytes& image) {
    std::string s =
        "// Generated: the built-in image of a test build.\n"
        "__attribute__((section(\"DEFAULT_IMAGE\"), used, aligned(1)))\n"
        "static const unsigned char kDefaultImage[] = {";
    char buf[8];
    for (std::size_t i = 0; i < image.size(); ++i) {
        if (i % 16 == 0) {
            s += "\n   ";
        }
        std::snprintf(buf, sizeof buf, " 0x%02X,", image[i]);
        s += buf;
    }
    s += "\n};\n";
    return s;
}

}  // namespace qvboot
