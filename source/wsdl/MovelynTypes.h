// The partner service's data contracts and their enumerations.
//
// Accessors: a field's accessor bears its element name, except where that
// name is not a legal C++ identifier: "_x003C_Name_x003E_k__BackingField"
// gives Name()/setName(), "_Name" gives Name()/setName(). The element names
// themselves are in each class's field table (kFields), exactly as on the
// wire; an accessor finds its field there by that name when it is compiled.
//
// An enumeration value 0 means unset; any other value without a text is
// written as an element without content.
#ifndef MOVELYN_MOVELYNTYPES_H
#define MOVELYN_MOVELYNTYPES_H

#include "SoapSerializable.h"

namespace movelyn {

// The numbers are one-based positions in the text arrays of the two conversion functions. A member
// added in the middle shifts all later ones, so the enum and both arrays have to change together.
enum tns1_Capabilities : std::int32_t {
    // Not the same as None: unset has no text, while None is a real value with the text "None" and
    // the number 1.
    tns1_Capabilities_unset = 0,
    tns1_Capabilities_None = 1,
    tns1_Capabilities_Display = 2,
    tns1_Capabilities_Diagnostics = 3,
};
// Gives unset both for a missing text and for one that is not in the list, so a result of 0 does
// not prove that the element was absent.
tns1_Capabilities tns1_Capabilities_fromText(const std::optional<std::string>& text);
// Gives an empty string for unset and for numbers outside 1 to 3.
std::string tns1_Capabilities_toText(tns1_Capabilities value);

// Two texts only: "None" gives 1 and "Halt" gives 2. Capabilities has a member called Diagnostics
// too, but that is a value of another type.
enum tns1_Diagnostics : std::int32_t {
    tns1_Diagnostics_unset = 0,
    tns1_Diagnostics_None = 1,
    tns1_Diagnostics_Halt = 2,
};
tns1_Diagnostics tns1_Diagnostics_fromText(const std::optional<std::string>& text);
std::string tns1_Diagnostics_toText(tns1_Diagnostics value);

// "Vigorous" gives 2 and "Mets" gives 3; the texts are case-sensitive, so "METS" gives unset.
enum tns1_DisplayMode : std::int32_t {
    tns1_DisplayMode_unset = 0,
    tns1_DisplayMode_None = 1,
    tns1_DisplayMode_Vigorous = 2,
    tns1_DisplayMode_Mets = 3,
};
tns1_DisplayMode tns1_DisplayMode_fromText(const std::optional<std::string>& text);
std::string tns1_DisplayMode_toText(tns1_DisplayMode value);

// Has no None or Unknown member, so the first real clock format already has the number 1 and a
// missing choice can only show as unset.
enum tns1_DisplayTime : std::int32_t {
    tns1_DisplayTime_unset = 0,
    tns1_DisplayTime_Clock12Hour = 1,
    tns1_DisplayTime_Clock24Hour = 2,
};
tns1_DisplayTime tns1_DisplayTime_fromText(const std::optional<std::string>& text);
std::string tns1_DisplayTime_toText(tns1_DisplayTime value);

// The numbers rise from Debug (1) to Fatal (5), so levels can be compared by number, but unset (0)
// then sorts below Debug and needs its own test. Both tns1_UserInfo and tns1_LogEntry use this
// type.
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

// Unknown (1) is a value with its own text, whereas unset (0) means that no recognised text was
// there. Code that treats both as "not known" has to test for both.
enum tns1_Gender : std::int32_t {
    tns1_Gender_unset = 0,
    tns1_Gender_Unknown = 1,
    tns1_Gender_Male = 2,
    tns1_Gender_Female = 3,
};
tns1_Gender tns1_Gender_fromText(const std::optional<std::string>& text);
std::string tns1_Gender_toText(tns1_Gender value);

// Right comes before Left, giving 2 and 3; the text arrays depend on this order.
enum tns1_Handed : std::int32_t {
    tns1_Handed_unset = 0,
    tns1_Handed_Unknown = 1,
    tns1_Handed_Right = 2,
    tns1_Handed_Left = 3,
};
tns1_Handed tns1_Handed_fromText(const std::optional<std::string>& text);
std::string tns1_Handed_toText(tns1_Handed value);

// Nonsmoker is 2 and Smoker is 3, so a test for nonzero does not tell whether the subject smokes:
// Unknown and Nonsmoker pass it as well.
enum tns1_Smoker : std::int32_t {
    tns1_Smoker_unset = 0,
    tns1_Smoker_Unknown = 1,
    tns1_Smoker_Nonsmoker = 2,
    tns1_Smoker_Smoker = 3,
};
tns1_Smoker tns1_Smoker_fromText(const std::optional<std::string>& text);
std::string tns1_Smoker_toText(tns1_Smoker value);

// Only one text is known, so reading yields either Unknown (1) or unset (0).
enum tns1_EventId : std::int32_t {
    tns1_EventId_unset = 0,
    tns1_EventId_Unknown = 1,
};
tns1_EventId tns1_EventId_fromText(const std::optional<std::string>& text);
std::string tns1_EventId_toText(tns1_EventId value);

// Has the same shape as tns1_EventId but is a type of its own, so passing one where the other is
// expected does not compile.
enum tns1_ActivityId : std::int32_t {
    tns1_ActivityId_unset = 0,
    tns1_ActivityId_Unknown = 1,
};
tns1_ActivityId tns1_ActivityId_fromText(const std::optional<std::string>& text);
std::string tns1_ActivityId_toText(tns1_ActivityId value);

// Shows the pattern of the contracts below. The class passes itself to its base as a template
// argument, declares its elements in kFields and has no data members of its own; the accessors
// reach the values through the base's get and set functions. The second argument repeats the class
// name as a string, and that string is what other tables use to refer to the class.
class tns1_Version final : public Contract<tns1_Version, "tns1_Version", "tns1"> {
public:
    // The strings here and those given to field() in the accessors must agree letter for letter.
    // Entries stand in character-code order of the element names, so a new entry belongs at its
    // sorted place.
    static constexpr FieldDesc kFields[] = {
        {"_x003C_Major_x003E_k__BackingField", FieldKind::Number},
        {"_x003C_Minor_x003E_k__BackingField", FieldKind::Number},
        {"_x003C_Revision_x003E_k__BackingField", FieldKind::Number},
    };

