// The device stack against the emulated armband: plugs an emulated armband
// into a umockdev test bed, holds the USB port library loaded (its loading
// starts libpacket's device maintainer, which numbers the armband as a COM
// port) and runs a batch of command lines through the command dispatcher's
// SendCommands, which loads the serial command library for the port's USB
// type by file name; prints each line's code and reply.
//
// Runs itself again under umockdev-wrapper when it is not.
#include <libcui/cui.h>
#include <libpacket/maintainer.h>

#include <CmdResponseList.h>
#include <PortName.h>
#include <qvemu/ArmbandLink.h>
#include <qvemu/ArmbandModel.h>
#include <qvemu/UsbTestbed.h>
#include <qvplatform/ProcessImage.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

// Each name is sent as "get <name>", in this order, to both armbands.
const char* const kGetRows[] = {"led",
                                "value",
                                "banner",
                                "version",
                                "epoch",
                                "serialnum",
                                "boardnum",
                                "battery",
                                "memory",
                                "volume",
                                "age",
                                "weight",
                                "height",
                                "sex",
                                "gsrthresh",
                                "subject",
                                "offbodydelay",
                                "hrtarget",
                                "handed",
                                "smoker",
                                "personalized",
                                "birth",
                                "sampletimeout",
                                "radiotimeout",
                                "boardseries",
                                "charge",
                                "defaultconfig",
                                "productcode",
                                "spewmode",
                                "usbspeed",
                                "disable",
                                "operationmode",
                                "checksum",
                                "username",
                                "password",
                                "ipaddress",
                                "hostname",
                                "dialstring",
                                "steptarget",
                                "eetarget",
                                "modtarget",
                                "vigtarget",
                                "stepstoday",
                                "stepsyesterday",
                                "stepsrunning",
                                "eetoday",
                                "eeyesterday",
                                "eerunning",
                                "modtoday",
                                "modyesterday",
                                "modrunning",
                                "vigtoday",
                                "vigyesterday",
                                "vigrunning",
                                "modthreshold",
                                "vigthreshold",
                                "stepgoalmsg",
                                "eegoalmsg",
                                "modgoalmsg",
                                "viggoalmsg",
                                "secondactivity",
                                "display1224",
                                "welcomemsg",
                                "capabilities",
                                "rrcollect",
                                "lastdataupdate",
                                "eedebug",
                                "orientation",
                                "timezonechange"};
// Asked for in addition to the rows above, but only when the build is 26.
const char* const kBluetoothRows[] = {"bluetoothaddr", "bluetoothname", "bt_mysterybyte", "bt_link_data",
                                      "bt_local_port"};

// The libraries are looked for in lib beside the executable, so the working directory does not
// matter.
std::string libraryDir() { return qvp::executableDirectory() + "/lib"; }

// Puts a reply on one output line: "a\r\nb\r\n" becomes "a | b", since carriage returns are
// dropped, newlines become separators and trailing separators are cut. Other control bytes are
// shown in hex, and a null reply gives an empty string.
std::string printable(const char* reply) {
    std::string out;
    for (const char* p = reply; p && *p; ++p) {
        if (*p == '\r') continue;
        if (*p == '\n')
            out += " | ";
        else if (static_cast<unsigned char>(*p) < 0x20) {
            // An escape such as \x1F takes four characters and the terminator, so eight bytes are
            // enough.
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(*p));
            out += hex;
        } else
            out += *p;
    }
    while (out.size() >= 3 && out.compare(out.size() - 3, 3, " | ") == 0) out.resize(out.size() - 3);
    return out;
}

// Owns one dlopen handle. A failed load leaves it null, which loaded() reports and symbol()
// answers with null; copying is forbidden because two owners would close the same handle twice.
class Library {
public:
    // RTLD_LOCAL keeps the library's symbols from being used to resolve those of libraries loaded
    // later.
    explicit Library(const std::string& path) : handle_(dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL)) {}
    ~Library() {
        if (handle_) dlclose(handle_);
    }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
    void* symbol(const char* name) const { return handle_ ? dlsym(handle_, name) : nullptr; }
    bool loaded() const { return handle_ != nullptr; }

private:
    void* handle_;
};

