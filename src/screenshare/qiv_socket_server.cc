/*
 * Runs a listening socket and one served connection on a private work thread. The public calls hop
 * onto that thread with a blocking Invoke, so the sockets and the framer need no lock. An accepted
 * connection is sent the handshake, then a read loop starts: the framer names the next length and
 * tag, the bytes come back in OnSocketRead, and a finished packet goes to the delegate before more
 * is asked for. Reads are requested one at a time, so a path that returns without calling ReadNext
 * ends the loop.
 */
#include "screenshare/qiv_socket_server.h"

#include <cstring>

#include "common/rtcore/rtc_base/logging.h"
#include "common/rtcore/rtc_base/thread.h"
#include "common/rtcore/rtc_base/thread_checker.h"

QivSocketServer::QivSocketServer() : work_queue_(std::make_unique<rtc::Thread>()) {
  work_queue_->SetName("com.pelmor.rtc.screenshare.socketserver", nullptr);
  work_queue_->Start();
}

QivSocketServer::~QivSocketServer() {
  // Stopping the work thread joins it: from a delegate call it would wait for itself.
  RTC_DCHECK(!work_queue_->IsCurrent()) << "destroyed from its own work thread";
  // Must precede Stop: the sockets are released through an Invoke, which needs the thread still
  // running.
  stop();
  work_queue_->Stop();
}

QivBroadcastPacket QivSocketServer::makeHandshakePacket() {
  RTC_LOG(kLogInfo) << "[QivSocket] [socketserver] makeHandshakePacket";
  QivBroadcastPacket packet;
  // A header without payload, which matches the kQivPacketHeaderSize bytes the client asks for
  // before it checks the version.
  packet.header = QivEmptyPacketHeader();
  return packet;
}

bool QivSocketServer::start() {
  return work_queue_->Invoke<bool>(RTC_FROM_HERE, [this] {
    RTC_LOG(kLogInfo) << "[QivSocket] [socketserver] start";
    if (server_socket_) {
      RTC_LOG(kLogInfo) << "[QivSocket] [socketserver] server is running";
      return true;
    }
    // Kept local until listening works: after a failure server_socket_ stays null, so a later
    // start tries again instead of reporting a running server.
    auto listener = std::make_unique<QivAsyncSocket>(work_queue_.get(), this);
    const int error = listener->AcceptOnInterface(kQivScreenShareHost, kQivScreenSharePort);
    if (error != 0) {
      RTC_LOG(kLogError) << "[QivSocket] [socketserver] start failed: " << strerror(error);
      return false;
    }
    server_socket_ = std::move(listener);
    return true;
  });
}

void QivSocketServer::stop() {
  work_queue_->Invoke<void>(RTC_FROM_HERE, [this] {
    RTC_LOG(kLogInfo) << "[QivSocket] [socketserver] stop";
    closeClientSocket();
    closeServerSocket();
  });
}

bool QivSocketServer::isServingForTesting() {
  return work_queue_->Invoke<bool>(
      RTC_FROM_HERE, [this] { return client_socket_ && client_socket_->IsConnected(); });
}

size_t QivSocketServer::heldReadBytesForTesting() {
  return work_queue_->Invoke<size_t>(
      RTC_FROM_HERE, [this] { return client_socket_ ? client_socket_->ReadBufferCapacity() : 0; });
}

size_t QivSocketServer::arrivedReadBytesForTesting() {
  return work_queue_->Invoke<size_t>(
      RTC_FROM_HERE, [this] { return client_socket_ ? client_socket_->ReadBytesArrived() : 0; });
}

void QivSocketServer::closeClientSocket() {
  // Reached from the socket's own callbacks (an oversized packet, a disconnect), so the object is
  // handed to DestroySoon rather than deleted under its caller.
  QivAsyncSocket::DestroySoon(work_queue_.get(), std::move(client_socket_));
}

void QivSocketServer::closeServerSocket() {
  QivAsyncSocket::DestroySoon(work_queue_.get(), std::move(server_socket_));
}

void QivSocketServer::OnSocketAccepted(QivAsyncSocket*,
                                       std::unique_ptr<QivAsyncSocket> connection) {
  RTC_DCHECK_RUN_ON(work_queue_.get());
  RTC_LOG(kLogInfo) << "[QivSocket] [socketserver] didAcceptNewSocket, port "
                    << connection->LocalPort();
  // One served connection: a newcomer replaces the older one and gets its own handshake.
  closeClientSocket();
  client_socket_ = std::move(connection);
  // A fresh framer forgets a half-read packet of the former connection; otherwise the newcomer's
  // first bytes would be taken for the rest of it.
  framer_ = QivPacketFramer();
  client_socket_->WriteData(QivBroadcastPacket::packetToNSData(makeHandshakePacket()), 0);
  ReadNext();
}

void QivSocketServer::ReadNext() {
  RTC_DCHECK_RUN_ON(work_queue_.get());
  // The null check covers a delegate that stopped the server during its call.
  if (client_socket_) client_socket_->ReadDataToLength(framer_.Wanted(), framer_.WantedTag());
}

void QivSocketServer::OnSocketRead(QivAsyncSocket* socket, std::vector<uint8_t> data, long tag) {
  RTC_DCHECK_RUN_ON(work_queue_.get());
  // A late read from a replaced connection must not feed its bytes into the framer of the current
  // one.
  if (socket != client_socket_.get()) return;
  // Taken before the move, as the log line for a bad length still needs it.
  const size_t length = data.size();
  switch (framer_.OnData(std::move(data), tag)) {
    case QivPacketFramer::Result::kNeedMore:
      ReadNext();
      return;
    case QivPacketFramer::Result::kPacket: {
      std::unique_ptr<QivBroadcastPacket> packet = framer_.TakePacket();
      // The packet lives until this case returns, so a delegate that keeps it needs a copy. A slow
      // delegate also delays the next read.
      if (delegate_) delegate_->socketServer(this, *packet);
      ReadNext();
      return;
    }
    case QivPacketFramer::Result::kBadLength:
      // The connection stays open but is no longer read.
      RTC_LOG(kLogError) << "[QivSocket] [socketserver] didReadData tag = " << tag
                         << ", length = " << length;
      return;
    case QivPacketFramer::Result::kTooLarge:
      RTC_LOG(kLogError) << "[QivSocket] [socketserver] refused a packet of "
                         << framer_.AnnouncedLength() << " bytes (limit " << kQivMaxPayloadBytes
                         << "); closing the connection";
      closeClientSocket();
      return;
  }
}

void QivSocketServer::OnSocketDisconnected(QivAsyncSocket* socket, int error) {
  RTC_DCHECK_RUN_ON(work_queue_.get());
  RTC_LOG(kLogInfo) << "[QivSocket] [socketserver] socketDidDisconnect, error = " << error;
  // The end of an already replaced connection must not close its successor.
  if (socket == client_socket_.get()) closeClientSocket();
}
