// One running instance per user: a later start hands its URL to the running
// one over a local socket at an absolute path in the user's private runtime
// directory ($XDG_RUNTIME_DIR, which must be a directory of the user with
// mode 0700), so no other user can listen first and receive tokens.
//
// A message is the URL's text ended by a newline (an empty one only asks for
// the window). Messages above kMaxMessage bytes are dropped.
#ifndef MOVELYN_INSTANCECHANNEL_H
#define MOVELYN_INSTANCECHANNEL_H

#include <QLocalServer>
#include <QObject>
#include <QString>

#include <string>

namespace movelyn {

class InstanceChannel : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 kMaxMessage = 16 * 1024;

    // The socket path, or empty when there is no private runtime directory.
    static QString socketPath();
    // Delivers url to the instance listening at path; false when none
    // listens or the delivery does not end within timeoutMs.
    [[nodiscard]] static bool forward(const QString& path, const std::string& url, int timeoutMs = 3000);

    explicit InstanceChannel(QObject* parent = nullptr);
    // Listens at path, taking over a socket nobody answers on.
    [[nodiscard]] bool listen(const QString& path);

signals:
    void urlReceived(const std::string& url);
    void activationRequested();

private:
    void accept();
    QLocalServer server_;
};

}  // namespace movelyn

#endif
