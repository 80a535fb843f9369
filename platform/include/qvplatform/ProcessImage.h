// Where the running code lives: the executable's path, the file of the loaded
// object that holds an address, and the files of every loaded image.
#ifndef QVPLATFORM_PROCESSIMAGE_H
#define QVPLATFORM_PROCESSIMAGE_H

#include <qvplatform/Export.h>

#include <cstddef>
#include <string>
#include <vector>

namespace qvp {

// Writes the path of the running executable, NUL-terminated, into buf of
// size bytes.
//  0: done.
// -1: it does not fit (a path that fills the whole buffer counts as too
//     small); *needed (when given) is set to the size needed, NUL included.
// -2: the path cannot be read; *needed is set to 0.
[[nodiscard]] QVP_API int executablePath(char* buf, std::size_t size, std::size_t* needed = nullptr);
// The executable's path; empty when it cannot be read.
QVP_API std::string executablePath();
// The directory that holds the executable, without a trailing "/"; "." when
// the executable's path cannot be read.
QVP_API std::string executableDirectory();

// The file of the loaded object (program or shared library) that holds
// address; empty when no loaded object holds it.
QVP_API std::string objectPathOf(const void* address);

// The files of the loaded images in load order, the program first (by its
// executable path). Images without a file (the kernel's vDSO) are left out.
QVP_API std::vector<std::string> loadedImagePaths();

}  // namespace qvp

#endif
