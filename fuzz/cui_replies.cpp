// The command interpreter (built as FZ_CUI_BUILD) on scripted reply records:
// a command line of any family, then the records the armband "sends back",
// data packets of the bulk retrieve included. Through the entry points, as
// one line or as a batch, at several output capacities.
#include "FuzzInput.h"
#include "scripted_link.h"

#include <CmdResponseList.h>
#include <cui_private.h>
#include <libcui/cui.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

int progress(char, int, const char*, const char*) { return 0; }

// Lines not run: the exit commands end the process by design (for command
// scripts), and "noop N" exchanges N times, as many as its caller asks.
bool notRun(const std::string& text) {
    const std::string line = text.substr(0, text.find_first_of("\r\n"));
    const std::string word = line.substr(0, line.find(' '));
    if (word.empty()) return false;
    if (std::string("ontimeout").starts_with(word) || std::string("onerror").starts_with(word)) return true;
    if (!std::string("noop").starts_with(word)) return false;
    std::size_t arg = line.find_first_not_of(' ', word.size());
    if (arg == std::string::npos) return false;
    const std::string count = line.substr(arg, line.find(' ', arg) - arg);
    return cui::read_signed(count.c_str()) > 64;
}

bool anyNotRun(const std::string& lines) {
    for (std::size_t start = 0; start <= lines.size();) {
        std::size_t end = lines.find(';', start);
        if (end == std::string::npos) end = lines.size();
        if (notRun(lines.substr(start, end - start))) return true;
        start = end + 1;
    }
    return false;
}

constexpr unsigned int kCapacities[] = {0, 1, 16, 128, 1024, 8192, 65536, 1u << 20};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 32768) return -1;
    fz::Input in(data, size);
    const std::uint8_t how = in.byte();
    std::string line = in.text();
    if (anyNotRun(line)) return -1;
    fzlink::load(in.data(), in.left());

    const unsigned int medium = (how & 8) ? 1 : 0;
    CUICallback callback = (how & 16) ? progress : nullptr;
    const unsigned int capacity = kCapacities[how & 7];
    const char* port = "\\.\\COM3";

    if (how & 32) {
        // a batch: the lines split at ";", every second one conditional
        CCmdResponseList list;
        std::size_t start = 0;
        for (int i = 0; start <= line.size() && i < 8; ++i) {
            std::size_t end = line.find(';', start);
            if (end == std::string::npos) end = line.size();
            const std::string one = line.substr(start, end - start);
            const std::uint32_t flags = (i % 2) ? CMD_FLAG_CONDITIONAL | ((how & 64) ? CMD_FLAG_STOP : 0) : 0;
            (void)list.AddCmd(one.c_str(), i, flags, (how & 128) ? 2u : 32u);
            start = end + 1;
        }
        const int r = SendCommands(port, 14, 0xFFFFFFFFu, medium, callback, list);
        if (r > static_cast<int>(list.GetCount())) fz::fail("batch result beyond its count");
        for (std::uint32_t i = 0; i < list.GetCount(); ++i) {
            const char* reply = list.GetResponseString(i);
            if (reply) (void)std::strlen(reply);
        }
        return 0;
    }

    std::unique_ptr<char[]> out(new char[capacity == 0 ? 1 : capacity]);
    const std::string before = line;
    const int r = SendCommand(port, 14, 0xFFFFFFFFu, medium, callback, line.data(), out.get(), capacity);
    if (line != before) fz::fail("the caller's line was changed");
    if (r >= 0) {
        if (static_cast<unsigned int>(r) >= capacity) fz::fail("reply length not below the capacity");
        if (std::strlen(out.get()) > static_cast<std::size_t>(r)) fz::fail("reply text longer than its length");
    } else if (r != -1 && r != -2 && r != -4) {
        fz::fail("unknown result");
    }
    return 0;
}
