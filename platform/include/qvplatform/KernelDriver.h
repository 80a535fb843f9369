// Presence of a kernel driver (the counterpart of a driver extension on disk).
//
// A driver is present when the kernel has it loaded (a directory
// <root>/sys/bus/*/drivers/<name> or <root>/sys/module/<name>) or can load it
// (listed in modules.dep or modules.builtin under
// <root>/lib/modules/<release>/). Module names match with '-' and '_' taken
// as the same character, as the kernel does. root is a directory ("/" for the
// running system); release defaults to the running kernel's (uname). Never
// fails: anything unreadable counts as absent. Safe from any thread.
#ifndef QVPLATFORM_KERNELDRIVER_H
#define QVPLATFORM_KERNELDRIVER_H

#include <qvplatform/Export.h>

#include <string>

namespace qvp {

[[nodiscard]] QVP_API bool kernelDriverPresent(const std::string& root, const std::string& name);
[[nodiscard]] QVP_API bool kernelDriverPresent(const std::string& root, const std::string& name,
                                               const std::string& release);

// The running kernel's release text (uname), empty when it cannot be had.
[[nodiscard]] QVP_API std::string kernelRelease();

}  // namespace qvp

#endif
