// Whether the process has loaded a library whose path contains namePart
// ("libcurl.so"), for tests of libraries opened at their first use.
#ifndef QVTEST_LOADEDLIBRARY_H
#define QVTEST_LOADEDLIBRARY_H

#include <cstring>

#include <link.h>

namespace qvtest {

inline bool libraryLoaded(const char* namePart) {
    struct Search {
        const char* name;
        bool found;
    } search{namePart, false};
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            auto* s = static_cast<Search*>(data);
            if (info->dlpi_name && std::strstr(info->dlpi_name, s->name)) s->found = true;
            return 0;
        },
        &search);
    return search.found;
}

}  // namespace qvtest

#endif
