/*
 * Looks up texts in one replaceable process-wide table, falling back to the default value, or to
 * the key when that is empty.
 */
#include <qvplatform/LocalizedStrings.h>

#include <mutex>

namespace qvp {

namespace {
std::mutex gTableMutex;
std::shared_ptr<const StringsTable> gTable;
}  // namespace

std::string localizedString(std::string_view key, std::string_view defaultValue) {
    std::shared_ptr<const StringsTable> table;
    {
        std::lock_guard<std::mutex> lk(gTableMutex);
        // The copied pointer keeps this table alive if another thread replaces it during the
        // lookup.
        table = gTable;
    }
    if (table) {
        auto it = table->find(key);
        if (it != table->end()) return it->second;
    }
    return std::string(defaultValue.empty() ? key : defaultValue);
}

std::shared_ptr<const StringsTable> setLocalizedStringsTable(std::shared_ptr<const StringsTable> table) {
    std::lock_guard<std::mutex> lk(gTableMutex);
    std::swap(gTable, table);
    return table;
}

}  // namespace qvp
