// The partner service's data contracts and their enumerations.
//
// Accessors: a field's accessor bears its element name, except where that
// name is not a legal C++ identifier: "_x003C_Name_x003E_k__BackingField"
// gives Name()/setName(), "_Name" gives Name()/setName(). The element names
// themselves are in each class's field table, exactly as on the wire.
//
// An enumeration value 0 means unset; any other value without a text is
// written as an element without content.
#ifndef MOVELYN_MOVELYNTYPES_H
#define MOVELYN_MOVELYNTYPES_H

#include "SoapSerializable.h"

namespace movelyn {

enum tns1_Capabilities : std::int32_t {
    tns1_Capabilities_unset = 0,
    tns1_Capabilities_None = 1,
    tns1_Capabilities_Display = 2,
    tns1_Capabilities_Diagnostics = 3,
};
tns1_Capabilities tns1_Capabilities_fromText(const std::optional<std::string>& text);
std::string tns1_Capabilities_toText(tns1_Capabilities value);

enum tns1_Diagnostics : std::int32_t {
    tns1_Diagnostics_unset = 0,
    tns1_Diagnostics_None = 1,
    tns1_Diagnostics_Halt = 2,
};
tns1_Diagnostics tns1_Diagnostics_fromText(const std::optional<std::string>& text);
std::string tns1_Diagnostics_toText(tns1_Diagnostics value);

enum tns1_DisplayMode : std::int32_t {
    tns1_DisplayMode_unset = 0,
    tns1_DisplayMode_None = 1,
    tns1_DisplayMode_Vigorous = 2,
    tns1_DisplayMode_Mets = 3,
};
tns1_DisplayMode tns1_DisplayMode_fromText(const std::optional<std::string>& text);
std::string tns1_DisplayMode_toText(tns1_DisplayMode value);

enum tns1_DisplayTime : std::int32_t {
    tns1_DisplayTime_unset = 0,
    tns1_DisplayTime_Clock12Hour = 1,
    tns1_DisplayTime_Clock24Hour = 2,
};
tns1_DisplayTime tns1_DisplayTime_fromText(const std::optional<std::string>& text);
std::string tns1_DisplayTime_toText(tns1_DisplayTime value);

enum tns1_LogLevel : std::int32_t {
    tns1_LogLevel_unset = 0,
    tns1_LogLevel_Debug = 1,
    tns1_LogLevel_Informational = 2,
    tns1_LogLevel_Warning = 3,
    tns1_LogLevel_Critical = 4,
    tns1_LogLevel_Fatal = 5,
};
tns1_LogLevel tns1_LogLevel_fromText(const std::optional<std::string>& text);
std::string tns1_LogLevel_toText(tns1_LogLevel value);

enum tns1_Gender : std::int32_t {
    tns1_Gender_unset = 0,
    tns1_Gender_Unknown = 1,
    tns1_Gender_Male = 2,
    tns1_Gender_Female = 3,
};
tns1_Gender tns1_Gender_fromText(const std::optional<std::string>& text);
std::string tns1_Gender_toText(tns1_Gender value);

enum tns1_Handed : std::int32_t {
    tns1_Handed_unset = 0,
    tns1_Handed_Unknown = 1,
    tns1_Handed_Right = 2,
    tns1_Handed_Left = 3,
};
tns1_Handed tns1_Handed_fromText(const std::optional<std::string>& text);
std::string tns1_Handed_toText(tns1_Handed value);

enum tns1_Smoker : std::int32_t {
    tns1_Smoker_unset = 0,
    tns1_Smoker_Unknown = 1,
    tns1_Smoker_Nonsmoker = 2,
    tns1_Smoker_Smoker = 3,
};
tns1_Smoker tns1_Smoker_fromText(const std::optional<std::string>& text);
std::string tns1_Smoker_toText(tns1_Smoker value);

enum tns1_EventId : std::int32_t {
    tns1_EventId_unset = 0,
    tns1_EventId_Unknown = 1,
};
tns1_EventId tns1_EventId_fromText(const std::optional<std::string>& text);
std::string tns1_EventId_toText(tns1_EventId value);

enum tns1_ActivityId : std::int32_t {
    tns1_ActivityId_unset = 0,
    tns1_ActivityId_Unknown = 1,
};
tns1_ActivityId tns1_ActivityId_fromText(const std::optional<std::string>& text);
std::string tns1_ActivityId_toText(tns1_ActivityId value);

class tns1_Version final : public Serializable {
public:
    static constexpr const char* kClassName = "tns1_Version";
    const char* className() const override { return kClassName; }
    const char* nsPrefix() const override { return "tns1"; }
    std::span<const FieldDesc> fields() const override;

