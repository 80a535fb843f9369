#include "Startup.h"

#include <QApplication>

#include <clocale>

namespace movelyn {

void prepareApplication(QApplication& app) {
    std::setlocale(LC_NUMERIC, "C");
    app.setQuitOnLastWindowClosed(false);
    app.setApplicationName(QStringLiteral("Movelyn"));
    app.setOrganizationName(QStringLiteral("Quendra"));
}

}  // namespace movelyn