    // Returns an optional, so a missing number stays distinct from a stored 0. Test it before
    // dereferencing.
    std::optional<double> Major() const { return getNumber(field("_x003C_Major_x003E_k__BackingField")); }
    // The empty optional is a legal argument, so a caller can pass "no value" without inventing a
    // special number. For a double the std::move is a plain copy; it matters in the string
    // setters, which have the same form.
    void setMajor(std::optional<double> v) { setOptional(field("_x003C_Major_x003E_k__BackingField"), std::move(v)); }

    std::optional<double> Minor() const { return getNumber(field("_x003C_Minor_x003E_k__BackingField")); }
    void setMinor(std::optional<double> v) { setOptional(field("_x003C_Minor_x003E_k__BackingField"), std::move(v)); }

    std::optional<double> Revision() const { return getNumber(field("_x003C_Revision_x003E_k__BackingField")); }
    void setRevision(std::optional<double> v) {
        setOptional(field("_x003C_Revision_x003E_k__BackingField"), std::move(v));
    }
};

// Combines every kind of single-valued field used in these contracts except Boolean: numbers,
// strings, dates, enumerations and one nested contract.
class tns1_ArmbandConfig final : public Contract<tns1_ArmbandConfig, "tns1_ArmbandConfig", "tns1"> {
public:
    // An enumField row binds both conversion functions of its enum, which must belong to the same
    // type that the accessor names. A Contract row gives the nested class by name: "tns1_Version"
    // has to equal the string which that class passes to its base. TimeZoneOffset precedes Time
    // because, after the shared "Time", the character "Z" sorts before "_".
    static constexpr FieldDesc kFields[] = {
        {"_x003C_BatteryLifePercent_x003E_k__BackingField", FieldKind::Number},
        {"_x003C_BoardSeries_x003E_k__BackingField", FieldKind::Number},
        enumField<tns1_Capabilities_fromText, tns1_Capabilities_toText>("_x003C_Capabilities_x003E_k__BackingField"),
        enumField<tns1_Diagnostics_fromText, tns1_Diagnostics_toText>("_x003C_Diagnostics_x003E_k__BackingField"),
        {"_x003C_FirmwareVersion_x003E_k__BackingField", FieldKind::String},
        {"_x003C_MemoryFreePercent_x003E_k__BackingField", FieldKind::Number},
        {"_x003C_MemoryTotal_x003E_k__BackingField", FieldKind::Number},
        {"_x003C_ReferenceTime_x003E_k__BackingField", FieldKind::DateTime},
        {"_x003C_SerialNumber_x003E_k__BackingField", FieldKind::String},
        {"_x003C_TimeZoneOffset_x003E_k__BackingField", FieldKind::DateTime},
        {"_x003C_Time_x003E_k__BackingField", FieldKind::DateTime},
        {"_x003C_Version_x003E_k__BackingField", FieldKind::Contract, "tns1_Version"},
    };

    std::optional<double> BatteryLifePercent() const {
        return getNumber(field("_x003C_BatteryLifePercent_x003E_k__BackingField"));
    }
    void setBatteryLifePercent(std::optional<double> v) {
        setOptional(field("_x003C_BatteryLifePercent_x003E_k__BackingField"), std::move(v));
    }

    std::optional<double> BoardSeries() const { return getNumber(field("_x003C_BoardSeries_x003E_k__BackingField")); }
    void setBoardSeries(std::optional<double> v) {
        setOptional(field("_x003C_BoardSeries_x003E_k__BackingField"), std::move(v));
    }

