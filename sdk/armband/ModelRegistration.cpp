// The armband classes join the registry's class table as the program is
// loaded, as a class joins its runtime: no caller has to remember it. This
// object goes onto the link line of every program and library that links the
// armband API (not into its archive), so the linker cannot drop it from a
// program that uses QVSystem alone.
#include "QVArmband.h"

namespace {

[[maybe_unused]] const bool g_modelClassesRegistered = (QVArmband::registerModelClasses(), true);

}  // namespace
