/*
 * Supplies fixed, reproducible images with their version texts, chosen by number.
 */
#include <qvboot/TestImages.h>

#include <stdexcept>

namespace qvboot {

std::string builtInTestVersion(int kind) {
    switch (kind) {
        case 24: return "24.5.1";
        case 25: return "25.9.2";
        case 26: return "26.7.3";
        default: throw std::invalid_argument("no such test image");
    }
}

Bytes builtInTestImage(int kind) {
    switch (kind) {
        // Kinds 24 and 25 carry address records, kind 26 token blocks; seeds are fixed, so
        // repeated calls return equal images.
        case 24: return makeImage(builtInTestVersion(24), srecBody(0x1000, randomBytes(200, 24), 16));
        case 25: return makeImage(builtInTestVersion(25), srecBody(0x2000, randomBytes(150, 25), 32));
        case 26: return makeImage(builtInTestVersion(26), tokenBody(20, 26));
        default: throw std::invalid_argument("no such test image");
    }
}

}  // namespace qvboot