    // "_x003C_Major_x003E_k__BackingField"
    std::optional<double> Major() const { return getNumber(0); }
    void setMajor(std::optional<double> v) { setOptional(0, std::move(v)); }
    // "_x003C_Minor_x003E_k__BackingField"
    std::optional<double> Minor() const { return getNumber(1); }
    void setMinor(std::optional<double> v) { setOptional(1, std::move(v)); }
    // "_x003C_Revision_x003E_k__BackingField"
    std::optional<double> Revision() const { return getNumber(2); }
    void setRevision(std::optional<double> v) { setOptional(2, std::move(v)); }
};

class tns1_ArmbandConfig final : public Serializable {
public:
    static constexpr const char* kClassName = "tns1_ArmbandConfig";
    const char* className() const override { return kClassName; }
    const char* nsPrefix() const override { return "tns1"; }
    std::span<const FieldDesc> fields() const override;

    // "_x003C_BatteryLifePercent_x003E_k__BackingField"
    std::optional<double> BatteryLifePercent() const { return getNumber(0); }
    void setBatteryLifePercent(std::optional<double> v) { setOptional(0, std::move(v)); }
    // "_x003C_BoardSeries_x003E_k__BackingField"
    std::optional<double> BoardSeries() const { return getNumber(1); }
    void setBoardSeries(std::optional<double> v) { setOptional(1, std::move(v)); }
    // "_x003C_Capabilities_x003E_k__BackingField"
    tns1_Capabilities Capabilities() const { return static_cast<tns1_Capabilities>(getEnum(2)); }
    void setCapabilities(tns1_Capabilities v) { set(2, static_cast<std::int32_t>(v)); }
    // "_x003C_Diagnostics_x003E_k__BackingField"
    tns1_Diagnostics Diagnostics() const { return static_cast<tns1_Diagnostics>(getEnum(3)); }
    void setDiagnostics(tns1_Diagnostics v) { set(3, static_cast<std::int32_t>(v)); }
    // "_x003C_FirmwareVersion_x003E_k__BackingField"
    std::optional<std::string> FirmwareVersion() const { return getString(4); }
    void setFirmwareVersion(std::optional<std::string> v) { setOptional(4, std::move(v)); }
    // "_x003C_MemoryFreePercent_x003E_k__BackingField"
    std::optional<double> MemoryFreePercent() const { return getNumber(5); }
    void setMemoryFreePercent(std::optional<double> v) { setOptional(5, std::move(v)); }
    // "_x003C_MemoryTotal_x003E_k__BackingField"
    std::optional<double> MemoryTotal() const { return getNumber(6); }
    void setMemoryTotal(std::optional<double> v) { setOptional(6, std::move(v)); }
    // "_x003C_ReferenceTime_x003E_k__BackingField"
    std::optional<DateTime> ReferenceTime() const { return getDate(7); }
    void setReferenceTime(std::optional<DateTime> v) { setOptional(7, std::move(v)); }
    // "_x003C_SerialNumber_x003E_k__BackingField"
    std::optional<std::string> SerialNumber() const { return getString(8); }
    void setSerialNumber(std::optional<std::string> v) { setOptional(8, std::move(v)); }
    // "_x003C_TimeZoneOffset_x003E_k__BackingField"
    std::optional<DateTime> TimeZoneOffset() const { return getDate(9); }
    void setTimeZoneOffset(std::optional<DateTime> v) { setOptional(9, std::move(v)); }
    // "_x003C_Time_x003E_k__BackingField"
    std::optional<DateTime> Time() const { return getDate(10); }
    void setTime(std::optional<DateTime> v) { setOptional(10, std::move(v)); }
    // "_x003C_Version_x003E_k__BackingField"
    std::shared_ptr<tns1_Version> Version() const { return std::static_pointer_cast<tns1_Version>(getObject(11)); }
    void setVersion(std::shared_ptr<tns1_Version> v) {
        set(11, v ? FieldValue(std::shared_ptr<Serializable>(std::move(v))) : FieldValue());
    }
};

class tns3_ArrayOfint final : public SerializableList {
public:
    static constexpr const char* kClassName = "tns3_ArrayOfint";
    const char* className() const override { return kClassName; }
    const char* nsPrefix() const override { return "tns3"; }
    const FieldDesc& itemField() const override;

