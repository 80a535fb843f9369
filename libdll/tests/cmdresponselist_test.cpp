#include "CmdResponseList.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

// The batch as another library's copy of the class sees it.
struct RawBatch {
    uint32_t count;
    size_t capacity;
    CmdResponseEntry* entries;
    int32_t failedIndex;
};
static_assert(sizeof(RawBatch) == sizeof(CCmdResponseList));

RawBatch Raw(const CCmdResponseList& b) {
    RawBatch r;
    std::memcpy(&r, &b, sizeof r);
    return r;
}

std::string Text(const char* s) { return s ? s : "(null)"; }

// What a command library does with a batch: flag 4 lines run only with the
// capability, every reached line is marked -1, a completed line gets its
// reply and 0; a failure goes on with flag 1, returns the index with flag 2,
// and otherwise stores the failed index and returns -1.
int RunBatch(CCmdResponseList& batch, uint32_t capabilities, uint32_t failingLine) {
    for (uint32_t i = 0; i < batch.GetCount(); ++i) {
        uint32_t flags = batch.GetCmdFlags(i);
        if ((flags & CMD_FLAG_CONDITIONAL) && !(batch.GetCapability(i) & capabilities)) {
            batch.SetResponseCode(i, CMD_RESPONSE_SKIPPED);
            continue;
        }
        batch.SetResponseCode(i, CMD_RESPONSE_FAILED);
        if (i == failingLine) {
            if (flags & CMD_FLAG_STOP) return static_cast<int>(i);
            if (flags & CMD_FLAG_CONTINUE) continue;
            batch.SetFailedIndex(static_cast<int32_t>(i));
            return -1;
        }
        std::string reply = std::string("ok ") + batch.GetCmdString(i);
        if (batch.SetResponseString(i, reply.c_str(), static_cast<int32_t>(reply.size())) != 0) return -4;
        batch.SetResponseCode(i, CMD_RESPONSE_DONE);
    }
    return static_cast<int>(batch.GetCount());
}

}  // namespace

TEST(CCmdResponseList, NewBatchAndEntries) {
    CCmdResponseList b;
    RawBatch r = Raw(b);
    EXPECT_EQ(r.count, 0u);
    EXPECT_EQ(r.capacity, 0u);
    EXPECT_EQ(r.entries, nullptr);
    EXPECT_EQ(b.GetFailedIndex(), 0);

    EXPECT_EQ(b.AddCmd("", 1, 0, 0), -1);
    EXPECT_EQ(b.AddCmd(nullptr, 1, 0, 0), -1);
    EXPECT_EQ(b.GetCount(), 0u);
    EXPECT_EQ(Raw(b).entries, nullptr);

    EXPECT_EQ(b.AddCmd("get version", 7, 5, 8), 0);
    EXPECT_STREQ(b.GetCmdString(0), "get version");
    EXPECT_EQ(b.GetCmdID(0), 7);
    EXPECT_EQ(b.GetCmdFlags(0), 5u);
    EXPECT_EQ(b.GetCapability(0), 8u);
    EXPECT_EQ(b.GetResponseCode(0), 0);
    EXPECT_EQ(b.GetResponseString(0), nullptr);
}

TEST(CCmdResponseList, GrowsByTwentyFive) {
    CCmdResponseList b;
    for (int i = 0; i < 26; ++i) {
        ASSERT_EQ(b.AddCmd(("cmd " + std::to_string(i)).c_str(), i, 0, 0), i);
        EXPECT_EQ(Raw(b).capacity, i < 25 ? 25u : 50u);
    }
    EXPECT_EQ(b.GetCount(), 26u);
    for (uint32_t i = 0; i < 26; ++i) EXPECT_EQ(Text(b.GetCmdString(i)), "cmd " + std::to_string(i));
}

TEST(CCmdResponseList, OutOfRangeAnswers) {
    CCmdResponseList b;
    ASSERT_EQ(b.AddCmd("noop", 3, 1, 2), 0);
    for (uint32_t index : {1u, 2u, 0xFFFFFFFFu}) {
        EXPECT_EQ(b.GetCmdString(index), nullptr);
        EXPECT_EQ(b.GetCmdID(index), -1);
        EXPECT_EQ(b.GetCmdFlags(index), 0u);
        EXPECT_EQ(b.GetCapability(index), 0u);
        EXPECT_EQ(b.GetResponseString(index), nullptr);
        EXPECT_EQ(b.GetResponseCode(index), -1);
        b.SetResponseCode(index, 5);
        EXPECT_EQ(b.SetResponseString(index, "x", 0), -1);
    }
    EXPECT_EQ(b.GetResponseCode(0), 0);
}

