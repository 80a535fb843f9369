// A reply that cannot be stored in the batch is a failed line: the process's
// zero-filled allocation fails for one chosen size.
#include "cui_test_support.h"

#include <atomic>
#include <cstdlib>

extern "C" void* __libc_calloc(std::size_t n, std::size_t size);

#if defined(__SANITIZE_ADDRESS__)
#define QV_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QV_ASAN 1
#endif
#endif

namespace {
std::atomic<std::size_t> failSize{0};
}

#if !defined(QV_ASAN)
extern "C" void* calloc(std::size_t n, std::size_t size) {
    std::size_t want = failSize.load();
    if (want != 0 && n * size == want && failSize.compare_exchange_strong(want, 0)) return nullptr;
    return __libc_calloc(n, size);
}
#endif

TEST_F(CuiTest, ReplyThatCannotBeStoredFailsTheLine) {
#if defined(QV_ASAN)
    GTEST_SKIP() << "the allocator belongs to the sanitizer";
#endif
    const std::string subject(37, 's');  // "Subject: " + 37 + CR LF: 48 characters, 49 bytes
    model.setParamText(48, subject);
    CCmdResponseList list;
    ASSERT_EQ(list.AddCmd("get led", 0, 1, 0), 0);
    ASSERT_EQ(list.AddCmd("get subject", 0, 1, 0), 1);
    ASSERT_EQ(list.AddCmd("get age", 0, 1, 0), 2);
    failSize = 49;
    EXPECT_EQ(SendCommands("COM3", 14, 0, 0, nullptr, list), -4);
    failSize = 0;
    EXPECT_EQ(list.GetFailedIndex(), 1);
    EXPECT_EQ(list.GetResponseCode(0), 0);
    EXPECT_EQ(list.GetResponseCode(1), -1);
    EXPECT_EQ(list.GetResponseString(1), nullptr);
    EXPECT_EQ(list.GetResponseCode(2), 0);  // never reached
    EXPECT_EQ(list.GetResponseString(2), nullptr);
    EXPECT_FALSE(fakepacket::isOpen());
}
