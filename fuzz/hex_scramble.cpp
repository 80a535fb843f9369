// The hex codec and the keyed scrambler: any text in, and both round trips
// exact (bytes -> hex -> bytes, data scrambled twice with one key).
#include "FuzzInput.h"

#include <Confoodler.h>
#include <HexUtil.h>

#include <cstring>
#include <vector>

// Splits the input into a key and a body, and uses the body first as hex text to read, then as raw
// bytes to write as hex and read back. The scrambler then works on the raw bytes, on the hex made
// from them and on a number. What it accepts must be undone by its inverse, and a refusal must
// leave the buffer as it was.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fz::Input in(data, size);
    const std::string key = in.text();
    const std::string body = in.rest();

    // hex text to bytes, with a room that may be short
    {
        // Cut at the first zero byte, because the reader takes a C string and the size checks
        // below must count the same characters.
        const std::string text(body.c_str());
        // Rounds up for an odd length: "abc" gets room for 2 bytes. The extra element below keeps
        // the pointer usable when the text is empty.
        unsigned int room = static_cast<unsigned int>(text.size() / 2 + (text.size() & 1));
        std::vector<unsigned char> bytes(room + 1);
        unsigned int n = room;
        const int r = CHexUtil::HexStringToBinary(text.c_str(), bytes.data(), &n);
        if (r == 0) {
            if (n * 2 != text.size()) fz::fail("hex read: size is not half the text");
            unsigned int need = 0;
            // A null buffer only asks for the size, which is two digits a byte plus the closing
            // zero, so 3 bytes need 7.
            if (CHexUtil::BinaryToHexString(bytes.data(), n, nullptr, &need) != 0 || need != 2 * n + 1)
                fz::fail("hex write: needed size");
            std::vector<char> back(need);
            if (CHexUtil::BinaryToHexString(bytes.data(), n, back.data(), &need) != 0) fz::fail("hex write failed");
            // The writer gives upper-case digits while the reader also takes lower case, so the
            // text is folded before the comparison.
            std::string upper = text;
            for (char& c : upper)
                if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
            if (upper != back.data()) fz::fail("hex round trip", text);
        }
        // One byte less than the last call reported, to run the short-room case; 0 stays 0 instead
        // of wrapping round.
        unsigned int small = n > 0 ? n - 1 : 0;
        (void)CHexUtil::HexStringToBinary(text.c_str(), bytes.data(), &small);
    }

    // bytes to hex and back
    {
        const auto* raw = reinterpret_cast<const unsigned char*>(body.data());
        const unsigned int count = static_cast<unsigned int>(body.size());
        unsigned int need = 0;
        if (CHexUtil::BinaryToHexString(raw, count, nullptr, &need) != 0) fz::fail("hex size");
        std::vector<char> text(need);
        if (CHexUtil::BinaryToHexString(raw, count, text.data(), &need) != 0) fz::fail("hex write");
        std::vector<unsigned char> back(count + 1);
        unsigned int n = count;
        if (CHexUtil::HexStringToBinary(text.data(), back.data(), &n) != 0 || n != count ||
            (count > 0 && std::memcmp(back.data(), raw, count) != 0))
            fz::fail("bytes round trip");

        // scrambling twice with one key gives the data back
        CConfoodler scrambler(key.c_str());
        // The scrambler works in place, so it gets a copy and raw stays as the reference.
        std::vector<unsigned char> work(raw, raw + count);
        const int first = scrambler.Confoodle(work.data(), count);
        if (first == 0) {
            if (scrambler.Deconfoodle(work.data(), count) != 0) fz::fail("unscramble refused");
            if (count > 0 && std::memcmp(work.data(), raw, count) != 0) fz::fail("scramble round trip");
        } else if (count > 0 && std::memcmp(work.data(), raw, count) != 0) {
            fz::fail("a refused scramble changed the data");
        }

        // the hex form of the transform
        std::string hex(text.data());
        std::string orig = hex;
        if (scrambler.Confoodle(hex.data()) == 0) {
            if (hex.size() != orig.size()) fz::fail("hex scramble changed the length");
            if (scrambler.Deconfoodle(hex.data()) != 0 || hex != orig) fz::fail("hex scramble round trip");
        } else if (hex != orig) {
            fz::fail("a refused hex scramble changed the text");
        }
        // This text need not be hex, so only a refusal has a result that can be checked here.
        std::string any = body;
        const std::string before = any;
        if (scrambler.Confoodle(any.data()) != 0 && any != before) fz::fail("a refused text was changed");

        // a number hidden in 32 bytes and found again
        unsigned int sz = 65;
        char numText[65];
        // The unsigned product wraps, which spreads small counts over the whole int range: 0 gives
        // 0 and 1 gives -1640531535.
        const int number = static_cast<int>(count * 2654435761u);
        if (scrambler.ConfoodleNumber(number, numText, &sz) == 0) {
            unsigned int back32 = 0;
            if (scrambler.DeconfoodleNumber(numText, &back32) != 0 || back32 != static_cast<unsigned>(number))
                fz::fail("number round trip");
        }
        unsigned int found = 0;
        (void)scrambler.DeconfoodleNumber(body.c_str(), &found);
    }
    return 0;
}