    // Enumeration getters return the plain enum and not an optional, since 0 already stands for
    // unset. The type has to be spelled out in getEnum because it cannot be deduced from the
    // field.
    tns1_Capabilities Capabilities() const {
        return getEnum<tns1_Capabilities>(field("_x003C_Capabilities_x003E_k__BackingField"));
    }
    // Passing tns1_Capabilities_unset says "no value"; passing tns1_Capabilities_None sets the
    // real value "None".
    void setCapabilities(tns1_Capabilities v) { setEnum(field("_x003C_Capabilities_x003E_k__BackingField"), v); }

    tns1_Diagnostics Diagnostics() const {
        return getEnum<tns1_Diagnostics>(field("_x003C_Diagnostics_x003E_k__BackingField"));
    }
    void setDiagnostics(tns1_Diagnostics v) { setEnum(field("_x003C_Diagnostics_x003E_k__BackingField"), v); }

    std::optional<std::string> FirmwareVersion() const {
        return getString(field("_x003C_FirmwareVersion_x003E_k__BackingField"));
    }
    void setFirmwareVersion(std::optional<std::string> v) {
        setOptional(field("_x003C_FirmwareVersion_x003E_k__BackingField"), std::move(v));
    }

    std::optional<double> MemoryFreePercent() const {
        return getNumber(field("_x003C_MemoryFreePercent_x003E_k__BackingField"));
    }
    void setMemoryFreePercent(std::optional<double> v) {
        setOptional(field("_x003C_MemoryFreePercent_x003E_k__BackingField"), std::move(v));
    }

    std::optional<double> MemoryTotal() const { return getNumber(field("_x003C_MemoryTotal_x003E_k__BackingField")); }
    void setMemoryTotal(std::optional<double> v) {
        setOptional(field("_x003C_MemoryTotal_x003E_k__BackingField"), std::move(v));
    }

    // A separate element from Time below, with its own value; setting one does not touch the
    // other.
    std::optional<DateTime> ReferenceTime() const {
        return getDate(field("_x003C_ReferenceTime_x003E_k__BackingField"));
    }
    void setReferenceTime(std::optional<DateTime> v) {
        setOptional(field("_x003C_ReferenceTime_x003E_k__BackingField"), std::move(v));
    }

    std::optional<std::string> SerialNumber() const {
        return getString(field("_x003C_SerialNumber_x003E_k__BackingField"));
    }
    void setSerialNumber(std::optional<std::string> v) {
        setOptional(field("_x003C_SerialNumber_x003E_k__BackingField"), std::move(v));
    }

    // Despite its name this is not a number of hours or minutes: the table declares it as
    // DateTime, so it is read with getDate and has to be set with a DateTime.
    std::optional<DateTime> TimeZoneOffset() const {
        return getDate(field("_x003C_TimeZoneOffset_x003E_k__BackingField"));
    }
    void setTimeZoneOffset(std::optional<DateTime> v) {
        setOptional(field("_x003C_TimeZoneOffset_x003E_k__BackingField"), std::move(v));
    }

    std::optional<DateTime> Time() const { return getDate(field("_x003C_Time_x003E_k__BackingField")); }
    void setTime(std::optional<DateTime> v) { setOptional(field("_x003C_Time_x003E_k__BackingField"), std::move(v)); }

    // A nested contract comes as a shared pointer, which can be null, so test it before calling
    // Major() and the like.
    std::shared_ptr<tns1_Version> Version() const {
        return getObject<tns1_Version>(field("_x003C_Version_x003E_k__BackingField"));
    }
    // The pointer is taken by value: a caller that passes a named pointer keeps its own reference,
    // and one that uses std::move gives it up.
    void setVersion(std::shared_ptr<tns1_Version> v) {
        setObject(field("_x003C_Version_x003E_k__BackingField"), std::move(v));
    }
};

// A list rather than a record: it describes one repeated item in kItem where the contracts have a
// kFields table.
class tns3_ArrayOfint final : public ContractList<tns3_ArrayOfint, "tns3_ArrayOfint", "tns3"> {
public:
    // Each item is an element named "int". The three null pointers say that there is no nested
    // class and no pair of text functions; they are needed to reach the last flag, which the Hour
    // and Minute fields also set and which marks numbers read as integers.
    static constexpr FieldDesc kItem{"int", FieldKind::Number, nullptr, nullptr, nullptr, true};