    // items "int"
    std::vector<double> int_() const;
    void addInt_(std::optional<double> v) {
        if (v) addItem(*v);
    }
};

class tns1_DisplayConfig final : public Serializable {
public:
    static constexpr const char* kClassName = "tns1_DisplayConfig";
    const char* className() const override { return kClassName; }
    const char* nsPrefix() const override { return "tns1"; }
    std::span<const FieldDesc> fields() const override;

    // "_CalorieTargetMessage"
    std::optional<std::string> CalorieTargetMessage() const { return getString(0); }
    void setCalorieTargetMessage(std::optional<std::string> v) { setOptional(0, std::move(v)); }
    // "_ModerateTargetMessage"
    std::optional<std::string> ModerateTargetMessage() const { return getString(1); }
    void setModerateTargetMessage(std::optional<std::string> v) { setOptional(1, std::move(v)); }
    // "_StepsTargetMessage"
    std::optional<std::string> StepsTargetMessage() const { return getString(2); }
    void setStepsTargetMessage(std::optional<std::string> v) { setOptional(2, std::move(v)); }
    // "_VigorousTargetMessage"
    std::optional<std::string> VigorousTargetMessage() const { return getString(3); }
    void setVigorousTargetMessage(std::optional<std::string> v) { setOptional(3, std::move(v)); }
    // "_WelcomeMessage"
    std::optional<std::string> WelcomeMessage() const { return getString(4); }
    void setWelcomeMessage(std::optional<std::string> v) { setOptional(4, std::move(v)); }
    // "_x003C_BinValue_x003E_k__BackingField"
    std::shared_ptr<tns3_ArrayOfint> BinValue() const {
        return std::static_pointer_cast<tns3_ArrayOfint>(getObject(5));
    }
    void setBinValue(std::shared_ptr<tns3_ArrayOfint> v) {
        set(5, v ? FieldValue(std::shared_ptr<Serializable>(std::move(v))) : FieldValue());
    }
    // "_x003C_BinValuesValid_x003E_k__BackingField"
    std::optional<bool> BinValuesValid() const { return getBool(6); }
    void setBinValuesValid(std::optional<bool> v) { setOptional(6, std::move(v)); }
    // "_x003C_CalorieTarget_x003E_k__BackingField"
    std::optional<double> CalorieTarget() const { return getNumber(7); }
    void setCalorieTarget(std::optional<double> v) { setOptional(7, std::move(v)); }
    // "_x003C_DisplayMode_x003E_k__BackingField"
    tns1_DisplayMode DisplayMode() const { return static_cast<tns1_DisplayMode>(getEnum(8)); }
    void setDisplayMode(tns1_DisplayMode v) { set(8, static_cast<std::int32_t>(v)); }
    // "_x003C_DisplayTime_x003E_k__BackingField"
    tns1_DisplayTime DisplayTime() const { return static_cast<tns1_DisplayTime>(getEnum(9)); }
    void setDisplayTime(tns1_DisplayTime v) { set(9, static_cast<std::int32_t>(v)); }
    // "_x003C_ModerateTarget_x003E_k__BackingField"
    std::optional<double> ModerateTarget() const { return getNumber(10); }
    void setModerateTarget(std::optional<double> v) { setOptional(10, std::move(v)); }
    // "_x003C_ModerateThreshold_x003E_k__BackingField"
    std::optional<double> ModerateThreshold() const { return getNumber(11); }
    void setModerateThreshold(std::optional<double> v) { setOptional(11, std::move(v)); }
    // "_x003C_StepsTarget_x003E_k__BackingField"
    std::optional<double> StepsTarget() const { return getNumber(12); }
    void setStepsTarget(std::optional<double> v) { setOptional(12, std::move(v)); }
    // "_x003C_VigorousTarget_x003E_k__BackingField"
    std::optional<double> VigorousTarget() const { return getNumber(13); }
    void setVigorousTarget(std::optional<double> v) { setOptional(13, std::move(v)); }
    // "_x003C_VigorousThreshold_x003E_k__BackingField"
    std::optional<double> VigorousThreshold() const { return getNumber(14); }
    void setVigorousThreshold(std::optional<double> v) { setOptional(14, std::move(v)); }
};

class tns1_ReminderTime final : public Serializable {
public:
    static constexpr const char* kClassName = "tns1_ReminderTime";
    const char* className() const override { return kClassName; }
    const char* nsPrefix() const override { return "tns1"; }
    std::span<const FieldDesc> fields() const override;

