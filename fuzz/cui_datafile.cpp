// The armband data file's renderings (listing, CSV, session dump) and its
// tagged hex dump, each at several output capacities. Property: a rendering
// that fits is the same text at every capacity, and one that does not fit
// writes nothing past the capacity (the buffers are exactly that long).
#include "FuzzInput.h"

#include <datafile.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

// Turns one input into a mode, a serial number and the bytes of a data file. The entry point
// renders the file once with ample room, then at a row of smaller capacities, and holds each text
// that fits against the first. All of these go through render, which takes the serial from this
// shared variable, so it must be set before the first call. The same bytes then feed the hex dump
// and, when there are enough of them, the checks and printers of the configuration tables.
std::int32_t serial = 0;

// Resets and sets the serial again on each call, so that no rendering starts from what the last
// one left. A refusal returns an empty string, so callers must look at *result to tell it from an
// empty text.
std::string render(const std::vector<std::uint8_t>& file, int mode, std::size_t capacity, int* result) {
    cui::render_reset();
    cui::render_set_serial(serial);
    std::unique_ptr<char[]> out(new char[capacity == 0 ? 1 : capacity]);
    *result = cui::cuiTextDump(file.data(), file.size(), out.get(), capacity, mode);
    if (*result < 0) return {};
    // The result does not count the closing zero, so capacity - 1 is the largest allowed. Testing
    // this first also keeps the read of out[*result] below inside the buffer.
    if (static_cast<std::size_t>(*result) >= capacity) fz::fail("a rendering filled its whole capacity");
    const std::size_t length = std::strlen(out.get());
    if (out[*result] != '\0' || length != static_cast<std::size_t>(*result))
        fz::fail("a rendering's length is not its text's",
                 "mode " + std::to_string(mode) + " capacity " + std::to_string(capacity) + " result " +
                     std::to_string(*result) + " text length " + std::to_string(length) + "\n" +
                     std::string(out.get(), static_cast<std::size_t>(*result)));
    return std::string(out.get(), static_cast<std::size_t>(*result));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 65536) return -1;
    fz::Input in(data, size);
    const std::uint8_t how = in.byte();
    const int mode = how % 3;
    serial = static_cast<std::int32_t>(in.u32());
    const std::vector<std::uint8_t> file(in.data(), in.data() + in.left());

    int full = 0;
    // 64 characters for each file byte plus 65536, so 10 bytes get 66176. If even this is refused,
    // full stays negative and the comparisons below are skipped.
    const std::size_t large = 64 * file.size() + (1u << 16);
    const std::string text = render(file, mode, large, &full);
    // The last three sit around the exact fit: text.size() lacks room for the closing zero, and
    // one more is just enough. An empty text makes the first of them 0, which the loop skips.
    const std::size_t capacities[] = {1, 2, 16, 100, 1024, text.size(), text.size() + 1, text.size() + 2};
    for (std::size_t capacity : capacities) {
        if (capacity == 0) continue;
        int r = 0;
        const std::string part = render(file, mode, capacity, &r);
        if (r >= 0 && full >= 0 && part != text) fz::fail("a rendering differs with the capacity");
        if (full >= 0 && capacity > text.size() && r < 0) fz::fail("a rendering that fits was refused");
    }

    // the tagged hex dump
    const std::size_t need = 2 * file.size() + 41;
    for (std::size_t capacity : {need, need - 1, std::size_t{8}}) {
        std::unique_ptr<char[]> out(new char[capacity]);
        std::size_t pos = 0;
        const int r = cui::hex_dump(how, file.data(), file.size(), out.get(), &pos, capacity, "SECURE");
        // pos starts at 0 for each dump, so on success it must equal the returned length.
        if (r >= 0 && (pos != static_cast<std::size_t>(r) || pos >= capacity)) fz::fail("hex dump position");
    }

    // the configuration tables of the first bytes
    if (file.size() >= sizeof(cui::reccfgstruct) * cui::CUI_RECCFG_ROWS) {
        cui::reccfgstruct rows[cui::CUI_RECCFG_ROWS];
        // Copied rather than cast, because the input bytes need not be aligned for the record
        // type.
        std::memcpy(rows, file.data(), sizeof rows);
        char table[4096];
        (void)cui::IsReccfgValid(rows);
        (void)cui::RecCfgToString(rows, table, 1 + how);
        (void)cui::RecCfgToString(rows, table, sizeof table);
    }
    // The division drops a partial record at the end, and the cap keeps it to 64 entries.
    const int entries = static_cast<int>(std::min<std::size_t>(file.size() / sizeof(cui::chancfgstruct), 64));
    if (entries > 0) {
        std::vector<cui::chancfgstruct> chans(static_cast<std::size_t>(entries));
        std::memcpy(chans.data(), file.data(), chans.size() * sizeof(cui::chancfgstruct));
        char table[8192];
        (void)cui::IsChancfgValid(chans.data(), entries);
        (void)cui::ChanCfgToString(chans.data(), entries, table, 1 + how);
        (void)cui::ChanCfgToString(chans.data(), entries, table, sizeof table);
        (void)cui::ChanCfgToCSV(chans.data(), entries, table, 1 + how);
        (void)cui::ChanCfgToCSV(chans.data(), entries, table, sizeof table);
    }
    return 0;
}