    // The underscore is there because int is a C++ keyword. The values are still doubles although
    // the item is marked as an integer, and the vector is a copy, so adding to it does not change
    // the list.
    std::vector<double> int_() const;
    // Empty values are dropped and leave no gap: adding 5, nothing and 7 calls addItem twice, so 7
    // directly follows 5.
    void addInt_(std::optional<double> v) {
        if (v) addItem(*v);
    }
};

// Pairs targets with the messages that go with them, but only by name: no setter here changes more
// than its own field, so a target and its message have to be set separately.
class tns1_DisplayConfig final : public Contract<tns1_DisplayConfig, "tns1_DisplayConfig", "tns1"> {
public:
    // Two naming forms live side by side: "_CalorieTargetMessage" has a single leading underscore,
    // while the CalorieTarget entry has the long form. BinValue comes before BinValuesValid
    // because "_" sorts before "s". Its row has the kind List and names the list class, not the
    // item type.
    static constexpr FieldDesc kFields[] = {
        {"_CalorieTargetMessage", FieldKind::String},
        {"_ModerateTargetMessage", FieldKind::String},
        {"_StepsTargetMessage", FieldKind::String},
        {"_VigorousTargetMessage", FieldKind::String},
        {"_WelcomeMessage", FieldKind::String},
        {"_x003C_BinValue_x003E_k__BackingField", FieldKind::List, "tns3_ArrayOfint"},
        {"_x003C_BinValuesValid_x003E_k__BackingField", FieldKind::Boolean},
        {"_x003C_CalorieTarget_x003E_k__BackingField", FieldKind::Number},
        enumField<tns1_DisplayMode_fromText, tns1_DisplayMode_toText>("_x003C_DisplayMode_x003E_k__BackingField"),
        enumField<tns1_DisplayTime_fromText, tns1_DisplayTime_toText>("_x003C_DisplayTime_x003E_k__BackingField"),
        {"_x003C_ModerateTarget_x003E_k__BackingField", FieldKind::Number},
        {"_x003C_ModerateThreshold_x003E_k__BackingField", FieldKind::Number},
        {"_x003C_StepsTarget_x003E_k__BackingField", FieldKind::Number},
        {"_x003C_VigorousTarget_x003E_k__BackingField", FieldKind::Number},
        {"_x003C_VigorousThreshold_x003E_k__BackingField", FieldKind::Number},
    };

    std::optional<std::string> CalorieTargetMessage() const { return getString(field("_CalorieTargetMessage")); }
    void setCalorieTargetMessage(std::optional<std::string> v) {
        setOptional(field("_CalorieTargetMessage"), std::move(v));
    }

    std::optional<std::string> ModerateTargetMessage() const { return getString(field("_ModerateTargetMessage")); }
    void setModerateTargetMessage(std::optional<std::string> v) {
        setOptional(field("_ModerateTargetMessage"), std::move(v));
    }

    std::optional<std::string> StepsTargetMessage() const { return getString(field("_StepsTargetMessage")); }
    void setStepsTargetMessage(std::optional<std::string> v) {
        setOptional(field("_StepsTargetMessage"), std::move(v));
    }

    std::optional<std::string> VigorousTargetMessage() const { return getString(field("_VigorousTargetMessage")); }
    void setVigorousTargetMessage(std::optional<std::string> v) {
        setOptional(field("_VigorousTargetMessage"), std::move(v));
    }

    std::optional<std::string> WelcomeMessage() const { return getString(field("_WelcomeMessage")); }
    // The short element names take the same path as the long ones; only the string given to
    // field() differs.
    void setWelcomeMessage(std::optional<std::string> v) { setOptional(field("_WelcomeMessage"), std::move(v)); }

    // Returns the list object and not the numbers. After a null test, call int_() on it to get
    // them.
    std::shared_ptr<tns3_ArrayOfint> BinValue() const {
        return getObject<tns3_ArrayOfint>(field("_x003C_BinValue_x003E_k__BackingField"));
    }
    void setBinValue(std::shared_ptr<tns3_ArrayOfint> v) {
        setObject(field("_x003C_BinValue_x003E_k__BackingField"), std::move(v));
    }

    // Has three states: empty, false and true. Writing if (BinValuesValid()) only asks whether a
    // value is there and also passes for a stored false, so use value_or(false) or dereference
    // after the test. setBinValue() does not update this flag.
    std::optional<bool> BinValuesValid() const { return getBool(field("_x003C_BinValuesValid_x003E_k__BackingField")); }
    void setBinValuesValid(std::optional<bool> v) {
        setOptional(field("_x003C_BinValuesValid_x003E_k__BackingField"), std::move(v));
    }

    std::optional<double> CalorieTarget() const {
        return getNumber(field("_x003C_CalorieTarget_x003E_k__BackingField"));
    }
    void setCalorieTarget(std::optional<double> v) {
        setOptional(field("_x003C_CalorieTarget_x003E_k__BackingField"), std::move(v));
    }

    // The getter shares its name with the enum apart from the prefix, so keep tns1_ on the type
    // inside this class, where the bare name means the method.
    tns1_DisplayMode DisplayMode() const {
        return getEnum<tns1_DisplayMode>(field("_x003C_DisplayMode_x003E_k__BackingField"));
    }
    void setDisplayMode(tns1_DisplayMode v) { setEnum(field("_x003C_DisplayMode_x003E_k__BackingField"), v); }

    tns1_DisplayTime DisplayTime() const {
        return getEnum<tns1_DisplayTime>(field("_x003C_DisplayTime_x003E_k__BackingField"));
    }
    void setDisplayTime(tns1_DisplayTime v) { setEnum(field("_x003C_DisplayTime_x003E_k__BackingField"), v); }

    // The Target and Threshold elements are separate numbers with similar names, so take care
    // which one is meant; nothing here compares them or derives one from the other.
    std::optional<double> ModerateTarget() const {
        return getNumber(field("_x003C_ModerateTarget_x003E_k__BackingField"));
    }
    void setModerateTarget(std::optional<double> v) {
        setOptional(field("_x003C_ModerateTarget_x003E_k__BackingField"), std::move(v));
    }

