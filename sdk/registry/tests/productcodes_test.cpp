#include "CProductCodes.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(ProductCodes, LookupsByCodeAndIndex) {
    CProductCodes pc;
    EXPECT_EQ(pc.GetCount(), 20u);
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

TEST(ProductCodes, BoardSeriesRule) {
    struct Case {
        unsigned series, family;
    } cases[] = {{14, 2}, {16, 4}, {17, 8}, {18, 16}, {15, 0}, {0, 0}, {19, 0}};
    for (auto c : cases) EXPECT_EQ(CProductCodes::MapBoardSeriesCodeToFamilyCode(c.series), c.family) << c.series;
    CProductCodes pc;
    for (unsigned i = 0; i < pc.GetCount(); ++i) {
        EXPECT_EQ(CProductCodes::MapBoardSeriesCodeToFamilyCode(pc.GetBoardSeriesByIndex(i)),
                  pc.GetDeviceFamilyCodeByIndex(i));
        EXPECT_EQ(pc.GetIndexForCode(pc.GetCode(i)), static_cast<int>(i));
        ASSERT_NE(pc.GetClassNameByIndex(i), nullptr);
    }
}
