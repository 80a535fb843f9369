#include "InstanceChannel.h"

#include "AppLog.h"

#include <QLocalSocket>
#include <QTimer>

#include <sys/stat.h>
#include <unistd.h>

namespace movelyn {

QString InstanceChannel::socketPath() {
    QByteArray dir = qgetenv("XDG_RUNTIME_DIR");
    if (dir.isEmpty() || dir.front() != '/') return {};
    struct stat st {};
    if (::lstat(dir.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & 077) != 0)
        return {};
    return QString::fromLocal8Bit(dir) + QStringLiteral("/movelyn-instance");
}

bool InstanceChannel::forward(const QString& path, const std::string& url, int timeoutMs) {
    if (path.isEmpty()) return false;
    QLocalSocket socket;
    socket.connectToServer(path);
    if (!socket.waitForConnected(timeoutMs)) return false;
    QByteArray message = QByteArray::fromStdString(url) + '\n';
    socket.write(message);
    while (socket.bytesToWrite() > 0)
        if (!socket.waitForBytesWritten(timeoutMs)) return false;
    // the running instance closes once it has read the message
    socket.waitForDisconnected(timeoutMs);
    return true;
}

InstanceChannel::InstanceChannel(QObject* parent) : QObject(parent) {
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    connect(&server_, &QLocalServer::newConnection, this, &InstanceChannel::accept);
}

bool InstanceChannel::listen(const QString& path) {
    if (path.isEmpty()) return false;
    if (server_.listen(path)) return true;
    if (server_.serverError() != QAbstractSocket::AddressInUseError) return false;
    // someone answers: not ours to take
    QLocalSocket probe;
    probe.connectToServer(path);
    if (probe.waitForConnected(500)) return false;
    QLocalServer::removeServer(path);
    return server_.listen(path);
}

void InstanceChannel::accept() {
    while (QLocalSocket* socket = server_.nextPendingConnection()) {
        auto* buffer = new QByteArray;
        auto finish = [this, socket, buffer](bool complete) {
            if (complete) {
                int nl = buffer->indexOf('\n');
                std::string url = buffer->left(nl).toStdString();
                if (url.empty())
                    emit activationRequested();
                else
                    emit urlReceived(url);
            }
            buffer->clear();
            socket->disconnectFromServer();
        };
        connect(socket, &QLocalSocket::readyRead, socket, [socket, buffer, finish] {
            buffer->append(socket->readAll());
            if (buffer->size() > kMaxMessage) {
                appLog("dropped an oversized message from another instance");
                buffer->clear();
                socket->abort();
                return;
            }
            if (buffer->contains('\n')) finish(true);
        });
        connect(socket, &QLocalSocket::disconnected, socket, [socket, buffer] {
            delete buffer;
            socket->deleteLater();
        });
        // a client that says nothing is dropped
        QTimer::singleShot(3000, socket, [socket] { socket->abort(); });
        if (socket->bytesAvailable() > 0) emit socket->readyRead();
    }
}

}  // namespace movelyn
