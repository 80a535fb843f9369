// Reminder and feedback commands, and the feedback description lists.
#include "handler_support.h"

#include <cstdio>
#include <string>

namespace cui {
namespace {

const char* const kSyntax501 = "501 Syntax error in parameters or arguments.\r\n";
const char* const kRefused501 = "501 Syntax error in paramters or arguments.\r\n";
const char* const kOkay = "200 Command okay.\r\n";

constexpr int kSlots = 12;
constexpr std::size_t kTextMax = 25;

int remind_usage(Reply& out, const char* word) {
    out.printf("# usage: %s N at hhmm\r\n", word);
    out.printf("#        %s N cancel\r\n", word);
    out.printf("#        %s list\r\n", word);
    out.printf("#        %s N gettext\r\n", word);
    out.printf("#        %s N settext <text>\r\n", word);
    out.append(kSyntax501);
    return -1;
}

// The callers fix the op numbers: 1 creates, 2 cancels, 3 queries, 4 sets the text and 5 gets it.
// Fields that only one op uses, the time and the text, are added by the caller afterwards.
crbstruct remind_request(std::uint8_t op, std::uint8_t slot) {
    crbstruct req = crb_request(CRB_REMIND);
    crb_put_u8(&req, CRB_REMIND_OP, op);
    crb_put_u8(&req, CRB_REMIND_SLOT, slot);
    return req;
}

// Asks for one slot per exchange, from 0 up to kSlots - 1. A negative status is taken as the end
// of the list, not as a failure, so it adds the okay line and returns 0. A failed exchange returns
// -1, and the lines already written stay ahead of the error text.
int remind_list(Reply& out) {
    for (int slot = 0; slot < kSlots; ++slot) {
        crbstruct req = remind_request(3, static_cast<std::uint8_t>(slot));
        crbstruct rep;
        if (exchange_record(req, rep) != 0) {
            out.append("cui_remind(): exchange(CRB_REMIND/REMIND_QUERY) failed\r\n");
            return -1;
        }
        if (crb_get_s8(&rep, CRB_REMIND_STATUS) < 0) {
            out.append(kOkay);
            return 0;
        }
        const std::uint16_t time = crb_get_u16(&rep, CRB_REMIND_REPLY_TIME);
        const int number = crb_get_u8(&rep, CRB_REMIND_REPLY_SLOT);
        const int value = crb_get_s32(&rep, CRB_REMIND_VALUE);
        // 0xFFFF marks a slot without a time. Any other time is printed as a plain number padded
        // to four places, so 730 appears as " 730" with no leading zero.
        if (time == 0xFFFF)
            out.printf("Reminder %2d not set [%10d]\n", number, value);
        else
            out.printf("Reminder %2d at %4d [%10d]\r\n", number, time, value);
    }
    return 0;
}

// Description lists, one per kind (1 audible .. 4 wav), fetched once.
constexpr int kDescMax = 20;
const char* const kKindNames[] = {"", "audible", "visual", "tactile", "wav"};
// Indexed by kind, with entry 0 unused. -1 means not fetched yet, while 0 is a valid count and is
// not asked for again.
int descCount[5] = {-1, -1, -1, -1, -1};

// Finds the count by asking for number 0, 1, 2 and so on until the status turns negative or
// kDescMax is reached. If 0, 1 and 2 are accepted and 3 is refused, the count is 3. Later calls
// print from the stored count without any exchange.
int show_desc(int kind, Reply& out) {
    if (descCount[kind] < 0) {
        int n = 0;
        for (; n < kDescMax; ++n) {
            crbstruct req = crb_request(CRB_FEEDBACK);
            crb_put_u8(&req, CRB_FEEDBACK_KIND, static_cast<std::uint8_t>(kind));
            crb_put_u8(&req, CRB_FEEDBACK_NUMBER, static_cast<std::uint8_t>(n));
            crbstruct rep;
            // Leaving before descCount is written keeps it at -1, so the next call starts the
            // count again instead of trusting a partial one.
            if (exchange_record(req, rep) != 0) return -1;
            if (crb_get_s8(&rep, CRB_FEEDBACK_STATUS) < 0) break;
        }
        descCount[kind] = n;
    }
    // the armband answers an index but no text: each is named by kind and number
    for (int i = 0; i < descCount[kind]; ++i) out.printf("# %d: %s %d\r\n", i, kKindNames[kind], i);
    return 0;
}

// Appends to the text already in the area.
int show_desc_into(int kind, char* area, unsigned int capacity) {
    // Without an area the listing still runs, which fills descCount, and its result is returned
    // with no overflow check.
    if (!area) {
        Reply out(nullptr, 0);
        return show_desc(kind, out);
    }
    if (capacity == 0) return -1;
    // The search stops at capacity - 1, so there is always room for the terminator written next.
    // With capacity 100 and 30 characters present, the Reply starts at area + 30 with 70 bytes.
    // With no terminator in the area, used is 99 and the Reply gets the one last byte.
    const std::size_t used = strnlen(area, capacity - 1);
    area[used] = '\0';
    Reply out(area + used, capacity - static_cast<unsigned int>(used));
    int r = show_desc(kind, out);
    return out.overflow() ? -1 : r;
}

// What differs between the four feedback commands. The kind is sent in the request and also
// indexes kKindNames and descCount, so it must stay within 1 to 4. usage is a printf format and
// must hold exactly one %s, for the command word.
struct FeedbackKind {
    int kind;
    const char* usage;
    const char* where;  // null: no listing after the usage
    const char* failed;
};

const FeedbackKind kAudible{1, "# usage: %s <audible-number> <count>\r\n", nullptr,
                            "cui_audible(): exchange(CRB_FEEDBACK/AUDIBLE) failed\r\n"};
const FeedbackKind kVisual{2, "# usage: %s <visual-number> <count>\r\n",
                           "#\r\n# where <visual-number> can be ...\r\n#\r\n",
                           "cui_visual(): exchange(CRB_FEEDBACK/VISUAL) failed\r\n"};
const FeedbackKind kTactile{3, "# usage: %s <tactile-number> <count>\r\n",
                            "#\r\n# where <tactile-number> can be ...\r\n#\r\n",
                            "cui_tactile(): exchange(CRB_FEEDBACK/TACTILE) failed\r\n"};
const FeedbackKind kWav{4, "# usage: %s <audible-number> <count>\r\n",
                        "#\r\n# where <audible-number> can be ...\r\n#\r\n",
                        "cui_wav(): exchange(CRB_FEEDBACK/WAV) failed\r\n"};

int feedback(const FeedbackKind& k, int argc, char** argv, char* area, unsigned int capacity) {
    Reply out(area, capacity);
    // Too few words is a request for help, so the result is 0 and not an error. A listing that
    // fails is ignored, because the usage text is still worth returning.
    if (argc < 3) {
        out.printf(k.usage, argv[0]);
        if (k.where) {
            out.append(k.where);
            (void)show_desc(k.kind, out);
        }
        return finish(out, 0);
    }
    crbstruct req = crb_request(CRB_FEEDBACK);
    crb_put_u8(&req, CRB_FEEDBACK_KIND, static_cast<std::uint8_t>(k.kind));
    crb_put_u8(&req, CRB_FEEDBACK_NUMBER, static_cast<std::uint8_t>(read_signed(argv[1])));
    crbstruct rep;
    if (exchange_record(req, rep) != 0) {
        out.append(k.failed);
        return -1;
    }
    // The status byte from the reply becomes the command's result, unlike cui_remind, which turns
    // it into a reply line.
    return finish(out, crb_get_s8(&rep, CRB_FEEDBACK_STATUS));
}

}  // namespace

// The number of words after the command picks the form: one for list, two for cancel and gettext,
// three or more for at and settext.
int cui_remind(int argc, char** argv, char* area, unsigned int capacity) {
    Reply out(area, capacity);
    const int words = argc - 1;
    if (words == 1 && same(argv[1], "list")) return finish(out, remind_list(out));
    if (words < 2) return remind_usage(out, argv[0]);
    const auto slot = static_cast<std::uint8_t>(read_signed(argv[1]));
    if (words == 2) {
        const bool cancel = same(argv[2], "cancel");
        if (!cancel && !same(argv[2], "gettext")) {
            out.append(kSyntax501);
            return -1;
        }
        crbstruct req = remind_request(cancel ? 2 : 5, slot);
        crbstruct rep;
        if (exchange_record(req, rep) != 0) {
            out.append(cancel ? "cui_remind(): exchange(CRB_REMIND/REMIND_DESTROY) failed\r\n"
                              : "cui_remind(): exchange(CRB_REMIND/REMIND_GETTEXT) failed\r\n");
            return -1;
        }
        // A refusal is reported only in the text and still finishes with 0; -1 is kept for a
        // failed exchange or a bad command line.
        if (crb_get_s8(&rep, CRB_REMIND_STATUS) < 0)
            out.append(kSyntax501);
        else if (cancel)
            out.append(kOkay);
        else
            out.printf("Reminder %2d text: %s\n", crb_get_u8(&rep, CRB_REMIND_REPLY_SLOT),
                       field_text(&rep, CRB_REMIND_REPLY_TEXT, CRB_SIZE - CRB_REMIND_REPLY_TEXT).c_str());
        return finish(out, 0);
    }
    crbstruct req;
    // The at form needs exactly three words, while settext takes more because its text may contain
    // spaces. An at line with a fourth word fails both tests and gets the usage.
    if (words == 3 && same(argv[2], "at")) {
        req = remind_request(1, slot);
        crb_put_u16(&req, CRB_REMIND_TIME, static_cast<std::uint16_t>(read_signed(argv[3])));
    } else if (same(argv[2], "settext")) {
        req = remind_request(4, slot);
        char text[kTextMax + 1] = "";
        // The two characters \0 typed as the text leave the array empty, which is how a caller
        // sends an empty text.
        if (!same(argv[3], "\\0")) copy_cmdtail(text, argv, 3, argc, kTextMax);
        std::memcpy(crb_bytes(&req) + CRB_REMIND_TEXT, text, std::strlen(text));
    } else {
        return remind_usage(out, argv[0]);
    }
    crbstruct rep;
    if (exchange_record(req, rep) != 0) {
        out.append("cui_remind(): exchange(CRB_REMIND/REMIND_CREATE) failed\r\n");
        return -1;
    }
    out.append(crb_get_s8(&rep, CRB_REMIND_STATUS) < 0 ? kRefused501 : kOkay);
    return finish(out, 0);
}

int cui_audible(int argc, char** argv, char* area, unsigned int capacity) {
    return feedback(kAudible, argc, argv, area, capacity);
}

int cui_visual(int argc, char** argv, char* area, unsigned int capacity) {
    return feedback(kVisual, argc, argv, area, capacity);
}

}  // namespace cui

extern "C" {

CUI_API int cui_tactile(int argc, char** argv, char* area, unsigned int capacity) {
    return cui::feedback(cui::kTactile, argc, argv, area, capacity);
}

CUI_API int cui_wav(int argc, char** argv, char* area, unsigned int capacity) {
    return cui::feedback(cui::kWav, argc, argv, area, capacity);
}

// The kind passed here shares its descCount entry with the matching command, so a count fetched by
// either serves both.
CUI_API int show_audible_desc(char* area, unsigned int capacity) { return cui::show_desc_into(1, area, capacity); }
CUI_API int show_visual_desc(char* area, unsigned int capacity) { return cui::show_desc_into(2, area, capacity); }
CUI_API int show_tactile_desc(char* area, unsigned int capacity) { return cui::show_desc_into(3, area, capacity); }
CUI_API int show_wav_desc(char* area, unsigned int capacity) { return cui::show_desc_into(4, area, capacity); }
}