TEST(CCmdResponseList, SetResponseString) {
    struct Case {
        const char* text;
        int32_t length;
        int result;
        const char* response;
    } cases[] = {
        {"abcdef", 3, 0, "abc"},
        {"abc", 0, 0, "abc"},
        {"abc", 3, 0, "abc"},
        {"abc", 100, 0, "abc"},  // never past the text's end
        {"", 0, 0, ""},
        {"abc", -1, -1, nullptr},           // the earlier reply is gone
        {nullptr, 0, -1, "earlier reply"},  // refused before anything changes
    };
    for (const auto& c : cases) {
        CCmdResponseList b;
        ASSERT_EQ(b.AddCmd("get x", 0, 0, 0), 0);
        ASSERT_EQ(b.SetResponseString(0, "earlier reply", 0), 0);
        EXPECT_EQ(b.SetResponseString(0, c.text, c.length), c.result) << Text(c.text) << " " << c.length;
        EXPECT_EQ(Text(b.GetResponseString(0)), Text(c.response));
    }

    // the copy is exactly as long as asked, even without a NUL in the source
    CCmdResponseList b;
    ASSERT_EQ(b.AddCmd("get x", 0, 0, 0), 0);
    char unterminated[3] = {'x', 'y', 'z'};
    ASSERT_EQ(b.SetResponseString(0, unterminated, 2), 0);
    EXPECT_STREQ(b.GetResponseString(0), "xy");
}

// A text written in place replaces the earlier one and is terminated.
TEST(CCmdResponseList, AllocResponseString) {
    CCmdResponseList b;
    ASSERT_EQ(b.AddCmd("get x", 0, 0, 0), 0);
    ASSERT_EQ(b.SetResponseString(0, "earlier reply", 0), 0);
    char* text = b.AllocResponseString(0, 5);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(b.GetResponseString(0), text);
    EXPECT_STREQ(text, "");  // zero-filled, NUL at 5 included
    std::memcpy(text, "hello", 5);
    EXPECT_STREQ(b.GetResponseString(0), "hello");
    ASSERT_NE(b.AllocResponseString(0, 0), nullptr);
    EXPECT_STREQ(b.GetResponseString(0), "");
    EXPECT_EQ(b.AllocResponseString(1, 5), nullptr);
    EXPECT_EQ(b.AllocResponseString(0, SIZE_MAX), nullptr);  // the earlier text is gone
    EXPECT_EQ(b.GetResponseString(0), nullptr);
}

// Texts that the other library's copy allocated are freed by this one, and
// the raw layout reads the same as the accessors.
TEST(CCmdResponseList, SharedLayoutAndAllocator) {
    CCmdResponseList b;
    ASSERT_EQ(b.AddCmd("get a", 11, 1, 0), 0);
    ASSERT_EQ(b.AddCmd("get b", 12, 4, 8), 1);
    RawBatch r = Raw(b);
    ASSERT_EQ(r.count, 2u);
    EXPECT_STREQ(r.entries[1].pszCmd, "get b");
    EXPECT_EQ(r.entries[1].nCmdID, 12);
    EXPECT_EQ(r.entries[1].dwFlags, 4u);
    EXPECT_EQ(r.entries[1].dwCapability, 8u);

    char* reply = static_cast<char*>(std::calloc(1, 4));
    std::memcpy(reply, "yes", 3);
    r.entries[0].pszResponse = reply;  // written as the other side would
    r.entries[0].nResponseCode = -1;
    EXPECT_STREQ(b.GetResponseString(0), "yes");
    EXPECT_EQ(b.GetResponseCode(0), -1);
    ASSERT_EQ(b.SetResponseString(0, "no", 0), 0);  // frees the other side's text
    EXPECT_STREQ(b.GetResponseString(0), "no");

    int32_t failed = 1;
    std::memcpy(reinterpret_cast<char*>(&b) + offsetof(RawBatch, failedIndex), &failed, sizeof failed);
    EXPECT_EQ(b.GetFailedIndex(), 1);
}

