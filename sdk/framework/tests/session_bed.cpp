// The test bed of the C session program, made before its main runs: an
// emulated GR24 armband with its bootloader on a umockdev USB test bed, and
// the local stand-in of the data-processing service, which offers a firmware
// image for it, with a session configuration file pointing at it. The
// program finds the file and the key in QV_SESSION_CONF and QV_SESSION_KEY,
// the armband's serial number in QV_SESSION_SERIAL.
//
// At the end it checks what the program cannot see: the clear wiped the
// armband's data and the new firmware was programmed.
#include "ProcessingStandIn.h"

#include <libpacket/maintainer.h>
#include <qvboot/BootDevice.h>
#include <qvboot/QuickTime.h>
#include <qvboot/FirmwareArmband.h>
#include <qvboot/ImageBuilder.h>
#include <qvemu/ArmbandModel.h>
#include <qvplatform/Clock.h>
#include <qvtest/TempDir.h>
#include <qv_settings.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <unistd.h>

namespace {

using namespace std::chrono_literals;

constexpr const char* kKey = "0123456789ABCDEF0123456789ABCDEF";
constexpr std::uint32_t kSerial = 4200312;  // a lock file of its own

using qvboot::QuickClock;

using Inert = qvboot::InertLogic;

std::string el(const std::string& name, const std::string& text) {
    return "<ns2:" + name + ">" + text + "</ns2:" + name + ">";
}

std::string hex(const qvboot::Bytes& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (auto b : bytes) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

// the S-record image a GR24 (board series 14) takes, version 8.2.0; the
// service sends it scrambled with the session key
const qvboot::Bytes& firmwareBody() {
    // kept to the end: the bed's destructor runs after function statics go
    static const auto* body = new qvboot::Bytes(qvboot::srecBody(0x1000, qvboot::randomBytes(300, 3), 32));
    return *body;
}

qvtest::HttpReply respond(const qvtest::HttpRequest& request) {
    const std::string head = el("responseCode", "0") + el("responseTime", "1700000000");
    std::string body;
    if (request.element.empty()) {  // ping: an empty Body
        body = el("PingResponse", head);
    } else if (request.element == "ClearRequest") {
        body = el("ClearResponse", head + el("requestId", "0"));
    } else if (request.element == "FirmwareRequest") {
        body = el("FirmwareResponse",
                  head + el("requestId", "0") + el("boardSeries", "14") + el("major", "8") + el("minor", "2") +
                      el("revision", "0") +
                      el("firmwareImage", hex(qvboot::scramble(qvboot::makeImage("8.02.00", firmwareBody()), kKey))));
    } else {
        qvtest::HttpReply fault;
        fault.status = 500;
        fault.body = qvtest::soapFault("soap:Server", "not served here");
        return fault;
    }
    qvtest::HttpReply reply;
    reply.body = qvtest::soapEnvelope(body);
    return reply;
}

struct SessionBed {
    Inert inertLogic;
    std::unique_ptr<qvboot::BootDevice> inert;
    std::unique_ptr<qvboot::FirmwareArmband> armband;
    std::unique_ptr<qvboot::BootDevice> device;
    std::unique_ptr<qvtest::ProcessingStandIn> server;
    std::unique_ptr<qvtest::TempDir> confDir;  // gone before the checks can end the program
    std::string conf;

    SessionBed() {
        if (!qvboot::inMockEnvironment()) {
            std::fprintf(stderr, "run under umockdev-wrapper\n");
            std::_Exit(2);
        }
        qvp::setClock(new QuickClock);  // kept to the end: threads still read it at exit
        // the maintainer thread meets the preload's dlsym once before any
        // library initialiser holds the loader lock
        inert = std::make_unique<qvboot::BootDevice>(inertLogic, qvboot::BootDeviceOptions{0x1234, 9, 20});
        startSerialDeviceMaintainer(QV_USB_VENDOR_ID);
        stopSerialDeviceMaintainer();

        armband = std::make_unique<qvboot::FirmwareArmband>(qvemu::ArmbandKind::GR24, kSerial);
        armband->setImageVersion(8, 2, 0);
        auto& model = armband->model();
        model.setClockSource([] { return qvp::monotonicNow(); });
        model.runClock(true);
        model.dataFile().setFile(qvemu::DataFileBuilder::pattern(400));  // read, then cleared
        model.tables().setCalibration(0, {120, 340, 0x7F, 0});           // a channel in use
        // a port of its own: until its serial number is known an armband is
        // held by a lock named after its USB location, across processes
        device = std::make_unique<qvboot::BootDevice>(
            *armband, qvboot::BootDeviceOptions{QV_USB_VENDOR_ID, static_cast<unsigned>(qvemu::ArmbandKind::GR24), 7});

        server = std::make_unique<qvtest::ProcessingStandIn>();
        server->setResponder(respond);
        confDir = std::make_unique<qvtest::TempDir>("qvsession");
        conf = confDir->file("session.conf");
        std::ofstream(conf) << "[Server]\nURI=" << server->uri() << "\n[Network]\nSPEED=fast\n";
        setenv("QV_SESSION_CONF", conf.c_str(), 1);
        setenv("QV_SESSION_KEY", kKey, 1);
        setenv("QV_SESSION_SERIAL", std::to_string(kSerial).c_str(), 1);
    }
    ~SessionBed() {
        confDir.reset();
        const bool wiped = armband->model().dataFile().file().empty();
        const bool flashed = armband->model().flashes() == 1 && armband->srec() != nullptr &&
                             armband->srec()->record().memory == qvboot::srecMemory(firmwareBody());
        if (!wiped) std::fprintf(stderr, "the clear left the armband's data\n");
        if (!flashed)
            std::fprintf(stderr, "the firmware was not programmed (%d flashes, %zu bytes)\n",
                         armband->model().flashes(), armband->srec() ? armband->srec()->record().memory.size() : 0);
        std::fflush(stdout);
        if (!wiped || !flashed) std::_Exit(1);
    }
};

SessionBed g_bed;

}  // namespace
