// What the program does right after its application object exists.
#ifndef MOVELYN_STARTUP_H
#define MOVELYN_STARTUP_H

class QApplication;

namespace movelyn {

// Numbers are read and written with "." whatever the member's locale (Qt
// has just set every category from the environment); the program ends only
// through its quit path, never by its last window closing.
void prepareApplication(QApplication& app);

}  // namespace movelyn

#endif
