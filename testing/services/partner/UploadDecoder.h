// The partner's side of an UploadData request: the package's sessions with
// their minutes decoded as the partner reads them (Base64, the 4-byte
// little-endian length, the gzip stream, minutes split at "?", fields at
// "|"). Written independently of the client's encoder.
#ifndef QVTEST_UPLOADDECODER_H
#define QVTEST_UPLOADDECODER_H

#include "PartnerStandIn.h"

#include <optional>
#include <string>
#include <vector>

namespace qvtest {

struct UploadedMinute {
    std::string ee, mets, lyingDown, sleeping, steps;  // the field texts
};

struct UploadedSession {
    std::string startTime;  // the date-time texts as sent
    std::string endTime;
    std::string minutesBase64;
    std::uint32_t declaredLength = 0;
    std::string text;  // the inflated session text
    std::vector<UploadedMinute> minutes;
};

struct UploadedPackage {
    std::string securityToken;
    std::string startTime;
    std::vector<UploadedSession> sessions;
};

// The package of an UploadData request; none (and why) when the request is
// not one or a session does not decode (bad Base64, a length that differs
// from the inflated text, a damaged gzip stream, a minute without five
// fields).
std::optional<UploadedPackage> decodeUpload(const RecordedRequest& request, std::string* why = nullptr);

// Standard Base64 decoding; none for a character outside the alphabet or a
// bad length.
std::optional<std::string> base64Decode(const std::string& text);
// A whole gzip stream inflated; none when it is damaged or has trailing bytes.
std::optional<std::string> gunzip(const std::string& bytes);

}  // namespace qvtest

#endif
