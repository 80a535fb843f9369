/*
 * Answers questions about a product code from one constant table that is read in place. Lookups
 * come in two forms: by row index, which is checked against the row count, and by code, which
 * first searches for the row and then reads it. The device family is not stored but worked out
 * from the row's board series on each request, so the two cannot disagree.
 */
#include "CProductCodes.h"

#include <iterator>

namespace {

// The family of a row follows from its board series (the armband-model table).
// A row that leaves a field out does not compile.
struct ProductRow {
    qvdll::Required<uint32_t> code;
    qvdll::Required<uint32_t> boardSeries;
    qvdll::Required<const char*> name;
    qvdll::Required<const char*> className;
};

// Code 166 names QVWisplet like the other rows of board series 18, so that an
// armband of that code reached through the communicator gets a device object.
constexpr ProductRow kRows[] = {
    {250, 16, "Quovera Employee", "QVWisplet"},
    {201, 14, "Movaris Mk3 Streaming Enabled", "QVGR24"},
    {200, 14, "Movaris Mk3 Armband (GR24)", "QVGR24"},
    {199, 14, "Trimlo v2 (GR24)", "QVGR24"},
    {198, 14, "Movaris Mk3 w/Heart Rate", "QVGR24"},
    {197, 14, "Movaris Mk3 generic web", "QVGR24"},
    {196, 14, "Ostreva (GR24)", "QVGR24"},
    {195, 14, "Orvio (GR24)", "QVGR24"},
    {175, 16, "Movaris Wisplet", "QVWisplet"},
    {174, 16, "Trimlo Wisplet", "QVWisplet"},
    {173, 16, "Orvio Wisplet", "QVWisplet"},
    {172, 16, "Vo Wisplet", "QVWisplet"},
    {171, 16, "Quendra Wisplet", "QVWisplet"},
    {170, 18, "Movaris RX710", "QVWisplet"},
    {169, 18, "Trimlo RX710", "QVWisplet"},
    {168, 18, "Quovera RX710", "QVWisplet"},
    {167, 18, "Vo RX710", "QVWisplet"},
    {166, 18, "Quendra RX710", "QVWisplet"},
    {165, 17, "Trimlo RX720", "QVRX720"},
    {164, 17, "Quovera RX720", "QVRX720"},
};

constexpr unsigned kCount = std::size(kRows);

// Evaluated by the static_assert in GetIndexForCode: a row whose board series maps to family 0
// stops the build, so a 0 from the family getters can only mean a bad index or an unknown code.
constexpr bool rowsHaveFamilies() {
    for (const auto& r : kRows)
        if (CProductCodes::MapBoardSeriesCodeToFamilyCode(r.boardSeries) == 0) return false;
    return true;
}

constexpr uint32_t familyOf(const ProductRow& r) {
    return CProductCodes::MapBoardSeriesCodeToFamilyCode(r.boardSeries);
}

}  // namespace

unsigned CProductCodes::GetCount() const { return kCount; }

uint32_t CProductCodes::GetCode(unsigned index) const { return index < kCount ? kRows[index].code.value : 0; }

// Searches in table order and returns the index the other getters take: code 166 is found at index
// 17, whose series 18 gives family 16. A -1 passed on to them unchecked becomes a huge unsigned
// index and gets their 0 or null.
int CProductCodes::GetIndexForCode(unsigned code) const {
    static_assert(rowsHaveFamilies(), "every row's board series is one of an armband model");
    for (unsigned i = 0; i < kCount; ++i)
        if (kRows[i].code == code) return static_cast<int>(i);
    return -1;
}

const char* CProductCodes::GetName(unsigned index) const { return index < kCount ? kRows[index].name.value : nullptr; }

const char* CProductCodes::GetNameByCode(unsigned code) const {
    int i = GetIndexForCode(code);
    // The sign test has to come before the array access, because -1 is no row.
    return i < 0 ? nullptr : kRows[i].name.value;
}

const char* CProductCodes::GetClassNameByIndex(unsigned index) const {
    return index < kCount ? kRows[index].className.value : nullptr;
}

const char* CProductCodes::GetClassNameByCode(unsigned code) const {
    int i = GetIndexForCode(code);
    return i < 0 ? nullptr : kRows[i].className.value;
}

uint32_t CProductCodes::GetDeviceFamilyCodeByIndex(unsigned index) const {
    return index < kCount ? familyOf(kRows[index]) : 0;
}

uint32_t CProductCodes::GetDeviceFamilyCodeByProductCode(unsigned code) const {
    int i = GetIndexForCode(code);
    return i < 0 ? 0 : familyOf(kRows[i]);
}

uint32_t CProductCodes::GetBoardSeriesByIndex(unsigned index) const {
    return index < kCount ? kRows[index].boardSeries.value : 0;
}
