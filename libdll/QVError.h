// The SDK error factory: error objects in the domain "QVErrorDomain" with an
// SDK code (QVErrors.h) and the code's English text as description.
#ifndef QVDLL_QVERROR_H
#define QVDLL_QVERROR_H

#include "QVErrors.h"

#include <qvplatform/Error.h>
#include <qvplatform/Value.h>

#include <cstdint>
#include <optional>

inline constexpr const char* QVErrorDomain = "QVErrorDomain";

// The English text of a code: "General error" for 1, the table's text for 2
// to 25; nullptr for 0 and any other code.
const char* QVErrorText(uint32_t code);

class QVError {
public:
    // No error (nullopt) for code 0, whatever additionalInfo holds. Otherwise
    // an error of domain QVErrorDomain, code zero-extended, whose user
    // information holds the description under qvp::kLocalizedDescriptionKey
    // and then every entry of additionalInfo (which wins over the
    // description). The description is "General error" for 1, the strings
    // table's translation of the code's text for 2 to 25 (the text itself
    // when there is none), and for other codes the translation of
    // "Unexpeceted error %d" with the code printed as a signed number.
    [[nodiscard]] static std::optional<qvp::Error> errorWithQVErrorCode(uint32_t code,
                                                                        const qvp::Dict* additionalInfo = nullptr);
};

#endif
