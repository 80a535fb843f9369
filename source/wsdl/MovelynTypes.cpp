#include "MovelynTypes.h"

namespace movelyn {

namespace {

template <std::size_t N>
std::int32_t enumFromText(const std::optional<std::string>& text, const char* const (&texts)[N]) {
    if (!text) return 0;
    for (std::size_t i = 0; i < N; ++i)
        if (*text == texts[i]) return static_cast<std::int32_t>(i + 1);
    return 0;
}

template <std::size_t N>
std::string enumToText(std::int32_t value, const char* const (&texts)[N]) {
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

std::span<const FieldDesc> tns1_Version::fields() const {
    static const FieldDesc table[] = {
        {"_x003C_Major_x003E_k__BackingField", FieldKind::Number},
        {"_x003C_Minor_x003E_k__BackingField", FieldKind::Number},
        {"_x003C_Revision_x003E_k__BackingField", FieldKind::Number},
    };
    return table;
}

std::span<const FieldDesc> tns1_ArmbandConfig::fields() const {
    static const FieldDesc table[] = {
        {"_x003C_BatteryLifePercent_x003E_k__BackingField", FieldKind::Number},
        {"_x003C_BoardSeries_x003E_k__BackingField", FieldKind::Number},
        {"_x003C_Capabilities_x003E_k__BackingField", FieldKind::Enumeration, nullptr,
         [](const std::optional<std::string>& s) -> std::int32_t { return tns1_Capabilities_fromText(s); },
         [](std::int32_t v) { return tns1_Capabilities_toText(static_cast<tns1_Capabilities>(v)); }},
        {"_x003C_Diagnostics_x003E_k__BackingField", FieldKind::Enumeration, nullptr,
         [](const std::optional<std::string>& s) -> std::int32_t { return tns1_Diagnostics_fromText(s); },
         [](std::int32_t v) { return tns1_Diagnostics_toText(static_cast<tns1_Diagnostics>(v)); }},
        {"_x003C_FirmwareVersion_x003E_k__BackingField", FieldKind::String},
        {"_x003C_MemoryFreePercent_x003E_k__BackingField", FieldKind::Number},
        {"_x003C_MemoryTotal_x003E_k__BackingField", FieldKind::Number},
        {"_x003C_ReferenceTime_x003E_k__BackingField", FieldKind::DateTime},
        {"_x003C_SerialNumber_x003E_k__BackingField", FieldKind::String},
        {"_x003C_TimeZoneOffset_x003E_k__BackingField", FieldKind::DateTime},
        {"_x003C_Time_x003E_k__BackingField", FieldKind::DateTime},
        {"_x003C_Version_x003E_k__BackingField", FieldKind::Contract, "tns1_Version"},
    };
    return table;
}

const FieldDesc& tns3_ArrayOfint::itemField() const {
    static const FieldDesc f{"int", FieldKind::Number, nullptr, nullptr, nullptr, true};
    return f;
}

std::vector<double> tns3_ArrayOfint::int_() const {
    std::vector<double> out;
    for (const auto& v : itemValues())
        if (auto* d = std::get_if<double>(&v)) out.push_back(*d);
    return out;
}

std::span<const FieldDesc> tns1_DisplayConfig::fields() const {
    static const FieldDesc table[] = {
        {"_CalorieTargetMessage", FieldKind::String},
        {"_ModerateTargetMessage", FieldKind::String},
        {"_StepsTargetMessage", FieldKind::String},
        {"_VigorousTargetMessage", FieldKind::String},
        {"_WelcomeMessage", FieldKind::String},
        {"_x003C_BinValue_x003E_k__BackingField", FieldKind::List, "tns3_ArrayOfint"},
        {"_x003C_BinValuesValid_x003E_k__BackingField", FieldKind::Boolean},
        {"_x003C_CalorieTarget_x003E_k__BackingField", FieldKind::Number},
        {"_x003C_DisplayMode_x003E_k__BackingField", FieldKind::Enumeration, nullptr,
         [](const std::optional<std::string>& s) -> std::int32_t { return tns1_DisplayMode_fromText(s); },
         [](std::int32_t v) { return tns1_DisplayMode_toText(static_cast<tns1_DisplayMode>(v)); }},
        {"_x003C_DisplayTime_x003E_k__BackingField", FieldKind::Enumeration, nullptr,
         [](const std::optional<std::string>& s) -> std::int32_t { return tns1_DisplayTime_fromText(s); },
         [](std::int32_t v) { return tns1_DisplayTime_toText(static_cast<tns1_DisplayTime>(v)); }},
        {"_x003C_ModerateTarget_x003E_k__BackingField", FieldKind::Number},
        {"_x003C_ModerateThreshold_x003E_k__BackingField", FieldKind::Number},
        {"_x003C_StepsTarget_x003E_k__BackingField", FieldKind::Number},
        {"_x003C_VigorousTarget_x003E_k__BackingField", FieldKind::Number},
        {"_x003C_VigorousThreshold_x003E_k__BackingField", FieldKind::Number},
    };
    return table;
}

std::span<const FieldDesc> tns1_ReminderTime::fields() const {
    static const FieldDesc table[] = {
        {"_Hour", FieldKind::Number, nullptr, nullptr, nullptr, true},  // read as integers by the application
        {"_Minute", FieldKind::Number, nullptr, nullptr, nullptr, true},
    };
    return table;
}

std::span<const FieldDesc> tns1_Reminder::fields() const {
    static const FieldDesc table[] = {
        {"_Message", FieldKind::String},
        {"_x003C_Time_x003E_k__BackingField", FieldKind::Contract, "tns1_ReminderTime"},
    };
    return table;
}

const FieldDesc& tns1_ArrayOfReminder::itemField() const {
    static const FieldDesc f{"Reminder", FieldKind::Contract, "tns1_Reminder"};
    return f;
}

std::vector<std::shared_ptr<tns1_Reminder>> tns1_ArrayOfReminder::Reminder() const {
    std::vector<std::shared_ptr<tns1_Reminder>> out;
    for (const auto& v : itemValues())
        if (auto* o = std::get_if<std::shared_ptr<Serializable>>(&v))
            out.push_back(std::static_pointer_cast<tns1_Reminder>(*o));
    return out;
}

std::span<const FieldDesc> tns1_SubjectConfig::fields() const {
    static const FieldDesc table[] = {
        {"_Id", FieldKind::String},
        {"_x003C_DateOfBirth_x003E_k__BackingField", FieldKind::DateTime},
        {"_x003C_Gender_x003E_k__BackingField", FieldKind::Enumeration, nullptr,
         [](const std::optional<std::string>& s) -> std::int32_t { return tns1_Gender_fromText(s); },
         [](std::int32_t v) { return tns1_Gender_toText(static_cast<tns1_Gender>(v)); }},
        {"_x003C_Handed_x003E_k__BackingField", FieldKind::Enumeration, nullptr,
         [](const std::optional<std::string>& s) -> std::int32_t { return tns1_Handed_fromText(s); },
         [](std::int32_t v) { return tns1_Handed_toText(static_cast<tns1_Handed>(v)); }},
        {"_x003C_Height_x003E_k__BackingField", FieldKind::Number},
        {"_x003C_Smoker_x003E_k__BackingField", FieldKind::Enumeration, nullptr,
         [](const std::optional<std::string>& s) -> std::int32_t { return tns1_Smoker_fromText(s); },
         [](std::int32_t v) { return tns1_Smoker_toText(static_cast<tns1_Smoker>(v)); }},
        {"_x003C_Weight_x003E_k__BackingField", FieldKind::Number},
    };
    return table;
}

std::span<const FieldDesc> tns1_UserInfo::fields() const {
    static const FieldDesc table[] = {
        {"_x003C_ArmbandConfig_x003E_k__BackingField", FieldKind::Contract, "tns1_ArmbandConfig"},
        {"_x003C_DisplayConfig_x003E_k__BackingField", FieldKind::Contract, "tns1_DisplayConfig"},
        {"_x003C_HasDisplay_x003E_k__BackingField", FieldKind::Boolean},
        {"_x003C_LogLevel_x003E_k__BackingField", FieldKind::Enumeration, nullptr,
         [](const std::optional<std::string>& s) -> std::int32_t { return tns1_LogLevel_fromText(s); },
         [](std::int32_t v) { return tns1_LogLevel_toText(static_cast<tns1_LogLevel>(v)); }},
        {"_x003C_Reminders_x003E_k__BackingField", FieldKind::List, "tns1_ArrayOfReminder"},
        {"_x003C_SecurityToken_x003E_k__BackingField", FieldKind::String},
        {"_x003C_SubjectConfig_x003E_k__BackingField", FieldKind::Contract, "tns1_SubjectConfig"},
        {"_x003C_UserName_x003E_k__BackingField", FieldKind::String},
    };
    return table;
}

std::span<const FieldDesc> tns1_LogEntry::fields() const {
    static const FieldDesc table[] = {
        {"_x003C_ActivityId_x003E_k__BackingField", FieldKind::Enumeration, nullptr,
         [](const std::optional<std::string>& s) -> std::int32_t { return tns1_ActivityId_fromText(s); },
         [](std::int32_t v) { return tns1_ActivityId_toText(static_cast<tns1_ActivityId>(v)); }},
        {"_x003C_EventDetail_x003E_k__BackingField", FieldKind::String},
        {"_x003C_EventId_x003E_k__BackingField", FieldKind::Enumeration, nullptr,
         [](const std::optional<std::string>& s) -> std::int32_t { return tns1_EventId_fromText(s); },
         [](std::int32_t v) { return tns1_EventId_toText(static_cast<tns1_EventId>(v)); }},
        {"_x003C_Level_x003E_k__BackingField", FieldKind::Enumeration, nullptr,
         [](const std::optional<std::string>& s) -> std::int32_t { return tns1_LogLevel_fromText(s); },
         [](std::int32_t v) { return tns1_LogLevel_toText(static_cast<tns1_LogLevel>(v)); }},
    };
    return table;
}

std::span<const FieldDesc> tns1_Associated::fields() const {
    static const FieldDesc table[] = {
        {"IsAssociated", FieldKind::Boolean},
        {"UserName", FieldKind::String},
    };
    return table;
}

std::span<const FieldDesc> tns1_DataSession::fields() const {
    static const FieldDesc table[] = {
        {"EndTime", FieldKind::DateTime},   {"IsOffBody", FieldKind::Boolean},  {"Minutes", FieldKind::String},
        {"OffBodyEe", FieldKind::Number},   {"OffBodyMets", FieldKind::Number}, {"OffBodySleep", FieldKind::Boolean},
        {"StartTime", FieldKind::DateTime},
    };
    return table;
}

const FieldDesc& tns1_ArrayOfDataSession::itemField() const {
    static const FieldDesc f{"DataSession", FieldKind::Contract, "tns1_DataSession"};
    return f;
}

std::vector<std::shared_ptr<tns1_DataSession>> tns1_ArrayOfDataSession::DataSession() const {
    std::vector<std::shared_ptr<tns1_DataSession>> out;
    for (const auto& v : itemValues())
        if (auto* o = std::get_if<std::shared_ptr<Serializable>>(&v))
            out.push_back(std::static_pointer_cast<tns1_DataSession>(*o));
    return out;
}

std::span<const FieldDesc> tns1_DataPackage::fields() const {
    static const FieldDesc table[] = {
        {"_x003C_Sessions_x003E_k__BackingField", FieldKind::List, "tns1_ArrayOfDataSession"},
        {"_x003C_StartTime_x003E_k__BackingField", FieldKind::DateTime},
    };
    return table;
}
}  // namespace movelyn