    // "_Hour"
    std::optional<double> Hour() const { return getNumber(0); }
    void setHour(std::optional<double> v) { setOptional(0, std::move(v)); }
    // "_Minute"
    std::optional<double> Minute() const { return getNumber(1); }
    void setMinute(std::optional<double> v) { setOptional(1, std::move(v)); }
};

class tns1_Reminder final : public Serializable {
public:
    static constexpr const char* kClassName = "tns1_Reminder";
    const char* className() const override { return kClassName; }
    const char* nsPrefix() const override { return "tns1"; }
    std::span<const FieldDesc> fields() const override;

    // "_Message"
    std::optional<std::string> Message() const { return getString(0); }
    void setMessage(std::optional<std::string> v) { setOptional(0, std::move(v)); }
    // "_x003C_Time_x003E_k__BackingField"
    std::shared_ptr<tns1_ReminderTime> Time() const {
        return std::static_pointer_cast<tns1_ReminderTime>(getObject(1));
    }
    void setTime(std::shared_ptr<tns1_ReminderTime> v) {
        set(1, v ? FieldValue(std::shared_ptr<Serializable>(std::move(v))) : FieldValue());
    }
};

class tns1_ArrayOfReminder final : public SerializableList {
public:
    static constexpr const char* kClassName = "tns1_ArrayOfReminder";
    const char* className() const override { return kClassName; }
    const char* nsPrefix() const override { return "tns1"; }
    const FieldDesc& itemField() const override;

    // items "Reminder"
    std::vector<std::shared_ptr<tns1_Reminder>> Reminder() const;
    void addReminder(std::shared_ptr<tns1_Reminder> v) {
        if (v) addItem(std::shared_ptr<Serializable>(std::move(v)));
    }
};

class tns1_SubjectConfig final : public Serializable {
public:
    static constexpr const char* kClassName = "tns1_SubjectConfig";
    const char* className() const override { return kClassName; }
    const char* nsPrefix() const override { return "tns1"; }
    std::span<const FieldDesc> fields() const override;

    // "_Id"
    std::optional<std::string> Id() const { return getString(0); }
    void setId(std::optional<std::string> v) { setOptional(0, std::move(v)); }
    // "_x003C_DateOfBirth_x003E_k__BackingField"
    std::optional<DateTime> DateOfBirth() const { return getDate(1); }
    void setDateOfBirth(std::optional<DateTime> v) { setOptional(1, std::move(v)); }
    // "_x003C_Gender_x003E_k__BackingField"
    tns1_Gender Gender() const { return static_cast<tns1_Gender>(getEnum(2)); }
    void setGender(tns1_Gender v) { set(2, static_cast<std::int32_t>(v)); }
    // "_x003C_Handed_x003E_k__BackingField"
    tns1_Handed Handed() const { return static_cast<tns1_Handed>(getEnum(3)); }
    void setHanded(tns1_Handed v) { set(3, static_cast<std::int32_t>(v)); }
    // "_x003C_Height_x003E_k__BackingField"
    std::optional<double> Height() const { return getNumber(4); }
    void setHeight(std::optional<double> v) { setOptional(4, std::move(v)); }
    // "_x003C_Smoker_x003E_k__BackingField"
    tns1_Smoker Smoker() const { return static_cast<tns1_Smoker>(getEnum(5)); }
    void setSmoker(tns1_Smoker v) { set(5, static_cast<std::int32_t>(v)); }
    // "_x003C_Weight_x003E_k__BackingField"
    std::optional<double> Weight() const { return getNumber(6); }
    void setWeight(std::optional<double> v) { setOptional(6, std::move(v)); }
};

class tns1_UserInfo final : public Serializable {
public:
    static constexpr const char* kClassName = "tns1_UserInfo";
    const char* className() const override { return kClassName; }
    const char* nsPrefix() const override { return "tns1"; }
    std::span<const FieldDesc> fields() const override;

