// The test bed of the C session program, made before its main runs: the
// emulated armband on a umockdev USB test bed and the local stand-in of the
// data-processing service, with a session configuration file pointing at
// it. The program finds the file and the key in QV_SESSION_CONF and
// QV_SESSION_KEY, the armband's serial number in QV_SESSION_SERIAL.
#include "ProcessingStandIn.h"

#include <libpacket/maintainer.h>
#include <qvemu/ArmbandLink.h>
#include <qvemu/ArmbandModel.h>
#include <qvemu/UsbTestbed.h>
#include <qv_settings.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include <unistd.h>

namespace {

constexpr const char* kKey = "0123456789ABCDEF0123456789ABCDEF";
constexpr std::uint32_t kSerial = 4200312;  // a lock file of its own

std::string el(const std::string& name, const std::string& text) {
    return "<ns2:" + name + ">" + text + "</ns2:" + name + ">";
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
                  head + el("requestId", "0") + el("boardSeries", "14") + el("major", "9") + el("minor", "3") +
                      el("revision", "1") +
                      el("firmwareImage", qvtest::scrambledFirmwareHex("9.3.1", std::string(64, 'F'), kKey)));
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
    std::unique_ptr<qvemu::UsbTestbed> bed;
    std::unique_ptr<qvemu::ArmbandModel> model;
    std::unique_ptr<qvemu::ArmbandLink> link;
    std::unique_ptr<qvtest::ProcessingStandIn> server;
    std::string conf;

    SessionBed() {
        if (!qvemu::UsbTestbed::available()) {
            std::fprintf(stderr, "run under umockdev-wrapper\n");
            std::_Exit(2);
        }
        bed = std::make_unique<qvemu::UsbTestbed>();
        // the maintainer thread meets the preload's dlsym once before any
        // library initialiser holds the loader lock
        bed->plug(9, "9", true, 0x1234);
        startSerialDeviceMaintainer(QV_USB_VENDOR_ID);
        stopSerialDeviceMaintainer();
        // a port of its own: until its serial number is known an armband is
        // held by a lock named after its USB location, across processes
        const auto id = bed->plug(static_cast<std::uint16_t>(qvemu::ArmbandKind::GR24), "7");
        model = std::make_unique<qvemu::ArmbandModel>(qvemu::ArmbandKind::GR24, kSerial);
        link = std::make_unique<qvemu::ArmbandLink>(bed->masterFd(id), qvemu::ArmbandLink::Options{false, 921600});
        link->setHandler(model->handler());
        link->start();
        model->dataFile().setFile(qvemu::DataFileBuilder::pattern(400));  // read, then cleared
        model->tables().setCalibration(0, {120, 340, 0x7F, 0});          // a channel in use

        server = std::make_unique<qvtest::ProcessingStandIn>();
        server->setResponder(respond);
        char path[] = "/tmp/qvsessionXXXXXX";
        const int fd = mkstemp(path);
        if (fd < 0) std::_Exit(2);
        ::close(fd);
        conf = path;
        std::ofstream(conf) << "[Server]\nURI=" << server->uri() << "\n[Network]\nSPEED=fast\n";
        setenv("QV_SESSION_CONF", conf.c_str(), 1);
        setenv("QV_SESSION_KEY", kKey, 1);
        setenv("QV_SESSION_SERIAL", std::to_string(kSerial).c_str(), 1);
    }
    ~SessionBed() {
        link->stop();
        std::remove(conf.c_str());
        if (!model->dataFile().file().empty()) {
            std::fprintf(stderr, "the clear left the armband's data\n");
            std::_Exit(1);
        }
    }
};

SessionBed g_bed;

}  // namespace
