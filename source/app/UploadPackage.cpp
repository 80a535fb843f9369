/*
 * Turns one armband data read into the package that is uploaded to the partner. buildUploadPackage
 * sorts the series into sessions by their session number and checks the session count. For each
 * session, sessionText then merges the five series minute by minute into one text, and
 * encodeMinutes packs that text. Inconsistent input ends in a qvp::NamedException, so the caller
 * gets a whole package or none.
 */
#include "UploadPackage.h"

#include "DataBase64.h"
#include "DataGzip.h"
#include "DataSeriesValue.h"

#include <QVKeys.h>

#include <qvplatform/Error.h>

#include <cmath>
#include <limits>
#include <vector>

namespace movelyn {

namespace {

// sessionText requires each of these names, so they must stay the same as the names seriesName
// returns.
constexpr const char* kSeriesNames[] = {"ee", "sleep", "layingDown", "steps", "mets"};

// Matches one exact code: a sum such as 3 (1 + 2) gives nullptr, which buildUploadPackage turns
// into an exception.
const char* seriesName(std::uint64_t code) {
    switch (code) {
        case 1: return "ee";
        case 2: return "sleep";
        case 4: return "layingDown";
        case 8: return "steps";
        case 16: return "mets";
        default: return nullptr;
    }
}

// Used for the text of an error: a double 3.0 reads "3", 2.5 reads "2.500000", and a value that is
// no number "(null)".
std::string numberText(const qvp::Value& v) {
    if (v.numberKind() == qvp::NumberKind::Float || v.numberKind() == qvp::NumberKind::Double) {
        const double d = v.asDouble();
        // Infinity equals its own floor, so the finite test is what keeps it out of the integer
        // cast.
        if (d == std::floor(d) && std::isfinite(d)) return std::to_string(static_cast<long long>(d));
        return std::to_string(d);
    }
    if (v.isNumber()) return std::to_string(v.asInt64());
    return "(null)";
}

[[noreturn]] void inconsistent(const std::string& reason) {
    throw qvp::NamedException(kInconsistentDataSeries, reason);
}

// A null session marks a slot that no series has named yet.
struct WorkingSession {
    std::shared_ptr<tns1_DataSession> session;
    qvp::Dict series;
};

}  // namespace

std::string sessionText(const qvp::Dict& seriesByName) {
    for (const char* name : kSeriesNames) {
        if (!seriesByName.get(name).isArray()) inconsistent(std::string("Session has no ") + name + " series");
    }
    const qvp::Array& ee = seriesByName.get("ee").asArray();
    const qvp::Array& mets = seriesByName.get("mets").asArray();
    const qvp::Array& lying = seriesByName.get("layingDown").asArray();
    const qvp::Array& sleep = seriesByName.get("sleep").asArray();
    const qvp::Array& steps = seriesByName.get("steps").asArray();
    // The ee series sets the length: with 3 ee values and 5 mets values, the last two mets are
    // left out, while a shorter series is refused.
    const std::size_t minutes = ee.size();
    if (mets.size() < minutes || lying.size() < minutes || sleep.size() < minutes || steps.size() < minutes)
        inconsistent("A series is shorter than the session's ee series");

    std::string text;
    // Only a starting capacity; a longer text still grows.
    text.reserve(minutes * 15);
    DataSeriesValue minute;
    for (std::size_t i = 0; i < minutes; ++i) {
        for (const qvp::Array* a : {&ee, &mets, &lying, &sleep, &steps}) {
            if (!(*a)[i].isNumber()) inconsistent("A series value is not a number");
        }
        minute.setEe(ee[i].asDouble());
        minute.setMets(mets[i].asDouble());
        minute.setLyingDown(lying[i].asDouble());
        minute.setSleeping(sleep[i].asDouble());
        minute.setSteps(steps[i].asDouble());
        if (!minute.isFinite()) inconsistent("A series value is not finite");
        // The separator stands between minutes only, so an empty ee series gives an empty text.
        if (i != 0) text += '?';
        minute.appendTo(text);
    }
    return text;
}

std::string encodeMinutes(const std::string& text) {
    // The length prefix has four bytes and could not hold a larger size.
    if (text.size() > std::numeric_limits<std::uint32_t>::max()) inconsistent("Session text too long");
    const auto len = static_cast<std::uint32_t>(text.size());
    // The uncompressed length, lowest byte first: 300 becomes 2C 01 00 00.
    qvp::Bytes bytes{static_cast<std::uint8_t>(len), static_cast<std::uint8_t>(len >> 8),
                     static_cast<std::uint8_t>(len >> 16), static_cast<std::uint8_t>(len >> 24)};
    // An empty text skips the compressor and is sent as its zero length alone.
    if (!text.empty()) {
        auto gz = gzipDeflate(qvp::Bytes(text.begin(), text.end()));
        if (!gz) throw qvp::NamedException(kCompressionFailed, "The compressor could not be set up");
        bytes.insert(bytes.end(), gz->begin(), gz->end());
    }
    return base64Encoding(bytes);
}

std::shared_ptr<tns1_DataPackage> buildUploadPackage(const qvp::Dict& dataResult) {
    auto package = std::make_shared<tns1_DataPackage>();
    package->setStartTime(DateTime{dataResult.get(kQVDRStartTime).asDouble()});
    const std::int64_t expected = dataResult.get(kQVDRSessions).asInt64();

    // series go to the session their number names; a session is made by the
    // first series that names it
    std::vector<WorkingSession> sessions;
    for (const qvp::Value& entry : dataResult.get(kQVDRDataSeries).asArray()) {
        const qvp::Dict& series = entry.asDict();
        const char* name = seriesName(series.get(kQVDSCalculation).asUInt64());
        if (name == nullptr)
            throw qvp::NamedException(
                kUnknownCalculationType,
                "QV Calculation type " + numberText(series.get(kQVDSCalculation)) + " is unknown!");
        const qvp::Value& numberValue = series.get(kQVDSSessionNum);
        // The upper bound also limits the resize below to 65536 slots.
        if (!numberValue.isNumber() || numberValue.asInt64() < 0 || numberValue.asInt64() > 0xFFFF)
            inconsistent("A series has no valid session number");
        const auto n = static_cast<std::size_t>(numberValue.asInt64());
        // Series may come in any order: a first number of 2 makes three slots, 0 and 1 still
        // empty. Resizing can move the slots, so the reference is taken afterwards.
        if (n >= sessions.size()) sessions.resize(n + 1);
        WorkingSession& ws = sessions[n];
        // The session's times come from the first series that names it; those of later series are
        // not compared.
        if (!ws.session) {
            ws.session = std::make_shared<tns1_DataSession>();
            ws.session->setStartTime(DateTime{series.get(kQVDSStartTime).asDouble()});
            ws.session->setEndTime(DateTime{series.get(kQVDSEndTime).asDouble()});
        }
        ws.series.set(name, series.get(kQVDSValues));
    }
    // This is the highest session number plus one, not the number of sessions that have series:
    // numbers 0 and 2 give 3. If 3 were expected, the gap at 1 is caught in the loop below.
    const std::size_t found = sessions.size();
    if (static_cast<std::int64_t>(found) != expected) {
        throw qvp::NamedException(
            kSessionCountMismatch,
            "Processed " + std::to_string(found) + " sessions, but was expecting " + std::to_string(expected));
    }

    auto array = std::make_shared<tns1_ArrayOfDataSession>();
    // Sessions go into the package in number order, whatever order their series came in.
    for (std::size_t i = 0; i < sessions.size(); ++i) {
        WorkingSession& ws = sessions[i];
        if (!ws.session) inconsistent("Session " + std::to_string(i) + " has no series");
        ws.session->setMinutes(encodeMinutes(sessionText(ws.series)));
        array->addDataSession(ws.session);
    }
    package->setSessions(array);
    return package;
}

}  // namespace movelyn
