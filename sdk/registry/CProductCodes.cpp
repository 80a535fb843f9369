#include "CProductCodes.h"

namespace {

struct ProductRow {
    uint32_t code;
    uint32_t boardSeries;
    uint32_t family;
    const char* name;
    const char* className;
};

// Code 166 names QVWisplet like the other rows of board series 18, so that an
// armband of that code reached through the communicator gets a device object.
constexpr ProductRow kRows[CProductCodes::kCount] = {
    {250, 16, 4, "Quovera Employee", "QVWisplet"},
    {201, 14, 2, "Movaris Mk3 Streaming Enabled", "QVGR24"},
    {200, 14, 2, "Movaris Mk3 Armband (GR24)", "QVGR24"},
    {199, 14, 2, "Trimlo v2 (GR24)", "QVGR24"},
    {198, 14, 2, "Movaris Mk3 w/Heart Rate", "QVGR24"},
    {197, 14, 2, "Movaris Mk3 generic web", "QVGR24"},
    {196, 14, 2, "Ostreva (GR24)", "QVGR24"},
    {195, 14, 2, "Orvio (GR24)", "QVGR24"},
    {175, 16, 4, "Movaris Wisplet", "QVWisplet"},
    {174, 16, 4, "Trimlo Wisplet", "QVWisplet"},
    {173, 16, 4, "Orvio Wisplet", "QVWisplet"},
    {172, 16, 4, "Vo Wisplet", "QVWisplet"},
    {171, 16, 4, "Quendra Wisplet", "QVWisplet"},
    {170, 18, 16, "Movaris RX710", "QVWisplet"},
    {169, 18, 16, "Trimlo RX710", "QVWisplet"},
    {168, 18, 16, "Quovera RX710", "QVWisplet"},
    {167, 18, 16, "Vo RX710", "QVWisplet"},
    {166, 18, 16, "Quendra RX710", "QVWisplet"},
    {165, 17, 8, "Trimlo RX720", "QVRX720"},
    {164, 17, 8, "Quovera RX720", "QVRX720"},
};

constexpr bool rowsFollowSeriesRule() {
    for (const auto& r : kRows)
        if (CProductCodes::MapBoardSeriesCodeToFamilyCode(r.boardSeries) != r.family) return false;
    return true;
}

}  // namespace

uint32_t CProductCodes::GetCode(unsigned index) const { return index < kCount ? kRows[index].code : 0; }

int CProductCodes::GetIndexForCode(unsigned code) const {
    static_assert(rowsFollowSeriesRule(), "every row's family follows its board series");
    for (unsigned i = 0; i < kCount; ++i)
        if (kRows[i].code == code) return static_cast<int>(i);
    return -1;
}

const char* CProductCodes::GetName(unsigned index) const { return index < kCount ? kRows[index].name : nullptr; }

const char* CProductCodes::GetNameByCode(unsigned code) const {
    int i = GetIndexForCode(code);
    return i < 0 ? nullptr : kRows[i].name;
}

const char* CProductCodes::GetClassNameByIndex(unsigned index) const {
    return index < kCount ? kRows[index].className : nullptr;
}

const char* CProductCodes::GetClassNameByCode(unsigned code) const {
    int i = GetIndexForCode(code);
    return i < 0 ? nullptr : kRows[i].className;
}

uint32_t CProductCodes::GetDeviceFamilyCodeByIndex(unsigned index) const {
    return index < kCount ? kRows[index].family : 0;
}

uint32_t CProductCodes::GetDeviceFamilyCodeByProductCode(unsigned code) const {
    int i = GetIndexForCode(code);
    return i < 0 ? 0 : kRows[i].family;
}

uint32_t CProductCodes::GetBoardSeriesByIndex(unsigned index) const {
    return index < kCount ? kRows[index].boardSeries : 0;
}
