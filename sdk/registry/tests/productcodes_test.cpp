/*
 * Pins down the product code table as seen through CProductCodes. The lookups by code and by table
 * index are checked against fixed values, then against each other, so a changed row shows up in
 * more than one test. The last test also follows each family code to its ArmbandModel and compares
 * the board series there, which ties the two tables together.
 */
#include "CProductCodes.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(ProductCodes, LookupsByCodeAndIndex) {
    CProductCodes pc;
    EXPECT_EQ(pc.GetCount(), 20u);
    // Indexes follow table order from 0: code 250 is at 0, 201 at 1, and so on down to 171 at 12.
    EXPECT_EQ(pc.GetIndexForCode(171), 12);
    EXPECT_STREQ(pc.GetNameByCode(171), "Quendra Wisplet");
    EXPECT_EQ(pc.GetDeviceFamilyCodeByProductCode(171), 4u);
    EXPECT_EQ(pc.GetCode(0), 250u);
    EXPECT_EQ(pc.GetCode(19), 164u);
    EXPECT_STREQ(pc.GetClassNameByCode(200), "QVGR24");
    EXPECT_STREQ(pc.GetClassNameByCode(165), "QVRX720");
    EXPECT_EQ(pc.GetDeviceFamilyCodeByProductCode(165), 8u);
    // board series 18 (RX710) maps to the Wisplet class
    EXPECT_STREQ(pc.GetClassNameByCode(170), "QVWisplet");
    EXPECT_EQ(pc.GetDeviceFamilyCodeByProductCode(170), 16u);
    EXPECT_STREQ(pc.GetClassNameByCode(166), "QVWisplet");
}

// Misses give 0 for numbers and null for texts, but -1 for an index, since 0 is a valid index.
// Index 20 is one past the last row.
TEST(ProductCodes, UnknownCodesAndIndexes) {
    CProductCodes pc;
    EXPECT_EQ(pc.GetDeviceFamilyCodeByProductCode(100), 0u);
    EXPECT_EQ(pc.GetClassNameByCode(100), nullptr);
    EXPECT_EQ(pc.GetNameByCode(100), nullptr);
    EXPECT_EQ(pc.GetIndexForCode(100), -1);
    EXPECT_EQ(pc.GetCode(20), 0u);
    EXPECT_EQ(pc.GetName(20), nullptr);
    EXPECT_EQ(pc.GetClassNameByIndex(20), nullptr);
    EXPECT_EQ(pc.GetDeviceFamilyCodeByIndex(20), 0u);
}

// The rule is an exact match on the series, not a range: 15 lies between two known series and
// still gives 0.
TEST(ProductCodes, BoardSeriesRule) {
    struct Case {
        unsigned series, family;
    } cases[] = {{14, 2}, {16, 4}, {17, 8}, {18, 16}, {15, 0}, {0, 0}, {19, 0}};
    for (auto c : cases) EXPECT_EQ(CProductCodes::MapBoardSeriesCodeToFamilyCode(c.series), c.family) << c.series;
    CProductCodes pc;
    for (unsigned i = 0; i < pc.GetCount(); ++i) {
        EXPECT_EQ(CProductCodes::MapBoardSeriesCodeToFamilyCode(pc.GetBoardSeriesByIndex(i)),
                  pc.GetDeviceFamilyCodeByIndex(i));
        // The round trip holds for each row only if no code occurs twice in the table.
        EXPECT_EQ(pc.GetIndexForCode(pc.GetCode(i)), static_cast<int>(i));
        ASSERT_NE(pc.GetClassNameByIndex(i), nullptr);
    }
}

// Every known product code, in table order, with its board series and the
// family of that series' armband model.
TEST(ProductCodes, EveryCodeBelongsToAnArmbandModel) {
    struct Case {
        unsigned code, series, family;
    } cases[] = {
        {250, 16, 4},  {201, 14, 2},  {200, 14, 2},  {199, 14, 2},  {198, 14, 2}, {197, 14, 2}, {196, 14, 2},
        {195, 14, 2},  {175, 16, 4},  {174, 16, 4},  {173, 16, 4},  {172, 16, 4}, {171, 16, 4}, {170, 18, 16},
        {169, 18, 16}, {168, 18, 16}, {167, 18, 16}, {166, 18, 16}, {165, 17, 8}, {164, 17, 8},
    };
    CProductCodes pc;
    // Fatal on purpose: the loop runs to GetCount() but reads cases[i], so a longer table would
    // read past the array.
    ASSERT_EQ(std::size(cases), pc.GetCount());
    for (unsigned i = 0; i < pc.GetCount(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.code);
        EXPECT_EQ(pc.GetCode(i), c.code);
        EXPECT_EQ(pc.GetBoardSeriesByIndex(i), c.series);
        EXPECT_EQ(pc.GetDeviceFamilyCodeByIndex(i), c.family);
        EXPECT_EQ(pc.GetDeviceFamilyCodeByProductCode(c.code), c.family);
        const qvdll::ArmbandModel* m = qvdll::modelForFamily(c.family);
        // Stops here on an unknown family, because m is dereferenced next.
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->deviceType, qvdll::kDeviceTypeArmband);
        EXPECT_EQ(m->boardSeries, c.series);
    }
}
