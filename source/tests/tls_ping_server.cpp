// The processing service's stand-in over TLS in a process of its own, for
// checks whose own process must not load OpenSSL before their first request:
// it answers every request with a ping reply, prints its port on a line and
// ends when its standard input closes.
//   movelyn_tls_ping_server <certificate> <key>
#include "ProcessingStandIn.h"

#include <csignal>
#include <cstdio>

#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <certificate> <key>\n", argv[0]);
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    const qvtest::ProcessingStandIn::Tls tls{argv[1], argv[2]};
    qvtest::ProcessingStandIn server(&tls);
    server.setResponder([](const qvtest::HttpRequest&) {
        qvtest::HttpReply reply;
        reply.body = qvtest::soapEnvelope(
            "<ns2:PingResponse><ns2:responseCode>0</ns2:responseCode>"
            "<ns2:responseTime>1700000000</ns2:responseTime></ns2:PingResponse>");
        return reply;
    });
    std::printf("%u\n", static_cast<unsigned>(server.port()));
    std::fflush(stdout);
    char c;
    while (::read(STDIN_FILENO, &c, 1) > 0) {
    }
    return 0;
}