    // "_x003C_ArmbandConfig_x003E_k__BackingField"
    std::shared_ptr<tns1_ArmbandConfig> ArmbandConfig() const {
        return std::static_pointer_cast<tns1_ArmbandConfig>(getObject(0));
    }
    void setArmbandConfig(std::shared_ptr<tns1_ArmbandConfig> v) {
        set(0, v ? FieldValue(std::shared_ptr<Serializable>(std::move(v))) : FieldValue());
    }
    // "_x003C_DisplayConfig_x003E_k__BackingField"
    std::shared_ptr<tns1_DisplayConfig> DisplayConfig() const {
        return std::static_pointer_cast<tns1_DisplayConfig>(getObject(1));
    }
    void setDisplayConfig(std::shared_ptr<tns1_DisplayConfig> v) {
        set(1, v ? FieldValue(std::shared_ptr<Serializable>(std::move(v))) : FieldValue());
    }
    // "_x003C_HasDisplay_x003E_k__BackingField"
    std::optional<bool> HasDisplay() const { return getBool(2); }
    void setHasDisplay(std::optional<bool> v) { setOptional(2, std::move(v)); }
    // "_x003C_LogLevel_x003E_k__BackingField"
    tns1_LogLevel LogLevel() const { return static_cast<tns1_LogLevel>(getEnum(3)); }
    void setLogLevel(tns1_LogLevel v) { set(3, static_cast<std::int32_t>(v)); }
    // "_x003C_Reminders_x003E_k__BackingField"
    std::shared_ptr<tns1_ArrayOfReminder> Reminders() const {
        return std::static_pointer_cast<tns1_ArrayOfReminder>(getObject(4));
    }
    void setReminders(std::shared_ptr<tns1_ArrayOfReminder> v) {
        set(4, v ? FieldValue(std::shared_ptr<Serializable>(std::move(v))) : FieldValue());
    }
    // "_x003C_SecurityToken_x003E_k__BackingField"
    std::optional<std::string> SecurityToken() const { return getString(5); }
    void setSecurityToken(std::optional<std::string> v) { setOptional(5, std::move(v)); }
    // "_x003C_SubjectConfig_x003E_k__BackingField"
    std::shared_ptr<tns1_SubjectConfig> SubjectConfig() const {
        return std::static_pointer_cast<tns1_SubjectConfig>(getObject(6));
    }
    void setSubjectConfig(std::shared_ptr<tns1_SubjectConfig> v) {
        set(6, v ? FieldValue(std::shared_ptr<Serializable>(std::move(v))) : FieldValue());
    }
    // "_x003C_UserName_x003E_k__BackingField"
    std::optional<std::string> UserName() const { return getString(7); }
    void setUserName(std::optional<std::string> v) { setOptional(7, std::move(v)); }
};

class tns1_LogEntry final : public Serializable {
public:
    static constexpr const char* kClassName = "tns1_LogEntry";
    const char* className() const override { return kClassName; }
    const char* nsPrefix() const override { return "tns1"; }
    std::span<const FieldDesc> fields() const override;

