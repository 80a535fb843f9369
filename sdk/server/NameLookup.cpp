#include "NameLookup.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

namespace {

using Clock = std::chrono::steady_clock;

// One request of getaddrinfo_a: the request and its texts must stay where
// they are until the resolver has ended it.
struct Request {
    explicit Request(const char* host) : name(host) {
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        cb.ar_name = name.c_str();
        cb.ar_request = &hints;
    }
    ~Request() {
        if (cb.ar_result) freeaddrinfo(cb.ar_result);
    }
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    std::string name;
    addrinfo hints{};
    gaicb cb{};
};

// Requests given up while the resolver still works on them. Never destroyed:
// the resolver may end one while the process exits.
struct GivenUp {
    std::mutex mutex;
    std::vector<std::unique_ptr<Request>> requests;

    void add(std::unique_ptr<Request> r) {
        std::lock_guard<std::mutex> lock(mutex);
        requests.push_back(std::move(r));
    }
    // frees those the resolver has ended since
    void reap() {
        std::lock_guard<std::mutex> lock(mutex);
        std::erase_if(requests, [](const std::unique_ptr<Request>& r) { return gai_error(&r->cb) != EAI_INPROGRESS; });
    }
};

GivenUp& givenUp() {
    static auto* list = new GivenUp;
    return *list;
}

timespec until(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
    if (left.count() <= 0) return {0, 0};
    return {static_cast<time_t>(left.count() / 1000000000), static_cast<long>(left.count() % 1000000000)};
}

}  // namespace

bool isNumericHost(const char* host) {
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const bool numeric = getaddrinfo(host, nullptr, &hints, &res) == 0;
    if (res) freeaddrinfo(res);
    return numeric;
}

NameLookup lookUpHost(const char* host, Clock::time_point deadline) {
    givenUp().reap();
    NameLookup out;
    auto request = std::make_unique<Request>(host);
    gaicb* list[1] = {&request->cb};
    const int started = getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr);
    if (started != 0) {
        out.error = started;
        return out;
    }
    int rc;
    while ((rc = gai_error(&request->cb)) == EAI_INPROGRESS) {
        const timespec left = until(deadline);
        if (left.tv_sec == 0 && left.tv_nsec == 0) break;
        const gaicb* const wait[1] = {&request->cb};
        (void)gai_suspend(wait, 1, &left);  // ends on completion, time-out or signal
    }
    if (rc == EAI_INPROGRESS) {
        // a request still queued is taken back; one under way is left to end
        if (gai_cancel(&request->cb) != EAI_CANCELED && gai_error(&request->cb) == EAI_INPROGRESS)
            givenUp().add(std::move(request));
        out.status = NameLookup::Status::timedOut;
        return out;
    }
    if (rc != 0) {
        out.error = rc;
        return out;
    }
    for (const addrinfo* a = request->cb.ar_result; a; a = a->ai_next) {
        char text[NI_MAXHOST];
        if (getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0)
            out.addresses.emplace_back(text);
    }
    out.status = out.addresses.empty() ? NameLookup::Status::failed : NameLookup::Status::found;
    if (out.addresses.empty()) out.error = EAI_NONAME;
    return out;
}
