// The program's resources: the images of the screens, and the settings an
// administrator edits ("qvserver.conf" and the "movelyn-config" property
// list). $MOVELYN_RESOURCE_DIR, when set, holds them all (tests, a
// development tree); so does the program's own directory when it holds the
// property list (the staged tree). Installed, the images are in share/movelyn
// and the settings in the configuration folder (/etc/movelyn for the prefix
// /usr, <prefix>/etc/movelyn otherwise), both found relative to the program's
// bin folder, so that a tree moved as a whole reads its own. A staged tree
// reads nothing outside the program's directory, so a copy of it reads
// nothing above its own folder. Every file is opened without blocking and
// read only when it is a regular file (a FIFO or a device there is none).
#ifndef MOVELYN_RESOURCES_H
#define MOVELYN_RESOURCES_H

#include <QByteArray>
#include <QPixmap>

#include <memory>
#include <optional>
#include <string>

namespace movelyn {

using Image = std::shared_ptr<const QPixmap>;

class Resources {
public:
    // The images' folder and the settings' folder of this program.
    static std::string directory();
    static std::string settingsDirectory();
    // The same for a program in programDir.
    static std::string directoryFor(const std::string& programDir);
    static std::string settingsDirectoryFor(const std::string& programDir);
    // Whether programDir is a staged tree's: it holds the property list.
    static bool isStagedTree(const std::string& programDir);
    // The image of that file name; the same object for the same name; none
    // when the file is missing or unreadable. Main thread only.
    static Image imageNamed(const std::string& name);
    // The contents of the file at path when it is a regular one, opened
    // without blocking; none otherwise (missing, unreadable, a FIFO, a
    // device, a folder).
    static std::optional<QByteArray> regularFileContents(const std::string& path);
    // The name imageNamed made a pixmap (or a copy of it) of; "" for
    // another pixmap or none. Main thread only.
    static std::string nameOfImage(const QPixmap& pixmap);
};

}  // namespace movelyn

#endif
