// A host name lookup that ends at a deadline. The resolver itself may go on
// (glibc's own lookup threads, getaddrinfo_a): a lookup given up is left to
// them and its memory freed by a later lookup once it has ended, so no code
// of this library runs on their threads. Any thread.
#ifndef QVSDK_NAMELOOKUP_H
#define QVSDK_NAMELOOKUP_H

#include <chrono>
#include <string>
#include <vector>

struct NameLookup {
    enum class Status { found, failed, timedOut };
    Status status = Status::failed;
    int error = 0;                       // getaddrinfo's code when failed
    std::vector<std::string> addresses;  // numeric, in the resolver's order
};

// true when host is a numeric IPv4 or IPv6 address (no lookup needed)
[[nodiscard]] bool isNumericHost(const char* host);

// The TCP addresses of host, each as numeric text ("192.0.2.1",
// "2001:db8::1", "fe80::1%eth0"), waiting at most until deadline.
[[nodiscard]] NameLookup lookUpHost(const char* host, std::chrono::steady_clock::time_point deadline);

#endif
