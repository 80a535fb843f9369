#include "DataSeriesValue.h"

#include <charconv>
#include <cmath>

namespace movelyn {

namespace {
// Room for the fixed form of any finite double: up to 309 integer digits,
// sign, point and the fraction digits.
constexpr std::size_t kFixedRoom = 330;

void appendFixed(std::string& out, double v, int digits) {
    char buf[kFixedRoom];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, digits);
    if (res.ec != std::errc{}) {
        out += "NaN";
        return;
    }
    std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
    // a value that rounds to zero carries no sign
    if (text.front() == '-' && text.find_first_not_of("-0.") == std::string_view::npos) text.remove_prefix(1);
    out += text;
}
}  // namespace

bool DataSeriesValue::isFinite() const noexcept {
    return std::isfinite(ee_) && std::isfinite(mets_) && std::isfinite(lyingDown_) && std::isfinite(sleeping_) &&
           std::isfinite(steps_);
}

void DataSeriesValue::appendTo(std::string& out) const {
    appendFixed(out, ee_, 3);
    out += '|';
    appendFixed(out, mets_, 3);
    out += '|';
    out += lyingDown_ != 0 ? "True" : "False";
    out += '|';
    out += sleeping_ != 0 ? "True" : "False";
    out += '|';
    appendFixed(out, steps_, 0);
}

std::string DataSeriesValue::stringValue() const {
    std::string out;
    out.reserve(32);
    appendTo(out);
    return out;
}

}  // namespace movelyn