    std::optional<double> ModerateThreshold() const {
        return getNumber(field("_x003C_ModerateThreshold_x003E_k__BackingField"));
    }
    void setModerateThreshold(std::optional<double> v) {
        setOptional(field("_x003C_ModerateThreshold_x003E_k__BackingField"), std::move(v));
    }

    std::optional<double> StepsTarget() const { return getNumber(field("_x003C_StepsTarget_x003E_k__BackingField")); }
    void setStepsTarget(std::optional<double> v) {
        setOptional(field("_x003C_StepsTarget_x003E_k__BackingField"), std::move(v));
    }

    std::optional<double> VigorousTarget() const {
        return getNumber(field("_x003C_VigorousTarget_x003E_k__BackingField"));
    }
    void setVigorousTarget(std::optional<double> v) {
        setOptional(field("_x003C_VigorousTarget_x003E_k__BackingField"), std::move(v));
    }

    // As with the other numbers, an empty result differs from a threshold of 0, and a default has
    // to be chosen by the caller.
    std::optional<double> VigorousThreshold() const {
        return getNumber(field("_x003C_VigorousThreshold_x003E_k__BackingField"));
    }
    void setVigorousThreshold(std::optional<double> v) {
        setOptional(field("_x003C_VigorousThreshold_x003E_k__BackingField"), std::move(v));
    }
};

// A time of day as two separate numbers, not a DateTime. The setters take any number, so keeping
// hour and minute in range is up to the caller.
class tns1_ReminderTime final : public Contract<tns1_ReminderTime, "tns1_ReminderTime", "tns1"> {
public:
    static constexpr FieldDesc kFields[] = {
        {"_Hour", FieldKind::Number, nullptr, nullptr, nullptr, true},  // read as integers by the application
        {"_Minute", FieldKind::Number, nullptr, nullptr, nullptr, true},
    };

    // The integer mark in the table does not change the C++ type: the result is an optional
    // double, and the caller converts it after testing that it is there.
    std::optional<double> Hour() const { return getNumber(field("_Hour")); }
    void setHour(std::optional<double> v) { setOptional(field("_Hour"), std::move(v)); }

    std::optional<double> Minute() const { return getNumber(field("_Minute")); }
    void setMinute(std::optional<double> v) { setOptional(field("_Minute"), std::move(v)); }
};

// Joins a text with a tns1_ReminderTime. Either can be missing on its own.
class tns1_Reminder final : public Contract<tns1_Reminder, "tns1_Reminder", "tns1"> {
public:
    // The Time element has the same name as the one in tns1_ArmbandConfig but another kind: here
    // it is a nested contract, there a DateTime. The two do not clash because each class has its
    // own table.
    static constexpr FieldDesc kFields[] = {
        {"_Message", FieldKind::String},
        {"_x003C_Time_x003E_k__BackingField", FieldKind::Contract, "tns1_ReminderTime"},
    };

    std::optional<std::string> Message() const { return getString(field("_Message")); }
    void setMessage(std::optional<std::string> v) { setOptional(field("_Message"), std::move(v)); }

    // To get the hour, test this pointer first and then the optional that Hour() returns.
    std::shared_ptr<tns1_ReminderTime> Time() const {
        return getObject<tns1_ReminderTime>(field("_x003C_Time_x003E_k__BackingField"));
    }
    void setTime(std::shared_ptr<tns1_ReminderTime> v) {
        setObject(field("_x003C_Time_x003E_k__BackingField"), std::move(v));
    }
};

// A list like tns3_ArrayOfint, but its items are contract objects, so it reads them with
// objectItems() instead of filtering for doubles.
class tns1_ArrayOfReminder final : public ContractList<tns1_ArrayOfReminder, "tns1_ArrayOfReminder", "tns1"> {
public:
    // The first string is the element name of each item and the second the class name, which must
    // equal the string that tns1_Reminder passes to its base.
    static constexpr FieldDesc kItem{"Reminder", FieldKind::Contract, "tns1_Reminder"};

    // Builds a vector for the caller; pushing to that vector does not lengthen the list, so use
    // addReminder() for that.
    std::vector<std::shared_ptr<tns1_Reminder>> Reminder() const { return objectItems<tns1_Reminder>(); }
    // A null pointer is ignored without any notice, so the number of calls can exceed the number
    // of items.
    void addReminder(std::shared_ptr<tns1_Reminder> v) {
        // List items are held in a variant, as int_() shows, so the pointer is first converted to
        // the base type Serializable. Moving it into the conversion hands over the reference
        // instead of adding one.
        if (v) addItem(std::shared_ptr<Serializable>(std::move(v)));
    }
};

// Describes a person with numbers, a date, a string and three enumerations. Gender, Handed and
// Smoker each have an Unknown value besides unset.
class tns1_SubjectConfig final : public Contract<tns1_SubjectConfig, "tns1_SubjectConfig", "tns1"> {
public:
    // Only the identifier has the short name form, "_Id"; the other entries have the long form.
    // Each enumField row must name the two functions of its own enum, since all three enums are
    // plain numbers underneath and share the text "Unknown".
    static constexpr FieldDesc kFields[] = {
        {"_Id", FieldKind::String},
        {"_x003C_DateOfBirth_x003E_k__BackingField", FieldKind::DateTime},
        enumField<tns1_Gender_fromText, tns1_Gender_toText>("_x003C_Gender_x003E_k__BackingField"),
        enumField<tns1_Handed_fromText, tns1_Handed_toText>("_x003C_Handed_x003E_k__BackingField"),
        {"_x003C_Height_x003E_k__BackingField", FieldKind::Number},
        enumField<tns1_Smoker_fromText, tns1_Smoker_toText>("_x003C_Smoker_x003E_k__BackingField"),
        {"_x003C_Weight_x003E_k__BackingField", FieldKind::Number},
    };

