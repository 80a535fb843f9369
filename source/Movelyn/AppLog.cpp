#include "AppLog.h"

#include <qvplatform/Log.h>

#include <cstdio>
#include <cmath>
#include <sstream>

namespace movelyn {

void appLog(const std::string& text) {
    qvp::writeSystemLog(5, text);
    std::fprintf(stderr, "Movelyn: %s\n", text.c_str());
}

namespace {

std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

void render(std::ostringstream& out, const qvp::Value& v, int depth);

void renderDict(std::ostringstream& out, const qvp::Dict& d, int depth) {
    if (depth > 8) {
        out << "{...}";
        return;
    }
    out << "{";
    for (const auto& [key, value] : d) {
        out << " " << key << " = ";
        render(out, value, depth + 1);
        out << ";";
    }
    out << (d.empty() ? "}" : " }");
}

void render(std::ostringstream& out, const qvp::Value& v, int depth) {
    using K = qvp::Value::Kind;
    switch (v.kind()) {
        case K::Null: out << "(null)"; break;
        case K::Number:
            if (v.numberKind() == qvp::NumberKind::Float || v.numberKind() == qvp::NumberKind::Double) {
                double d = v.asDouble();
                if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e15)
                    out << static_cast<long long>(d);
                else
                    out << d;
            } else if (v.numberKind() == qvp::NumberKind::UInt64 || v.numberKind() == qvp::NumberKind::UInt32 ||
                       v.numberKind() == qvp::NumberKind::UInt16 || v.numberKind() == qvp::NumberKind::UInt8) {
                out << v.asUInt64();
            } else {
                out << v.asInt64();
            }
            break;
        case K::String: out << quoted(v.asString()); break;
        case K::Data: out << "<" << v.asData().size() << " bytes>"; break;
        case K::Date: out << "date " << static_cast<long long>(v.asDate()); break;
        case K::Array: {
            if (depth > 8) {
                out << "(...)";
                break;
            }
            out << "(";
            bool first = true;
            for (const auto& e : v.asArray()) {
                out << (first ? "" : ", ");
                first = false;
                render(out, e, depth + 1);
            }
            out << ")";
            break;
        }
        case K::Dict: renderDict(out, v.asDict(), depth); break;
    }
}

}  // namespace

std::string describe(const qvp::Value& value) {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    render(out, value, 0);
    return out.str();
}

std::string describe(const qvp::Dict& dict) {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    renderDict(out, dict, 0);
    return out.str();
}

std::string describeUserInfo(const qvp::Error* error) { return error ? describe(error->userInfo()) : "(null)"; }

std::string describeLocalized(const qvp::Error* error) {
    if (!error) return "(null)";
    if (!error->localizedDescription().empty()) return error->localizedDescription();
    return "The operation couldn't be completed. (" + error->domain() + " error " + std::to_string(error->code()) + ".)";
}

}  // namespace movelyn
