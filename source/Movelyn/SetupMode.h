// The setup marker file: it counts only as a regular file of the user with a
// single name (never a link, a directory or another user's file, nor a hard
// link someone else made to a file of the user), and it is removed without
// following a link.
#ifndef MOVELYN_SETUPMODE_H
#define MOVELYN_SETUPMODE_H

#include <qvplatform/Error.h>

#include <string>

namespace movelyn {

// The marker's path: QV_SETUP_MARKER_FILE (SetupMarkerFile.cpp, a file of
// its own, so that a test program that links its own definition keeps its
// marker apart from the user's).
const std::string& setupMarkerFile();

[[nodiscard]] bool setupMarkerPresent(const std::string& path);
// Setup mode: the first that holds of the user default "register-url-only",
// the environment's "movelyn_setup_only" equal to "YES", the marker at path.
[[nodiscard]] bool setupModeRequested(const std::string& markerPath);
// Removes the marker; false with the reason in *error when there is none to
// remove or it is not a marker as above (then nothing is touched).
[[nodiscard]] bool removeSetupMarker(const std::string& path, qvp::Error* error);

}  // namespace movelyn

#endif
