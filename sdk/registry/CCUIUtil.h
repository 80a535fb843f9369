// CCUIUtil: reads the armband's text replies back into numbers, texts and
// records, builds the commands that restore saved replies, and builds the
// setting commands of the records' fields: every such command line of the
// framework is written here once.
//
// Every operation is static and keeps nothing between calls; any thread may
// call any of them at the same time. Texts are NUL-terminated byte texts; a
// null reply is refused. A refusal logs one error line through the log driver
// (the reply is its argument, never its format) and returns a failure; out
// parameters are written only on success, except the element-by-element
// parsers (reminder times, bins, Bluetooth address), whose earlier elements
// keep what was written. Nothing here throws but CStr's allocation failure.
#ifndef QVSDK_CCUIUTIL_H
#define QVSDK_CCUIUTIL_H

#include "QVRecords.h"
#include "Str.h"

#include <cstdint>
#include <vector>

class CCUIUtil {
public:
    // the character sent in place of an empty text setting
    static constexpr char kEmptyTextMarker = 1;

    // the text after the first colon, trimmed; empty when it does not begin
    // with a printable ASCII character
    static bool CleanString(const char* reply, CStr& out);
    // the unsigned number after ": ", zero allowed
    static bool CleanUnsigned(const char* reply, uint32_t& out);
    static bool CleanDWord(const char* reply, uint32_t& out) { return CleanUnsigned(reply, out); }

    // The decimal number right behind the first occurrence of marker in the
    // trimmed reply. Refused: no marker, no digit, a value that does not fit
    // 32 bits, all ones in 32 bits (and INT_MAX/INT_MIN for the signed form),
    // and 0 unless allowZero. They log nothing.
    static bool ParseUnsigned(const char* reply, const char* marker, uint32_t& out, signed char allowZero);
    static bool ParseDWord(const char* reply, const char* marker, uint32_t& out, signed char allowZero) {
        return ParseUnsigned(reply, marker, out, allowZero);
    }
    static bool ParseInteger(const char* reply, const char* marker, int32_t& out, signed char allowZero);

    static bool ParseLastDataUpdate(const char* reply, uint32_t& out);
    static bool ParseBoardSeries(const char* reply, uint32_t& out);
    static bool ParseBattery(const char* reply, uint32_t& out);
    static bool ParseEpoch(const char* reply, uint32_t& seconds, int32_t& zone);
    static bool ParseTimezoneChange(const char* reply, uint32_t& changeTime, int32_t& zone);
    // "file size": free percent and total bytes. Up to 127 used bytes count
    // as empty, and with flag clear also exactly 145. The free percent never
    // goes below 0.
    static bool ParseMemory(const char* reply, uint32_t& freePct, uint32_t& total, signed char flag);
    static bool ArmbandHasData(const char* reply);
    // 0 for a null or empty text, -1 for anything but a whole non-zero
    // decimal number
    static int32_t ParseSerialNumber(const char* text);
    static bool ParseVersion(const char* reply, uint32_t* major, uint32_t* minor, uint32_t* revision);
    // capabilityReply may be null: then 2 for version 8.1.x, else 0
    static bool ParseCapabilities(const char* versionReply, const char* capabilityReply, uint32_t& out);
    static bool ParseDisplayTime(const char* reply, uint32_t& out);
    static bool ParseGender(const char* reply, uint32_t& out);
    static bool ParseHanded(const char* reply, uint32_t& out);
    static bool ParseSmoker(const char* reply, uint32_t& out);
    // YYYYMMDD, 0 for "00/00/2048"
    static bool ParseDOB(const char* reply, uint32_t& out);
    static bool ParseBluetoothAddr(const char* reply, int32_t out[6]);
    static bool ParseReminders(const char* reply, tagQVREMINDERS* reminders);
    static bool ParseReminderMessage(const char* reply, unsigned index, tagQVREMINDERS* reminders);
    static bool ParseBinValues(const char* reply, int32_t out[24]);

    static CStr ParseCalibrationField(const char* text, int64_t start);
    // 0; -1 no line n; 18 a malformed line
    static int ParseCalibration(const char* reply, int n, tagQVCALIBRATION* out);
    // 0 with a malloc'ed array the caller frees; 8 no memory; 18 parse
    static int ParseCalibrations(const char* reply, tagQVCALIBRATION** array, unsigned* count);
    // 0 with a malloc'ed hex text (size counts its NUL) the caller frees;
    // 8 no memory; 17 the scrambler failed; 18 null, empty or bad header
    static int ParseRetX(const char* reply, const char* key, char** data, unsigned* size);