// A stop is kept outside the batch: the batch's bytes stay its fields and
// padding, garbage in the padding is no stop, and a stop goes with its batch.
TEST(CCmdResponseList, TheStopIsNoPartOfTheBatchsBytes) {
    for (uint32_t padding : {0u, 1u, 0xDEADBEEFu}) {
        alignas(CCmdResponseList) unsigned char bytes[sizeof(CCmdResponseList)];
        auto* b = new (bytes) CCmdResponseList;
        ASSERT_EQ(b->AddCmd("get a", 0, 0, 0), 0);
        std::memcpy(bytes + 28, &padding, sizeof padding);
        SCOPED_TRACE("padding " + std::to_string(padding));
        EXPECT_FALSE(b->StopRequested());
        unsigned char before[sizeof bytes];
        std::memcpy(before, bytes, sizeof bytes);
        b->RequestStop();
        EXPECT_TRUE(b->StopRequested());
        EXPECT_EQ(std::memcmp(before, bytes, sizeof bytes), 0) << "the stop wrote into the batch";
        CCmdResponseList other;
        EXPECT_FALSE(other.StopRequested()) << "a stop is one batch's";
        b->~CCmdResponseList();
        // the next batch in the same memory starts unstopped
        auto* next = new (bytes) CCmdResponseList;
        EXPECT_FALSE(next->StopRequested());
        next->~CCmdResponseList();
    }
}

// Outcomes of a three-line run over the flags of the failing line.
TEST(CCmdResponseList, RunOutcomesByFlagsAndFailingLine) {
    constexpr uint32_t kCaps = 2;
    struct Case {
        uint32_t flags;       // of the failing line (the others carry 0)
        uint32_t capability;  // of the failing line
        uint32_t failing;
        int result;
        int32_t failedIndex;
        std::vector<int32_t> codes;
        std::vector<bool> replied;
    } cases[] = {
        // flags 0: the run ends, the failed index is stored
        {0, 0, 0, -1, 0, {-1, 0, 0}, {false, false, false}},
        {0, 0, 1, -1, 1, {0, -1, 0}, {true, false, false}},
        {0, 0, 2, -1, 2, {0, 0, -1}, {true, true, false}},
        // flag 1: go on
        {1, 0, 0, 3, 0, {-1, 0, 0}, {false, true, true}},
        {1, 0, 1, 3, 0, {0, -1, 0}, {true, false, true}},
        {1, 0, 2, 3, 0, {0, 0, -1}, {true, true, false}},
        // flag 2: stop with the line's index, the failed index untouched
        {2, 0, 0, 0, 0, {-1, 0, 0}, {false, false, false}},
        {2, 0, 1, 1, 0, {0, -1, 0}, {true, false, false}},
        {2, 0, 2, 2, 0, {0, 0, -1}, {true, true, false}},
        // flag 2 is tested before flag 1
        {3, 0, 1, 1, 0, {0, -1, 0}, {true, false, false}},
        // flag 4 without the capability: skipped, the run goes on
        {4, 8, 0, 3, 0, {-2, 0, 0}, {false, true, true}},
        {4, 8, 1, 3, 0, {0, -2, 0}, {true, false, true}},
        {4, 8, 2, 3, 0, {0, 0, -2}, {true, true, false}},
        // flag 4 with the capability: the line runs and fails as flags 0 would
        {4, 2, 1, -1, 1, {0, -1, 0}, {true, false, false}},
        {5, 2, 1, 3, 0, {0, -1, 0}, {true, false, true}},
    };
    for (const auto& c : cases) {
        CCmdResponseList b;
        for (uint32_t i = 0; i < 3; ++i) {
            bool failing = i == c.failing;
            ASSERT_EQ(
                b.AddCmd(("cmd " + std::to_string(i)).c_str(), 0, failing ? c.flags : 0, failing ? c.capability : 0),
                static_cast<int>(i));
        }
        SCOPED_TRACE("flags " + std::to_string(c.flags) + " failing line " + std::to_string(c.failing));
        EXPECT_EQ(RunBatch(b, kCaps, c.failing), c.result);
        EXPECT_EQ(b.GetFailedIndex(), c.failedIndex);
        for (uint32_t i = 0; i < 3; ++i) {
            EXPECT_EQ(b.GetResponseCode(i), c.codes[i]) << "line " << i;
            if (c.replied[i])
                EXPECT_EQ(Text(b.GetResponseString(i)), "ok cmd " + std::to_string(i)) << "line " << i;
            else
                EXPECT_EQ(b.GetResponseString(i), nullptr) << "line " << i;
        }
    }
}