// One armband: plug it, run the batch through the library for its model.
int runArmband(qvemu::UsbTestbed& bed, CuiSendCommandsFn sendCommands, qvemu::ArmbandKind kind, int build,
               unsigned medium) {
    // Declared before the link, so it outlives it: the link answers requests through the handler
    // taken from this model.
    qvemu::ArmbandModel model(kind);
    // The kind's numeric value is also the USB product number, while the build number is passed as
    // text.
    const auto id = bed.plug(static_cast<std::uint16_t>(kind), std::to_string(build));
    qvemu::ArmbandLink link(bed.masterFd(id), qvemu::ArmbandLink::Options{true, 921600});
    link.setHandler(model.handler());
    link.start();

    // the maintainer thread handles the arrival: wait for it, at most 2 s
    int com = 0;
    // Zero means not numbered yet; 200 tries with 10 ms between them make up the limit.
    for (int tries = 0; com == 0 && tries < 200; ++tries) {
        if (auto list = getSerialDeviceList()) {
            // The list may hold other ports, so the armband is recognised by the device path that
            // the test bed gave it.
            for (const auto& v : *list)
                if (v.asDict().get(QV_DEVICE_KEY_BSDPATH).asString() == bed.device(id).devNode)
                    com = v.asDict().get(QV_DEVICE_KEY_COMPORT).asInt32();
        }
        if (com == 0) usleep(10000);
    }
    if (com == 0) {
        std::fprintf(stderr, "the emulated armband was not numbered as a COM port\n");
        return 1;
    }
    CCmdResponseList batch;
    // A line's position here is also the number passed to AddCmd with it, and the results are
    // printed in the same order.
    std::vector<std::string> lines = {"get version", "get serial", "get capabilities"};
    for (const char* row : kGetRows) lines.push_back(std::string("get ") + row);
    if (build == 26)
        for (const char* row : kBluetoothRows) lines.push_back(std::string("get ") + row);
    // The subject is set and then read back, so the next reply shows whether the new value was
    // stored. The "get subject" among the rows above ran before the change.
    lines.push_back("set subject morning walk");
    lines.push_back("get subject");
    lines.push_back("get timezonechange");  // flag 4: only with capability 8
    // Stops one short of the end, because the last line is added separately with its own flags and
    // capability. AddCmd reports failure with a negative value.
    for (std::size_t i = 0; i + 1 < lines.size(); ++i)
        if (batch.AddCmd(lines[i].c_str(), static_cast<int>(i), 1, 0) < 0) return 1;
    if (batch.AddCmd(lines.back().c_str(), static_cast<int>(lines.size() - 1), 4 | 1, 8) < 0) return 1;

    const std::string port = qvdll::ComPortName(com);
    // Over the cable the peer address is all ones; through the communicator it is the armband's
    // own serial number.
    const unsigned peer = medium == 0 ? 0xFFFFFFFFu : model.serial();
    std::printf("== %s on %s (%s, USB product %u), libqvcommorvio5 to libqvserialorvio%d\n",
                qvemu::modelInfo(kind).banner, port.c_str(), medium == 0 ? "cable" : "through the communicator",
                static_cast<unsigned>(kind), build);
    const int result = sendCommands(port.c_str(), 14, peer, medium, nullptr, batch);
    for (std::uint32_t i = 0; i < batch.GetCount(); ++i)
        std::printf("%3d  %-28s %s\n", batch.GetResponseCode(i), batch.GetCmdString(i),
                    printable(batch.GetResponseString(i)).c_str());
    std::printf("SendCommands returned %d (%u lines), armband received %zu records\n\n", result, batch.GetCount(),
                model.requestCount());
    // The link works on the test bed's descriptor for this device, so it is stopped before the
    // device is unplugged.
    link.stop();
    bed.unplug(id);
    // Success means SendCommands returned the number of lines in the batch. The codes printed for
    // single lines are for the reader and do not change the result.
    return result == static_cast<int>(batch.GetCount()) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // The variable is set before the program is replaced, so a second pass that still finds no
    // test bed goes on instead of starting the wrapper for ever. Setting it by hand skips the
    // wrapper altogether.
    if (!qvemu::UsbTestbed::available() && !std::getenv("QV_DEMO_NO_WRAPPER")) {
        setenv("QV_DEMO_NO_WRAPPER", "1", 1);
        std::vector<char*> args{const_cast<char*>("umockdev-wrapper")};
        // The copy includes argv[0], so the wrapper receives this program and its arguments as the
        // command to run; execvp needs the null at the end.
        for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
        args.push_back(nullptr);
        execvp("umockdev-wrapper", args.data());
        // Reached only when execvp fails, since on success it does not return.
        std::perror("umockdev-wrapper");
        return 1;
    }
    qvemu::UsbTestbed bed;
    // Under umockdev the preload library resolves each call it wraps with
    // dlsym on first use, which would wait for the loader lock that the USB
    // port library's initialiser holds while it starts the maintainer: run
    // the maintainer once beforehand.
    startSerialDeviceMaintainer(QV_USB_VENDOR_ID);
    // Stopped again straight away, because loading the USB port library below starts the
    // maintainer itself.
    stopSerialDeviceMaintainer();
    // Held for the whole run, as the framework holds it: the dispatcher asks
    // it for each port's type. Closing it stops the maintainer.
    const std::string usbPath = libraryDir() + "/libqvusborvio5.so";
    // Locals are destroyed in reverse order, so the command library is closed before this one, and
    // the test bed goes last.
    Library usb(usbPath);
    if (!usb.loaded()) {
        std::fprintf(stderr, "cannot load %s: %s\n", usbPath.c_str(), dlerror());
        return 1;
    }
    const std::string commPath = libraryDir() + "/libqvcommorvio5.so";
    Library comm(commPath);
    // symbol() gives null for a library that did not load, so the one check below covers a missing
    // file and a missing function.
    auto sendCommands = reinterpret_cast<CuiSendCommandsFn>(comm.symbol("SendCommands"));
    if (!sendCommands) {
        std::fprintf(stderr, "cannot load %s: %s\n", commPath.c_str(), dlerror());
        return 1;
    }
    int failures = 0;
    // The second armband runs even if the first fails. Each call adds 0 or 1, and a single failure
    // makes the exit code 1.
    failures += runArmband(bed, sendCommands, qvemu::ArmbandKind::GR24, 24, 0);
    failures += runArmband(bed, sendCommands, qvemu::ArmbandKind::RX720, 26, 1);
    return failures == 0 ? 0 : 1;
}
