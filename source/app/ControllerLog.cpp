/*
 * Renders values and errors as text for the log and hands finished lines to the system log at one
 * fixed severity. The two describe overloads call each other, so nested arrays and dictionaries
 * are written depth first into one string. Strings and dictionary keys pass through quoted, which
 * decides whether a text can stand bare. Nothing is kept between calls.
 */
#include "ControllerLog.h"

#include <qvplatform/Log.h>

#include <cmath>
#include <cstdio>

namespace movelyn {

namespace {

constexpr int kLogSeverity = 5;

// Bare only when every character is an ASCII letter, a digit, '_', '.' or '-': fw-1.2 stays as it
// is, while a text with a space gets quotes. Empty text is not plain either, so it is quoted
// rather than vanishing from the line.
std::string quoted(const std::string& s) {
    bool plain = !s.empty();
    for (char c : s) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '.' || c == '-';
        if (!ok) plain = false;
    }
    if (plain) return s;
    // quotes and backslashes escaped, then the rest as for any outside text
    std::string inner;
    for (char c : s) {
        if (c == '"' || c == '\\') inner += '\\';
        inner += c;
    }
    return "\"" + qvp::loggable(inner) + "\"";
}

}  // namespace

void logLine(const std::string& text) { qvp::writeSystemLog(kLogSeverity, text); }

std::string describe(const qvp::Value& v) {
    switch (v.kind()) {
        case qvp::Value::Kind::Null: return "(null)";
        case qvp::Value::Kind::Number: {
            if (v.numberKind() == qvp::NumberKind::Float || v.numberKind() == qvp::NumberKind::Double) {
                char buf[64];
                // 17 significant digits tell any two doubles apart, at the price of forms like
                // 0.10000000000000001 for 0.1.
                std::snprintf(buf, sizeof buf, "%.17g", v.asDouble());
                return buf;
            }
            // Unsigned kinds are read as unsigned, since a UInt64 above 9223372036854775807 has no
            // signed 64-bit form.
            if (v.numberKind() == qvp::NumberKind::UInt8 || v.numberKind() == qvp::NumberKind::UInt16 ||
                v.numberKind() == qvp::NumberKind::UInt32 || v.numberKind() == qvp::NumberKind::UInt64)
                return std::to_string(v.asUInt64());
            return std::to_string(v.asInt64());
        }
        case qvp::Value::Kind::String: return quoted(v.asString());
        case qvp::Value::Kind::Data: return "<" + std::to_string(v.asData().size()) + " bytes>";
        case qvp::Value::Kind::Date: {
            char buf[64];
            std::snprintf(buf, sizeof buf, "%.0f", v.asDate());
            return std::string("<date ") + buf + ">";
        }
        case qvp::Value::Kind::Array: {
            std::string out = "(";
            bool first = true;
            for (const qvp::Value& e : v.asArray()) {
                out += first ? " " : ", ";
                out += describe(e);
                first = false;
            }
            // first is still true only for an empty array, which comes out as "()" without the
            // inner space.
            return out + (first ? ")" : " )");
        }
        case qvp::Value::Kind::Dict: return describe(v.asDict());
    }
    return "(null)";
}

std::string describe(const qvp::Dict& d) {
    std::string out = "{";
    for (const auto& [k, v] : d) out += " " + quoted(k) + " = " + describe(v) + ";";
    return out + (d.empty() ? "}" : " }");
}

std::string describeUserInfo(const std::optional<qvp::Error>& e) { return e ? describe(e->userInfo()) : "(null)"; }

std::string describeDescription(const std::optional<qvp::Error>& e) { return e ? e->localizedDescription() : "(null)"; }

}  // namespace movelyn
