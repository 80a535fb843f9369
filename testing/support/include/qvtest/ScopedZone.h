// A scoped local time zone for tests: sets TZ, and puts the old value (or its
// absence) back when it goes out of scope.
#ifndef QVTEST_SCOPEDZONE_H
#define QVTEST_SCOPEDZONE_H

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace qvtest {

class ScopedZone {
public:
    explicit ScopedZone(const char* zone) {
        if (const char* old = std::getenv("TZ")) old_ = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ScopedZone() {
        if (old_)
            setenv("TZ", old_->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    ScopedZone(const ScopedZone&) = delete;
    ScopedZone& operator=(const ScopedZone&) = delete;

private:
    std::optional<std::string> old_;
};

}  // namespace qvtest

#endif
