// Parts of the processing service's replies, as the tests' stand-in sends them.
#ifndef MOVELYN_TESTS_PROCESSINGREPLYPARTS_H
#define MOVELYN_TESTS_PROCESSINGREPLYPARTS_H

#include <string>

namespace movelyntest {

// "<ns2:name>text</ns2:name>"
inline std::string el(const std::string& name, const std::string& text) {
    return "<ns2:" + name + ">" + text + "</ns2:" + name + ">";
}

// A reply's code and the service's time.
inline std::string responseHead(int code) {
    return el("responseCode", std::to_string(code)) + el("responseTime", "1768478400");
}

}  // namespace movelyntest

#endif
