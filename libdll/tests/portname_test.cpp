/*
 * Checks the conversion between COM port names and numbers in both directions: a table drives the
 * parser over plain, odd, empty and null names, then the name builder's results are compared and
 * parsed back.
 */
#include "PortName.h"

#include <gtest/gtest.h>

TEST(PortName, NumberAfterFirstCom) {
    struct Case {
        const char* name;
        unsigned int number;
    } cases[] = {
        {"\\\\.\\COM12", 12},
        {"COM1", 1},
        {"\\.\\COM7", 7},
        {"COM", 0},
        {"COM  5", 5},
        {"COM-2", static_cast<unsigned int>(-2)},
        {"xcom3 COM9", 3},  // capitals test first, then the first "com" in any case
        {"com5", 0xFFFFFFFFu},
        {"/dev/ttyUSB0", 0xFFFFFFFFu},
        {"", 0xFFFFFFFFu},
        {nullptr, 0xFFFFFFFFu},
        {"COM99999999999999999999", 2147483647u},
    };
    // The number after COM is read as a signed int: -2 wraps to 4294967294, and too many digits
    // stop at 2147483647.
    for (const auto& c : cases)
        EXPECT_EQ(GetPortNumberFromComPortStr(c.name), c.number) << (c.name ? c.name : "(null)");
}

TEST(PortName, NameOfNumber) {
    EXPECT_EQ(qvdll::ComPortName(3), "\\\\.\\COM3");
    EXPECT_EQ(qvdll::ComPortName(0), "\\\\.\\COM0");
    EXPECT_EQ(qvdll::ComPortName(-1), "\\\\.\\COM-1");
    EXPECT_EQ(qvdll::ComPortName(2147483647), "\\\\.\\COM2147483647");
    // the parser reads back every number a port can have
    for (int n : {0, 1, 9, 10, 255, 65535})
        EXPECT_EQ(GetPortNumberFromComPortStr(qvdll::ComPortName(n).c_str()), static_cast<unsigned int>(n)) << n;
}
