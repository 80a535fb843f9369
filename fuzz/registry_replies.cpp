// The registry's readers of the armband's reply texts and the commands it
// builds back from saved replies: every reader on the same text.
#include "FuzzInput.h"

#include <CCUIUtil.h>

#include <cstdlib>
#include <vector>

// The results are discarded, so a fault shows up as a crash, a hang or a sanitizer report. A new
// reader added here needs no expected value.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fz::Input in(data, size);
    // One byte steers the variants, so it must stay first for saved seeds to keep their meaning.
    // With 27, flag is 1, the capability text is passed, the reminder slot is 27 % 12 = 3 and the
    // transient index is 27 % 16 = 11.
    const std::uint8_t sel = in.byte();
    // a reply, and a second text (marker, capability reply or key)
    const std::string reply = in.text('\0');
    const std::string other = in.rest();
    const char* r = reply.c_str();
    const char* o = other.c_str();
    const signed char flag = static_cast<signed char>(sel & 1);

    CStr s;
    std::uint32_t u = 0, v = 0, w = 0;
    std::int32_t i = 0;
    (void)CCUIUtil::CleanString(r, s);
    (void)CCUIUtil::CleanUnsigned(r, u);
    (void)CCUIUtil::ParseUnsigned(r, o, u, flag);
    (void)CCUIUtil::ParseInteger(r, o, i, flag);
    (void)CCUIUtil::ParseLastDataUpdate(r, u);
    (void)CCUIUtil::ParseBoardSeries(r, u);
    (void)CCUIUtil::ParseBattery(r, u);
    (void)CCUIUtil::ParseEpoch(r, u, i);
    (void)CCUIUtil::ParseTimezoneChange(r, u, i);
    (void)CCUIUtil::ParseMemory(r, u, v, flag);
    (void)CCUIUtil::ArmbandHasData(r);
    (void)CCUIUtil::ParseSerialNumber(r);
    (void)CCUIUtil::ParseVersion(r, &u, &v, &w);
    (void)CCUIUtil::ParseCapabilities(r, (sel & 2) ? o : nullptr, u);
    (void)CCUIUtil::ParseDisplayTime(r, u);
    (void)CCUIUtil::ParseGender(r, u);
    (void)CCUIUtil::ParseHanded(r, u);
    (void)CCUIUtil::ParseSmoker(r, u);
    (void)CCUIUtil::ParseDOB(r, u);
    std::int32_t addr[6] = {};
    (void)CCUIUtil::ParseBluetoothAddr(r, addr);
    // ParseReminders and then two ParseReminderMessage calls get the same record, so a later call
    // starts from what the earlier ones left in it. The last call takes the selector unreduced, up
    // to 255, far past the six reminders a record holds.
    tagQVREMINDERS reminders{};
    reminders.lStructSize = sizeof reminders;
    (void)CCUIUtil::ParseReminders(r, &reminders);
    (void)CCUIUtil::ParseReminderMessage(r, sel % 12, &reminders);
    (void)CCUIUtil::ParseReminderMessage(r, sel, &reminders);
    std::int32_t bins[24] = {};
    (void)CCUIUtil::ParseBinValues(r, bins);
    (void)CCUIUtil::ParseCalibrationField(r, static_cast<std::int64_t>(sel) - 8);
    tagQVCALIBRATION cal{};
    (void)CCUIUtil::ParseCalibration(r, sel % 8, &cal);
    tagQVCALIBRATION* cals = nullptr;
    unsigned count = 0;
    // A return of 0 hands over a block that the caller must free; after any other result the
    // pointer is not touched.
    if (CCUIUtil::ParseCalibrations(r, &cals, &count) == 0) std::free(cals);
    char* dump = nullptr;
    unsigned dumpSize = 0;
    if (CCUIUtil::ParseRetX(r, o, &dump, &dumpSize) == 0) std::free(dump);

    (void)CCUIUtil::SetReminderMsgCmd(sel % 12, r, s);
    (void)CCUIUtil::MapGetToSetCmd(r, o, "name", s);
    (void)CCUIUtil::SetWelcomeMsgCmd(r, s);
    (void)CCUIUtil::SetStepMsgCmd(r, s);
    (void)CCUIUtil::SetCalorieMsgCmd(r, s);
    (void)CCUIUtil::SetModerateMsgCmd(r, s);
    (void)CCUIUtil::SetVigorousMsgCmd(r, s);
    (void)CCUIUtil::SetTransientCmd(r, sel % 16, s);
    (void)CCUIUtil::SetBluetoothNameCmd(r, s);
    return 0;
}
