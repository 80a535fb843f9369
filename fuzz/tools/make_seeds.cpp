// Writes seeds of the interpreter's targets from the emulated armband: for
// each command line, the records the armband sends back (as a script of the
// scripted link), the reply text (for the registry's readers) and, for a few
// built data files, the file itself (for the renderings).
//
//   make_seeds <file of command lines> <corpus directory>
#include "scripted_link.h"

#include <datafile.h>
#include <libcui/cui.h>
#include <qvemu/ArmbandModel.h>
#include <qvemu/DataFile.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

// The corpus subdirectories must exist beforehand, since ofstream does not create them; a file
// that cannot be opened ends the program with status 1.
void write(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
    if (!out) {
        std::cerr << "cannot write " << path << "\n";
        std::exit(1);
    }
}

// The zero padding keeps names in numeric order: name(0, 7) gives "emu-00-007".
std::string name(int kind, int n) {
    char b[32];
    std::snprintf(b, sizeof b, "emu-%02d-%03d", kind, n);
    return b;
}

std::vector<std::vector<std::uint8_t>> dataFiles() {
    using B = qvemu::DataFileBuilder;
    std::vector<std::vector<std::uint8_t>> files;
    // Each call returns a fresh builder that already holds the definitions, so records added for
    // one file do not reach the next.
    auto defs = [] {
        B b;
        b.channels({"ACCX", "ACCY", "RAWECG"});
        b.recordDefinition(
            {B::row(0, "ACC", 16, {0, 1}), B::unusedRow(1), B::unusedRow(2), B::unusedRow(3), B::unusedRow(4)});
        return b;
    };
    // A fixed start, not the current time, keeps the built files the same from run to run.
    const std::uint32_t start = 1765843200;
    {
        B b = defs();
        b.sessionStart(start).samples(0x10, 4, {1, 2}).samples(0x10, 4, {0xABC, 4}).sessionEnd(start + 1);
        files.push_back(b.bytes());
    }
    {
        B b = defs();
        b.serial(4200117)
            .sessionStart(start)
            .heartbeat(12345)
            .heartDeltas({1, 2, 3, 4, 5, 6, 0xfe, 0xff})
            .timestamp(100)
            .reminder(start + 5)
            .logData(4, 705, 120, 80, -60, 0, 1, 2, start + 9, 1)
            .logText("walk", start + 9)
            .ecg({1, 2, 3, 0xfff})
            .diagnostic(0xFFFE, 7, start + 3)
            .epochSaved(1, start)
            .debugValue("TEMP", 36.5f)
            .debugText("HELO")
            .sessionEnd(start + 10)
            .reboot()
            .eof();
        files.push_back(b.bytes());
    }
    {
        B b = defs();
        b.sessionStart(start)
            .timestamp(5)
            .sessionEnd(start + 1)
            .sessionStart(start + 100)
            .samples(0x10, 4, {7, 8})
            .sessionEnd(start + 200);
        files.push_back(b.bytes());
    }
    files.push_back(B::pattern(300, 7));
    return files;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: make_seeds <lines> <corpus dir>\n";
        return 2;
    }
    std::vector<std::string> lines;
    {
        std::ifstream in(argv[1]);
        for (std::string l; std::getline(in, l);)
            if (!l.empty()) lines.push_back(l);
    }
    const std::string dir = argv[2];
    const auto files = dataFiles();
    int kindIndex = 0;
    for (auto kind : {qvemu::ArmbandKind::RX720, qvemu::ArmbandKind::GR24}) {
        qvemu::ArmbandModel model(kind);
        // Both sleepers do nothing, so the emulated delays cost no real time.
        model.setSleeper([](std::chrono::milliseconds) {});
        model.dataFile().setSleeper([](std::chrono::milliseconds) {});
        int n = 0;
        // The entries added below carry a file index after a tab, such as "retrieve P\t2". They
        // come after the plain lines, which therefore run before these files are loaded.
        std::vector<std::string> all = lines;
        // the bulk retrieve of each built file, as listing, session text and keyed dump
        for (std::size_t f = 0; f < files.size(); ++f)
            for (const char* r : {"retrieve", "retrieve P", "retrieve X 0123456789ABCDEF0123456789ABCDEF"})
                all.push_back(std::string(r) + "\t" + std::to_string(f));
        for (const std::string& entry : all) {
            std::string line = entry;
            // A line from the input file that holds a tab is split here too, so the text after it
            // must be a valid file index; stoul throws if it is not a number.
            if (auto tab = line.find('\t'); tab != std::string::npos) {
                model.dataFile().setFile(files[std::stoul(line.substr(tab + 1))]);
                line = line.substr(0, tab);
            }
            std::vector<std::uint8_t> script;
            fzlink::load(nullptr, 0);
            fzlink::usePeer(
                [&model](const std::vector<std::uint8_t>& sent, bool radio) {
                    // The two addresses repeat those given to SendCommand below, because the send
                    // function passes the peer only the payload and the medium.
                    qvemu::HostPacket p;
                    p.src = 14;
                    p.dst = 0xFFFFFFFFu;
                    p.radioMode = radio;
                    p.payload = sent;
                    return model.handle(p);
                },
                &script);
            // SendCommand gets a writable copy, so the line that goes into the seed stays as it
            // was read.
            std::string copy = line;
            std::vector<char> out(1 << 20);
            const int r = SendCommand("\\.\\COM3", 14, 0xFFFFFFFFu, 0, nullptr, copy.data(), out.data(),
                                      static_cast<unsigned>(out.size()));
            // The peer refers to model and the recorder points at script, which ends with this
            // pass of the loop, so both are dropped at once.
            fzlink::usePeer(nullptr, nullptr);
            // how byte 6: the largest capacity, cable, no callback, one line
            std::string seed(1, '\x06');
            seed += line + "\n";
            seed.append(script.begin(), script.end());
            write(dir + "/cui_replies/" + name(kindIndex, n), seed);
            // A positive result is used as the length of the reply; otherwise there is no text to
            // save.
            if (r > 0) {
                // The zero is the selector byte of the registry target, which there means flag 0
                // and no capability text. The NUL after the reply ends the first text, and ": "
                // becomes the second.
                std::string reply(1, '\0');
                reply += std::string(out.data(), static_cast<std::size_t>(r));
                reply += '\0';
                reply += ": ";
                write(dir + "/registry_replies/" + name(kindIndex, n), reply);
            }
            // Counts commands without a reply too, so equal names in the two directories come from
            // the same command.
            ++n;
        }
        ++kindIndex;
    }
    // Runs on across files and modes, so the second file in mode 2 is number 5, "emu-02-005".
    int n = 0;
    for (const auto& f : files)
        for (int mode = 0; mode < 3; ++mode) {
            std::string seed(1, static_cast<char>(mode));
            // The explicit length is needed because the last byte is NUL, which would otherwise
            // end the string after three.
            seed += std::string("\xb5\x16\x40\x00", 4);
            seed.append(f.begin(), f.end());
            write(dir + "/cui_datafile/" + name(mode, n++), seed);
        }
    return 0;
}
