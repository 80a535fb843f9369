// One running instance per user: a later start hands its URL to the running
// one over a local stream socket at an absolute path in the user's private
// runtime directory ($XDG_RUNTIME_DIR, which must be a directory of the user
// with mode 0700), so no other user can listen first and receive tokens. The
// socket itself has mode 0700.
//
// The instance that listens holds an exclusive lock on a file beside the
// socket (its path and ".lock") from before the bind for as long as it
// lives, so of starts at the same moment exactly one listens; the others
// hand their URL to it.
//
// A message is two lines, each ended by a newline: the URL's text (empty when
// the start brought none: it only asks for the window), then the starter's
// activation (WindowActivation.h; empty when none came). A message whose
// second newline is not within its first kMaxMessage bytes is dropped, and so
// is one that has not ended kPeerLimitMs after its connection: a peer never
// holds up the GUI thread. At most kMaxPeers connections are read at once; a
// newer one is closed at once, unread, which its sender sees and tries again.
//
// The sender counts its message as taken only once the instance has closed
// the connection after reading it; it waits for that no longer than its
// limit, and a message whose sender has stopped waiting is not used.
#ifndef MOVELYN_INSTANCECHANNEL_H
#define MOVELYN_INSTANCECHANNEL_H

#include <QObject>
#include <QString>

#include <memory>
#include <string>

#include <sys/types.h>

class QSocketNotifier;
namespace qvp {
class DistributedLock;
}

namespace movelyn {

class InstanceChannel : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 kMaxMessage = 16 * 1024;
    static constexpr int kPeerLimitMs = 3000;
    static constexpr int kMaxPeers = 8;
    // a listener that cannot accept (no descriptor to be had) rests this long
    static constexpr int kAcceptPauseMs = 100;
    // how long a start may take to reach the running instance
    static constexpr int kForwardLimitMs = 3000;

    // The socket path, or empty when there is no private runtime directory.
    static QString socketPath();
    // Delivers url and the starter's activation to the instance listening at
    // path; false when none listens, when the message cannot be sent (too
    // long, a line break in it), or when the instance has not taken it
    // within timeoutMs in all. A message the listener closed unread is sent
    // again meanwhile.
    [[nodiscard]] static bool forward(const QString& path, const std::string& url, const std::string& activation,
                                      int timeoutMs = kForwardLimitMs);

    explicit InstanceChannel(QObject* parent = nullptr);
    // Stops listening; the socket file goes unless another has taken its
    // place, then the lock.
    ~InstanceChannel() override;

    enum class Listen {
        listening,
        heldElsewhere,  // another instance holds the lock
        failed,         // *why says why; a lock taken is kept
    };
    // Takes the lock without waiting, then listens at path, taking over a
    // socket nobody answers on.
    [[nodiscard]] Listen listen(const QString& path, std::string* why = nullptr);

    enum class Start {
        forwarded,    // a running instance has url: this start ends
        listening,    // this is the instance
        unreachable,  // another has the lock but took no url in time (*why)
        alone,        // no channel can be had here (*why); this start runs
    };
    // What one start comes to: url (with the starter's activation) handed
    // to the running instance, or this one listening. Until the instance
    // has taken it, or while another start holds the lock (it is about to
    // listen, or ending), url is offered again until kForwardLimitMs.
    [[nodiscard]] Start start(const QString& path, const std::string& url, const std::string& activation,
                              std::string* why);

signals:
    // Every message asks for the window, with the starter's activation;
    // then its URL, when it has one, follows.
    void activationRequested(const std::string& activation);
    void urlReceived(const std::string& url);

private:
    void accept();
    void rest();
    void close();
    std::unique_ptr<qvp::DistributedLock> lock_;
    int fd_ = -1;
    int peers_ = 0;
    bool accepting_ = true;  // false after a failed accept until one succeeds
    std::string path_;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace movelyn

#endif