    std::optional<std::string> Id() const { return getString(field("_Id")); }
    void setId(std::optional<std::string> v) { setOptional(field("_Id"), std::move(v)); }

    // An empty optional means that no date is held, so there is no need for a special date to
    // stand for "not known".
    std::optional<DateTime> DateOfBirth() const { return getDate(field("_x003C_DateOfBirth_x003E_k__BackingField")); }
    void setDateOfBirth(std::optional<DateTime> v) {
        setOptional(field("_x003C_DateOfBirth_x003E_k__BackingField"), std::move(v));
    }

    // Returns 0 for unset, 1 for the text "Unknown", 2 for "Male" and 3 for "Female".
    tns1_Gender Gender() const { return getEnum<tns1_Gender>(field("_x003C_Gender_x003E_k__BackingField")); }
    void setGender(tns1_Gender v) { setEnum(field("_x003C_Gender_x003E_k__BackingField"), v); }

    tns1_Handed Handed() const { return getEnum<tns1_Handed>(field("_x003C_Handed_x003E_k__BackingField")); }
    void setHanded(tns1_Handed v) { setEnum(field("_x003C_Handed_x003E_k__BackingField"), v); }

    std::optional<double> Height() const { return getNumber(field("_x003C_Height_x003E_k__BackingField")); }
    void setHeight(std::optional<double> v) { setOptional(field("_x003C_Height_x003E_k__BackingField"), std::move(v)); }

    tns1_Smoker Smoker() const { return getEnum<tns1_Smoker>(field("_x003C_Smoker_x003E_k__BackingField")); }
    void setSmoker(tns1_Smoker v) { setEnum(field("_x003C_Smoker_x003E_k__BackingField"), v); }

    // Test the optional before calculating with it; dereferencing an empty one is undefined
    // behaviour, not 0.
    std::optional<double> Weight() const { return getNumber(field("_x003C_Weight_x003E_k__BackingField")); }
    void setWeight(std::optional<double> v) { setOptional(field("_x003C_Weight_x003E_k__BackingField"), std::move(v)); }
};

// Brings the armband, display and subject settings and the reminders together in one object. A
// reminder's hour is reached by Reminders(), then Reminder(), then Time(), then Hour(), and each
// pointer on the way as well as the final optional can be empty.
class tns1_UserInfo final : public Contract<tns1_UserInfo, "tns1_UserInfo", "tns1"> {
public:
    // Reminders is the only entry of kind List and names tns1_ArrayOfReminder, the class of the
    // list; the item class is named in that list's kItem.
    static constexpr FieldDesc kFields[] = {
        {"_x003C_ArmbandConfig_x003E_k__BackingField", FieldKind::Contract, "tns1_ArmbandConfig"},
        {"_x003C_DisplayConfig_x003E_k__BackingField", FieldKind::Contract, "tns1_DisplayConfig"},
        {"_x003C_HasDisplay_x003E_k__BackingField", FieldKind::Boolean},
        enumField<tns1_LogLevel_fromText, tns1_LogLevel_toText>("_x003C_LogLevel_x003E_k__BackingField"),
        {"_x003C_Reminders_x003E_k__BackingField", FieldKind::List, "tns1_ArrayOfReminder"},
        {"_x003C_SecurityToken_x003E_k__BackingField", FieldKind::String},
        {"_x003C_SubjectConfig_x003E_k__BackingField", FieldKind::Contract, "tns1_SubjectConfig"},
        {"_x003C_UserName_x003E_k__BackingField", FieldKind::String},
    };

    std::shared_ptr<tns1_ArmbandConfig> ArmbandConfig() const {
        return getObject<tns1_ArmbandConfig>(field("_x003C_ArmbandConfig_x003E_k__BackingField"));
    }
    void setArmbandConfig(std::shared_ptr<tns1_ArmbandConfig> v) {
        setObject(field("_x003C_ArmbandConfig_x003E_k__BackingField"), std::move(v));
    }

    std::shared_ptr<tns1_DisplayConfig> DisplayConfig() const {
        return getObject<tns1_DisplayConfig>(field("_x003C_DisplayConfig_x003E_k__BackingField"));
    }
    void setDisplayConfig(std::shared_ptr<tns1_DisplayConfig> v) {
        setObject(field("_x003C_DisplayConfig_x003E_k__BackingField"), std::move(v));
    }