    // "_x003C_ActivityId_x003E_k__BackingField"
    tns1_ActivityId ActivityId() const { return static_cast<tns1_ActivityId>(getEnum(0)); }
    void setActivityId(tns1_ActivityId v) { set(0, static_cast<std::int32_t>(v)); }
    // "_x003C_EventDetail_x003E_k__BackingField"
    std::optional<std::string> EventDetail() const { return getString(1); }
    void setEventDetail(std::optional<std::string> v) { setOptional(1, std::move(v)); }
    // "_x003C_EventId_x003E_k__BackingField"
    tns1_EventId EventId() const { return static_cast<tns1_EventId>(getEnum(2)); }
    void setEventId(tns1_EventId v) { set(2, static_cast<std::int32_t>(v)); }
    // "_x003C_Level_x003E_k__BackingField"
    tns1_LogLevel Level() const { return static_cast<tns1_LogLevel>(getEnum(3)); }
    void setLevel(tns1_LogLevel v) { set(3, static_cast<std::int32_t>(v)); }
};

class tns1_Associated final : public Serializable {
public:
    static constexpr const char* kClassName = "tns1_Associated";
    const char* className() const override { return kClassName; }
    const char* nsPrefix() const override { return "tns1"; }
    std::span<const FieldDesc> fields() const override;

    // "IsAssociated"
    std::optional<bool> IsAssociated() const { return getBool(0); }
    void setIsAssociated(std::optional<bool> v) { setOptional(0, std::move(v)); }
    // "UserName"
    std::optional<std::string> UserName() const { return getString(1); }
    void setUserName(std::optional<std::string> v) { setOptional(1, std::move(v)); }
};

class tns1_DataSession final : public Serializable {
public:
    static constexpr const char* kClassName = "tns1_DataSession";
    const char* className() const override { return kClassName; }
    const char* nsPrefix() const override { return "tns1"; }
    std::span<const FieldDesc> fields() const override;

    // "EndTime"
    std::optional<DateTime> EndTime() const { return getDate(0); }
    void setEndTime(std::optional<DateTime> v) { setOptional(0, std::move(v)); }
    // "IsOffBody"
    std::optional<bool> IsOffBody() const { return getBool(1); }
    void setIsOffBody(std::optional<bool> v) { setOptional(1, std::move(v)); }
    // "Minutes"
    std::optional<std::string> Minutes() const { return getString(2); }
    void setMinutes(std::optional<std::string> v) { setOptional(2, std::move(v)); }
    // "OffBodyEe"
    std::optional<double> OffBodyEe() const { return getNumber(3); }
    void setOffBodyEe(std::optional<double> v) { setOptional(3, std::move(v)); }
    // "OffBodyMets"
    std::optional<double> OffBodyMets() const { return getNumber(4); }
    void setOffBodyMets(std::optional<double> v) { setOptional(4, std::move(v)); }
    // "OffBodySleep"
    std::optional<bool> OffBodySleep() const { return getBool(5); }
    void setOffBodySleep(std::optional<bool> v) { setOptional(5, std::move(v)); }
    // "StartTime"
    std::optional<DateTime> StartTime() const { return getDate(6); }
    void setStartTime(std::optional<DateTime> v) { setOptional(6, std::move(v)); }
};

class tns1_ArrayOfDataSession final : public SerializableList {
public:
    static constexpr const char* kClassName = "tns1_ArrayOfDataSession";
    const char* className() const override { return kClassName; }
    const char* nsPrefix() const override { return "tns1"; }
    const FieldDesc& itemField() const override;

    // items "DataSession"
    std::vector<std::shared_ptr<tns1_DataSession>> DataSession() const;
    void addDataSession(std::shared_ptr<tns1_DataSession> v) {
        if (v) addItem(std::shared_ptr<Serializable>(std::move(v)));
    }
};

class tns1_DataPackage final : public Serializable {
public:
    static constexpr const char* kClassName = "tns1_DataPackage";
    const char* className() const override { return kClassName; }
    const char* nsPrefix() const override { return "tns1"; }
    std::span<const FieldDesc> fields() const override;

    // "_x003C_Sessions_x003E_k__BackingField"
    std::shared_ptr<tns1_ArrayOfDataSession> Sessions() const {
        return std::static_pointer_cast<tns1_ArrayOfDataSession>(getObject(0));
    }
    void setSessions(std::shared_ptr<tns1_ArrayOfDataSession> v) {
        set(0, v ? FieldValue(std::shared_ptr<Serializable>(std::move(v))) : FieldValue());
    }
    // "_x003C_StartTime_x003E_k__BackingField"
    std::optional<DateTime> StartTime() const { return getDate(1); }
    void setStartTime(std::optional<DateTime> v) { setOptional(1, std::move(v)); }
};
}  // namespace movelyn

#endif
