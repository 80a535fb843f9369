// Reading a settings or resource file that the program's folder holds: a
// regular file only, opened without blocking, so that a FIFO, a device or a
// socket in its place is refused at once and never waited on.
#ifndef QVPLATFORM_REGULARFILE_H
#define QVPLATFORM_REGULARFILE_H

#include <qvplatform/Export.h>

#include <cstddef>
#include <optional>
#include <string>

namespace qvp {

// The whole file at path; none when it cannot be opened, is no regular file
// (after following links), cannot be read, or holds more than maxBytes.
QVP_API std::optional<std::string> readRegularFile(const std::string& path, std::size_t maxBytes);

}  // namespace qvp

#endif
