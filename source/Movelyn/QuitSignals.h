// SIGTERM, SIGINT and SIGHUP turned into a Qt signal on the main thread (a
// self-pipe written by the handler), so that they take the program's one
// quit path.
#ifndef MOVELYN_QUITSIGNALS_H
#define MOVELYN_QUITSIGNALS_H

#include <QObject>
#include <QSocketNotifier>

#include <memory>

namespace movelyn {

class QuitSignals : public QObject {
    Q_OBJECT
public:
    explicit QuitSignals(QObject* parent = nullptr);
    ~QuitSignals() override;

signals:
    void quitRequested(int signalNumber);

private:
    int fds_[2] = {-1, -1};
    std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace movelyn

#endif