    // Set separately from DisplayConfig: neither setter touches the other field, so a caller that
    // changes one must decide about the other. Being an optional bool, it needs its value tested
    // and not just its presence.
    std::optional<bool> HasDisplay() const { return getBool(field("_x003C_HasDisplay_x003E_k__BackingField")); }
    void setHasDisplay(std::optional<bool> v) {
        setOptional(field("_x003C_HasDisplay_x003E_k__BackingField"), std::move(v));
    }

    tns1_LogLevel LogLevel() const { return getEnum<tns1_LogLevel>(field("_x003C_LogLevel_x003E_k__BackingField")); }
    void setLogLevel(tns1_LogLevel v) { setEnum(field("_x003C_LogLevel_x003E_k__BackingField"), v); }

    // A null list and a list without items are two different states; test the pointer before
    // calling Reminder() or addReminder() on it.
    std::shared_ptr<tns1_ArrayOfReminder> Reminders() const {
        return getObject<tns1_ArrayOfReminder>(field("_x003C_Reminders_x003E_k__BackingField"));
    }
    void setReminders(std::shared_ptr<tns1_ArrayOfReminder> v) {
        setObject(field("_x003C_Reminders_x003E_k__BackingField"), std::move(v));
    }

    // An empty optional and an optional holding an empty string are different results; code that
    // needs a token has to check for both.
    std::optional<std::string> SecurityToken() const {
        return getString(field("_x003C_SecurityToken_x003E_k__BackingField"));
    }
    void setSecurityToken(std::optional<std::string> v) {
        setOptional(field("_x003C_SecurityToken_x003E_k__BackingField"), std::move(v));
    }

    std::shared_ptr<tns1_SubjectConfig> SubjectConfig() const {
        return getObject<tns1_SubjectConfig>(field("_x003C_SubjectConfig_x003E_k__BackingField"));
    }
    void setSubjectConfig(std::shared_ptr<tns1_SubjectConfig> v) {
        setObject(field("_x003C_SubjectConfig_x003E_k__BackingField"), std::move(v));
    }

    std::optional<std::string> UserName() const { return getString(field("_x003C_UserName_x003E_k__BackingField")); }
    void setUserName(std::optional<std::string> v) {
        setOptional(field("_x003C_UserName_x003E_k__BackingField"), std::move(v));
    }
};

// One log record: three enumerations and a free text.
class tns1_LogEntry final : public Contract<tns1_LogEntry, "tns1_LogEntry", "tns1"> {
public:
    // The element here is called Level although its type is tns1_LogLevel; in tns1_UserInfo the
    // element is LogLevel. The strings cannot be swapped between the two classes.
    static constexpr FieldDesc kFields[] = {
        enumField<tns1_ActivityId_fromText, tns1_ActivityId_toText>("_x003C_ActivityId_x003E_k__BackingField"),
        {"_x003C_EventDetail_x003E_k__BackingField", FieldKind::String},
        enumField<tns1_EventId_fromText, tns1_EventId_toText>("_x003C_EventId_x003E_k__BackingField"),
        enumField<tns1_LogLevel_fromText, tns1_LogLevel_toText>("_x003C_Level_x003E_k__BackingField"),
    };

    // Can return only unset or Unknown after reading a text, because no further text is listed for
    // this enum.
    tns1_ActivityId ActivityId() const {
        return getEnum<tns1_ActivityId>(field("_x003C_ActivityId_x003E_k__BackingField"));
    }
    void setActivityId(tns1_ActivityId v) { setEnum(field("_x003C_ActivityId_x003E_k__BackingField"), v); }

    std::optional<std::string> EventDetail() const {
        return getString(field("_x003C_EventDetail_x003E_k__BackingField"));
    }
    void setEventDetail(std::optional<std::string> v) {
        setOptional(field("_x003C_EventDetail_x003E_k__BackingField"), std::move(v));
    }

    tns1_EventId EventId() const { return getEnum<tns1_EventId>(field("_x003C_EventId_x003E_k__BackingField")); }
    void setEventId(tns1_EventId v) { setEnum(field("_x003C_EventId_x003E_k__BackingField"), v); }

    // To filter by severity, compare the numbers but treat unset apart, as its 0 would otherwise
    // count as lower than Debug.
    tns1_LogLevel Level() const { return getEnum<tns1_LogLevel>(field("_x003C_Level_x003E_k__BackingField")); }
    void setLevel(tns1_LogLevel v) { setEnum(field("_x003C_Level_x003E_k__BackingField"), v); }
};

// A flag and a user name under plain element names.
class tns1_Associated final : public Contract<tns1_Associated, "tns1_Associated", "tns1"> {
public:
    // These names are already legal C++ identifiers, so accessor and element are spelled alike.
    // UserName is the plain string here but has the long form in tns1_UserInfo.
    static constexpr FieldDesc kFields[] = {
        {"IsAssociated", FieldKind::Boolean},
        {"UserName", FieldKind::String},
    };

