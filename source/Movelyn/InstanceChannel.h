// One running instance per user: a later start hands its URL to the running
// one over a local stream socket at an absolute path in the user's private
// runtime directory ($XDG_RUNTIME_DIR, which must be a directory of the user
// with mode 0700), so no other user can listen first and receive tokens. The
// socket itself has mode 0700.
//
// A message is the URL's text ended by a newline (an empty one only asks for
// the window). A message whose newline is not within its first kMaxMessage
// bytes is dropped, and so is one that has not ended kPeerLimitMs after its
// connection: a peer never holds up the GUI thread.
#ifndef MOVELYN_INSTANCECHANNEL_H
#define MOVELYN_INSTANCECHANNEL_H

#include <QObject>
#include <QString>

#include <memory>
#include <string>

#include <sys/types.h>

class QSocketNotifier;

namespace movelyn {

class InstanceChannel : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 kMaxMessage = 16 * 1024;
    static constexpr int kPeerLimitMs = 3000;

    // The socket path, or empty when there is no private runtime directory.
    static QString socketPath();
    // Delivers url to the instance listening at path; false when none
    // listens or the delivery does not end within timeoutMs. Each step
    // (connect, write, the listener's close) waits at most timeoutMs.
    [[nodiscard]] static bool forward(const QString& path, const std::string& url, int timeoutMs = 3000);

    explicit InstanceChannel(QObject* parent = nullptr);
    // Stops listening; the socket file goes unless another has taken its place.
    ~InstanceChannel() override;
    // Listens at path, taking over a socket nobody answers on.
    [[nodiscard]] bool listen(const QString& path);

signals:
    void urlReceived(const std::string& url);
    void activationRequested();

private:
    void accept();
    void close();
    int fd_ = -1;
    std::string path_;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace movelyn

#endif
