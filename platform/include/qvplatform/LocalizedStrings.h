// The application's strings table: localized texts looked up by key. By
// default there is no table and every lookup falls back (see below); the
// application or a test installs one. Safe from any thread.
#ifndef QVPLATFORM_LOCALIZEDSTRINGS_H
#define QVPLATFORM_LOCALIZEDSTRINGS_H

#include <qvplatform/Export.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace qvp {

using StringsTable = std::map<std::string, std::string, std::less<>>;

// The text under key in the installed table; without an entry, defaultValue
// when it is not empty, else the key itself.
QVP_API std::string localizedString(std::string_view key, std::string_view defaultValue = {});

// Installs a table (nullptr: none); returns the previous one.
QVP_API std::shared_ptr<const StringsTable> setLocalizedStringsTable(std::shared_ptr<const StringsTable> table);

// Installs a table for one scope.
class ScopedLocalizedStrings {
public:
    explicit ScopedLocalizedStrings(StringsTable table)
        : prev_(setLocalizedStringsTable(std::make_shared<const StringsTable>(std::move(table)))) {}
    ~ScopedLocalizedStrings() { setLocalizedStringsTable(prev_); }
    ScopedLocalizedStrings(const ScopedLocalizedStrings&) = delete;
    ScopedLocalizedStrings& operator=(const ScopedLocalizedStrings&) = delete;

private:
    std::shared_ptr<const StringsTable> prev_;
};

}  // namespace qvp

#endif
