/*
 * Converts the service's enumerations between their wire texts and their numbers, and picks the
 * numbers out of an integer list. Each fromText/toText pair holds its own copy of one text array,
 * and both directions go through two shared templates that treat a number as a one-based position
 * in that array. The arrays must therefore list the texts in the order of the enum's values, and
 * both copies must change together, or a value would be read as one member and written as another.
 */
#include "MovelynTypes.h"

namespace movelyn {

namespace {

// Returns the one-based position of the text, so "Diagnostics" in {"None", "Display",
// "Diagnostics"} is found at i = 2 and gives 3. N is deduced from the array, so a longer array
// needs no change here. The comparison is exact, including case.
template <std::size_t N>
std::int32_t enumFromText(const std::optional<std::string>& text, const char* const (&texts)[N]) {
    if (!text) return 0;
    for (std::size_t i = 0; i < N; ++i)
        if (*text == texts[i]) return static_cast<std::int32_t>(i + 1);
    // An unknown text ends as 0, just like a missing one, so the caller cannot tell the two apart
    // and the received text is not kept.
    return 0;
}

template <std::size_t N>
std::string enumToText(std::int32_t value, const char* const (&texts)[N]) {
    // Keeps the index below inside the array: 0 (unset), negative numbers and numbers above N all
    // give an empty string. With N = 3, value 3 reads texts[2], while 4 stops here.
    if (value < 1 || static_cast<std::size_t>(value) > N) return {};
    return texts[value - 1];
}

}  // namespace

tns1_Capabilities tns1_Capabilities_fromText(const std::optional<std::string>& text) {
    static const char* const texts[] = {"None", "Display", "Diagnostics"};
    return static_cast<tns1_Capabilities>(enumFromText(text, texts));
}

std::string tns1_Capabilities_toText(tns1_Capabilities value) {
    static const char* const texts[] = {"None", "Display", "Diagnostics"};
    return enumToText(value, texts);
}

tns1_Diagnostics tns1_Diagnostics_fromText(const std::optional<std::string>& text) {
    static const char* const texts[] = {"None", "Halt"};
    return static_cast<tns1_Diagnostics>(enumFromText(text, texts));
}

std::string tns1_Diagnostics_toText(tns1_Diagnostics value) {
    static const char* const texts[] = {"None", "Halt"};
    return enumToText(value, texts);
}

tns1_DisplayMode tns1_DisplayMode_fromText(const std::optional<std::string>& text) {
    static const char* const texts[] = {"None", "Vigorous", "Mets"};
    return static_cast<tns1_DisplayMode>(enumFromText(text, texts));
}

std::string tns1_DisplayMode_toText(tns1_DisplayMode value) {
    static const char* const texts[] = {"None", "Vigorous", "Mets"};
    return enumToText(value, texts);
}

tns1_DisplayTime tns1_DisplayTime_fromText(const std::optional<std::string>& text) {
    static const char* const texts[] = {"Clock12Hour", "Clock24Hour"};
    return static_cast<tns1_DisplayTime>(enumFromText(text, texts));
}

std::string tns1_DisplayTime_toText(tns1_DisplayTime value) {
    static const char* const texts[] = {"Clock12Hour", "Clock24Hour"};
    return enumToText(value, texts);
}

tns1_LogLevel tns1_LogLevel_fromText(const std::optional<std::string>& text) {
    static const char* const texts[] = {"Debug", "Informational", "Warning", "Critical", "Fatal"};
    return static_cast<tns1_LogLevel>(enumFromText(text, texts));
}

std::string tns1_LogLevel_toText(tns1_LogLevel value) {
    static const char* const texts[] = {"Debug", "Informational", "Warning", "Critical", "Fatal"};
    return enumToText(value, texts);
}

tns1_Gender tns1_Gender_fromText(const std::optional<std::string>& text) {
    static const char* const texts[] = {"Unknown", "Male", "Female"};
    return static_cast<tns1_Gender>(enumFromText(text, texts));
}

std::string tns1_Gender_toText(tns1_Gender value) {
    static const char* const texts[] = {"Unknown", "Male", "Female"};
    return enumToText(value, texts);
}

tns1_Handed tns1_Handed_fromText(const std::optional<std::string>& text) {
    static const char* const texts[] = {"Unknown", "Right", "Left"};
    return static_cast<tns1_Handed>(enumFromText(text, texts));
}

std::string tns1_Handed_toText(tns1_Handed value) {
    static const char* const texts[] = {"Unknown", "Right", "Left"};
    return enumToText(value, texts);
}

tns1_Smoker tns1_Smoker_fromText(const std::optional<std::string>& text) {
    static const char* const texts[] = {"Unknown", "Nonsmoker", "Smoker"};
    return static_cast<tns1_Smoker>(enumFromText(text, texts));
}

std::string tns1_Smoker_toText(tns1_Smoker value) {
    static const char* const texts[] = {"Unknown", "Nonsmoker", "Smoker"};
    return enumToText(value, texts);
}

// With a single known text, any text but "Unknown" comes back as unset.
tns1_EventId tns1_EventId_fromText(const std::optional<std::string>& text) {
    static const char* const texts[] = {"Unknown"};
    return static_cast<tns1_EventId>(enumFromText(text, texts));
}

std::string tns1_EventId_toText(tns1_EventId value) {
    static const char* const texts[] = {"Unknown"};
    return enumToText(value, texts);
}

tns1_ActivityId tns1_ActivityId_fromText(const std::optional<std::string>& text) {
    static const char* const texts[] = {"Unknown"};
    return static_cast<tns1_ActivityId>(enumFromText(text, texts));
}

std::string tns1_ActivityId_toText(tns1_ActivityId value) {
    static const char* const texts[] = {"Unknown"};
    return enumToText(value, texts);
}

// Copies the numbers into a new vector in list order. Items that hold something other than a
// double are skipped, so an index in the result need not match the index in itemValues().
std::vector<double> tns3_ArrayOfint::int_() const {
    std::vector<double> out;
    for (const auto& v : itemValues())
        if (auto* d = std::get_if<double>(&v)) out.push_back(*d);
    return out;
}

}  // namespace movelyn
