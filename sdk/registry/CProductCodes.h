// CProductCodes: the product-code table. Every armband reports a product
// code; the table gives its display name, board series, device family and the
// name of the device class made for it. Stateless: every instance reads the
// one constant table, from any thread.
#ifndef QVSDK_CPRODUCTCODES_H
#define QVSDK_CPRODUCTCODES_H

#include <ArmbandModels.h>

#include <cstdint>

class CProductCodes {
public:
    // the table's rows (20)
    unsigned GetCount() const;
    // 0 for an index past the table
    uint32_t GetCode(unsigned index) const;
    // the first row of the code, or -1
    int GetIndexForCode(unsigned code) const;
    // null for an index past the table / an unknown code
    const char* GetName(unsigned index) const;
    const char* GetNameByCode(unsigned code) const;
    const char* GetClassNameByIndex(unsigned index) const;
    const char* GetClassNameByCode(unsigned code) const;
    // 0 for an index past the table / an unknown code (no family)
    uint32_t GetDeviceFamilyCodeByIndex(unsigned index) const;
    uint32_t GetDeviceFamilyCodeByProductCode(unsigned code) const;
    uint32_t GetBoardSeriesByIndex(unsigned index) const;
    // the family of the armband model of that board series (14 -> 2, 16 -> 4,
    // 17 -> 8, 18 -> 16), any other -> 0
    static constexpr uint32_t MapBoardSeriesCodeToFamilyCode(unsigned series) {
        return qvdll::familyForBoardSeries(series);
    }
};

#endif
