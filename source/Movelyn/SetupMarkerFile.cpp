// The program's setup marker: the build setting. Nothing else lives in this
// file, so that a test program's own definition replaces it (SetupMode.h).
#include "SetupMode.h"

#include <qv_settings.h>

namespace movelyn {

const std::string& setupMarkerFile() {
    static const std::string path = QV_SETUP_MARKER_FILE;
    return path;
}

}  // namespace movelyn