    // Empty means that there is no answer, which is not the same as false; a bare test of the
    // optional would take a stored false for true.
    std::optional<bool> IsAssociated() const { return getBool(field("IsAssociated")); }
    void setIsAssociated(std::optional<bool> v) { setOptional(field("IsAssociated"), std::move(v)); }

    std::optional<std::string> UserName() const { return getString(field("UserName")); }
    void setUserName(std::optional<std::string> v) { setOptional(field("UserName"), std::move(v)); }
};

// A span of time with its off-body values. Start and end are independent fields: no duration is
// worked out and their order is not checked.
class tns1_DataSession final : public Contract<tns1_DataSession, "tns1_DataSession", "tns1"> {
public:
    // Several entries share a line, but the order still runs from left to right by element name,
    // which puts EndTime first and StartTime last.
    static constexpr FieldDesc kFields[] = {
        {"EndTime", FieldKind::DateTime},   {"IsOffBody", FieldKind::Boolean},  {"Minutes", FieldKind::String},
        {"OffBodyEe", FieldKind::Number},   {"OffBodyMets", FieldKind::Number}, {"OffBodySleep", FieldKind::Boolean},
        {"StartTime", FieldKind::DateTime},
    };

    std::optional<DateTime> EndTime() const { return getDate(field("EndTime")); }
    void setEndTime(std::optional<DateTime> v) { setOptional(field("EndTime"), std::move(v)); }

    std::optional<bool> IsOffBody() const { return getBool(field("IsOffBody")); }
    void setIsOffBody(std::optional<bool> v) { setOptional(field("IsOffBody"), std::move(v)); }

    // A string and not a number, despite the name. It is passed on as text, and any parsing is
    // left to the caller.
    std::optional<std::string> Minutes() const { return getString(field("Minutes")); }
    void setMinutes(std::optional<std::string> v) { setOptional(field("Minutes"), std::move(v)); }

    // An empty result and 0 mean different things, so a sum over sessions has to choose how to
    // treat a missing number.
    std::optional<double> OffBodyEe() const { return getNumber(field("OffBodyEe")); }
    void setOffBodyEe(std::optional<double> v) { setOptional(field("OffBodyEe"), std::move(v)); }

    std::optional<double> OffBodyMets() const { return getNumber(field("OffBodyMets")); }
    void setOffBodyMets(std::optional<double> v) { setOptional(field("OffBodyMets"), std::move(v)); }

    std::optional<bool> OffBodySleep() const { return getBool(field("OffBodySleep")); }
    void setOffBodySleep(std::optional<bool> v) { setOptional(field("OffBodySleep"), std::move(v)); }

    std::optional<DateTime> StartTime() const { return getDate(field("StartTime")); }
    void setStartTime(std::optional<DateTime> v) { setOptional(field("StartTime"), std::move(v)); }
};

// The list of sessions, built in the same way as tns1_ArrayOfReminder with another item type.
class tns1_ArrayOfDataSession final : public ContractList<tns1_ArrayOfDataSession, "tns1_ArrayOfDataSession", "tns1"> {
public:
    static constexpr FieldDesc kItem{"DataSession", FieldKind::Contract, "tns1_DataSession"};

    std::vector<std::shared_ptr<tns1_DataSession>> DataSession() const { return objectItems<tns1_DataSession>(); }
    // Skips null pointers, so the items added here are always real objects.
    void addDataSession(std::shared_ptr<tns1_DataSession> v) {
        if (v) addItem(std::shared_ptr<Serializable>(std::move(v)));
    }
};

// Holds a list of sessions and a start time of its own.
class tns1_DataPackage final : public Contract<tns1_DataPackage, "tns1_DataPackage", "tns1"> {
public:
    // StartTime has the long name form here and the plain one in tns1_DataSession, so the string
    // of one class finds no entry in the other's table.
    static constexpr FieldDesc kFields[] = {
        {"_x003C_Sessions_x003E_k__BackingField", FieldKind::List, "tns1_ArrayOfDataSession"},
        {"_x003C_StartTime_x003E_k__BackingField", FieldKind::DateTime},
    };

    // Returns the list object; test it for null and then call DataSession() for the sessions
    // themselves.
    std::shared_ptr<tns1_ArrayOfDataSession> Sessions() const {
        return getObject<tns1_ArrayOfDataSession>(field("_x003C_Sessions_x003E_k__BackingField"));
    }
    void setSessions(std::shared_ptr<tns1_ArrayOfDataSession> v) {
        setObject(field("_x003C_Sessions_x003E_k__BackingField"), std::move(v));
    }

    // This is the package's own start time. It is not derived from the sessions, so adding a
    // session leaves it as it was.
    std::optional<DateTime> StartTime() const { return getDate(field("_x003C_StartTime_x003E_k__BackingField")); }
    void setStartTime(std::optional<DateTime> v) {
        setOptional(field("_x003C_StartTime_x003E_k__BackingField"), std::move(v));
    }
};
}  // namespace movelyn

#endif
