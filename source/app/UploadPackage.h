// The upload package built from the processing service's data result.
#ifndef MOVELYN_UPLOADPACKAGE_H
#define MOVELYN_UPLOADPACKAGE_H

#include "MovelynTypes.h"

#include <qvplatform/Value.h>

#include <memory>
#include <string>

namespace movelyn {

// Exception names of buildUploadPackage.
inline constexpr const char* kUnknownCalculationType = "UnknownCalculationType";
inline constexpr const char* kSessionCountMismatch = "SessionCountMismatch";
// A session without one of its five series, a series shorter than the
// session's "ee" series, a non-finite value or a gap in the session numbers.
inline constexpr const char* kInconsistentDataSeries = "InconsistentDataSeries";
// The compressor could not be set up.
inline constexpr const char* kCompressionFailed = "CompressionFailed";

// The session text of one session's five series: minute texts joined by "?".
// Throws qvp::NamedException (kInconsistentDataSeries) when a series is
// missing or short or a value is not finite.
[[nodiscard]] std::string sessionText(const qvp::Dict& seriesByName);

// The "Minutes" value of a session text: Base64 of the 4-byte little-endian
// UTF-8 length followed by the gzip stream (nothing for an empty text).
[[nodiscard]] std::string encodeMinutes(const std::string& text);

// One data package with one session per recording session of the data result
// (QVDRStartTime, QVDRSessions, QVDRDataSeries). Throws qvp::NamedException
// named by one of the constants above; nothing is built halfway.
[[nodiscard]] std::shared_ptr<tns1_DataPackage> buildUploadPackage(const qvp::Dict& dataResult);

}  // namespace movelyn

#endif
