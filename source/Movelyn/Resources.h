// The program's resources: "qvserver.conf", the "movelyn-config" property
// list and the images of the screens, in one directory: $MOVELYN_RESOURCE_DIR
// when set (tests, a development tree), else the program's own directory when
// it holds the property list, else the installed share/movelyn beside the
// program's bin folder.
#ifndef MOVELYN_RESOURCES_H
#define MOVELYN_RESOURCES_H

#include <QPixmap>

#include <memory>
#include <string>

namespace movelyn {

using Image = std::shared_ptr<const QPixmap>;

class Resources {
public:
    static std::string directory();
    // "<directory>/<name>.<type>"
    static std::string pathForResource(const std::string& name, const std::string& type);
    // The image of that file name; the same object for the same name; none
    // when the file is missing or unreadable. Main thread only.
    static Image imageNamed(const std::string& name);
};

}  // namespace movelyn

#endif