    static bool IsLeapYear(unsigned year);
    static bool IsValidDate(unsigned year, unsigned month, unsigned day);

    static void GetReminderMsgCmd(unsigned index, CStr& out);
    // only from a "Reminder %2d text: " reply
    static bool SetReminderMsgCmd(unsigned index, const char* reply, CStr& out);
    static bool MapGetToSetCmd(const char* reply, const char* description, const char* name, CStr& out);
    static bool SetWelcomeMsgCmd(const char* reply, CStr& out);
    static bool SetStepMsgCmd(const char* reply, CStr& out);
    static bool SetCalorieMsgCmd(const char* reply, CStr& out);
    static bool SetModerateMsgCmd(const char* reply, CStr& out);
    static bool SetVigorousMsgCmd(const char* reply, CStr& out);
    // line n (from 0) of a "transient get" reply without its line end
    static bool SetTransientCmd(const char* reply, int n, CStr& out);
    static void ClearBluetoothCmds(std::vector<CStr>& list);
    static bool SetBluetoothNameCmd(const char* name, CStr& out);

    // The setting commands of the records' fields, each from the value of
    // its field (the records' types and API codes). A text setting sends the
    // empty-text marker for a null or blank text. The builders that refuse a
    // value return false, log nothing (their callers say why) and leave out
    // unchanged.
    // "set <name> <text>"; false for a null name
    static bool SetDisplayMsgCmd(const char* name, const char* text, CStr& out);
    // "set <name> <thousandths>", truncated toward zero (a small epsilon keeps
    // every value the armband reported through a read and a write back);
    // false for NaN, infinities and values that do not fit 32 bits
    static bool SetThresholdCmd(const char* name, double threshold, CStr& out);
    static void SetVigorousTargetCmd(uint32_t target, CStr& out);  // "set vigtarget %u"
    static void SetModerateTargetCmd(uint32_t target, CStr& out);  // "set modtarget %u"
    static void SetStepsTargetCmd(uint32_t target, CStr& out);     // "set steptarget %u"
    static void SetCalorieTargetCmd(uint32_t target, CStr& out);   // "set eetarget %u"
    // API codes 0 to 2 (the armband numbers smoker and handedness the other
    // way round, sex alike); false above 2
    static bool SetSmokerCmd(uint32_t smokerStatus, CStr& out);
    static bool SetHandedCmd(uint32_t handed, CStr& out);
    static bool SetGenderCmd(uint32_t gender, CStr& out);
    static void SetWeightCmd(uint32_t pounds, CStr& out);  // "set weight %u"
    static void SetHeightCmd(uint32_t inches, CStr& out);  // "set height %u"
    static void SetSubjectCmd(const char* subject, CStr& out);
    static void SetLastDataUpdateCmd(uint32_t value, CStr& out);  // "set lastdataupdate %u"
    // "set timezonechange %u %d": the next change and the offset after it
    static void SetDSTAdjustmentCmd(uint32_t changeTime, int32_t offset, CStr& out);
    // "set epoch %u %d": the clock with its zone (a line without a zone
    // would set the zone -5)
    static void SetEpochCmd(uint32_t time, int32_t offset, CStr& out);
    // "set display1224 %u": 0 the 12-hour, 1 the 24-hour clock; false above 1
    static bool SetDisplayTimeCmd(uint32_t displayTime, CStr& out);
    // "set secondactivity %u"; false above 2
    static bool SetDisplayModeCmd(uint32_t displayMode, CStr& out);
    // The armband takes its zone only with its clock: the epoch line of
    // SetEpochCmd; false for an offset outside -14..14.
    static bool SetTimezoneOffsetCmd(uint32_t time, int32_t offset, CStr& out);
    // "set birth m d y" of a YYYYMMDD date, "set birth 0 0 2048" (the form
    // read back as no date) for 0; false for an invalid date and for day 0
    // of a month, which every later read would refuse
    static bool SetDOBCmd(uint32_t dob, CStr& out);
};

#endif
