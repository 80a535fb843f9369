// The synthetic built-in images of the libraries' test builds.
#ifndef QVBOOT_TESTIMAGES_H
#define QVBOOT_TESTIMAGES_H

#include <qvboot/ImageBuilder.h>

namespace qvboot {

// kind 24, 25 (S-record bodies) or 26 (token body); other kinds throw.
std::string builtInTestVersion(int kind);
Bytes builtInTestImage(int kind);

}  // namespace qvboot

#endif
