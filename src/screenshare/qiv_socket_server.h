// The host application's end of the screen-share channel: a TCP server on 127.0.0.1:9898 that
// serves one connection at a time (a newer one replaces the older), greets it with the
// handshake packet and hands every whole packet it reads to the delegate. Only the loopback
// interface is served: frames come from the extension on the same device, and nobody else
// may inject any. A header announcing more than kQivMaxPayloadBytes closes the connection.
//
// Threads: the calls may come from any thread; the socket work and the delegate calls run on
// the server's work thread "com.pelmor.rtc.screenshare.socketserver". Destroying the server
// stops it and joins that thread; it must not be destroyed from a delegate call.
#ifndef SCREENSHARE_QIV_SOCKET_SERVER_H_
#define SCREENSHARE_QIV_SOCKET_SERVER_H_

#include <memory>

#include "screenshare/qiv_async_socket.h"
#include "screenshare/qiv_broadcast_packet.h"
#include "screenshare/qiv_packet_framer.h"

namespace rtc {
class Thread;
}

class QivSocketServer;

class QivSocketServerDelegate {
 public:
  virtual ~QivSocketServerDelegate() = default;
  virtual void socketServer(QivSocketServer* /*server*/, const QivBroadcastPacket& /*packet*/) {}
};

constexpr char kQivScreenShareHost[] = "127.0.0.1";
constexpr int kQivScreenSharePort = 9898;

class QivSocketServer : public QivAsyncSocket::Delegate {
 public:
  QivSocketServer();
  ~QivSocketServer() override;

  QivSocketServer(const QivSocketServer&) = delete;
  QivSocketServer& operator=(const QivSocketServer&) = delete;

  // Not owned; set before start.
  void setDelegate(QivSocketServerDelegate* delegate) { delegate_ = delegate; }
  // Listens unless it does already. False (logged) when the port cannot be had.
  bool start();
  void stop();
  static QivBroadcastPacket makeHandshakePacket();

  bool isServingForTesting();
  // Bytes held by the served connection's pending read.
  size_t heldReadBytesForTesting();
  // Bytes of that read that have arrived.
  size_t arrivedReadBytesForTesting();

 private:
  void OnSocketAccepted(QivAsyncSocket* listener,
                        std::unique_ptr<QivAsyncSocket> connection) override;
  void OnSocketRead(QivAsyncSocket* socket, std::vector<uint8_t> data, long tag) override;
  void OnSocketDisconnected(QivAsyncSocket* socket, int error) override;
  void closeClientSocket();
  void closeServerSocket();
  void ReadNext();

  std::unique_ptr<rtc::Thread> work_queue_;
  QivSocketServerDelegate* delegate_ = nullptr;
  // Touched on the work thread only.
  std::unique_ptr<QivAsyncSocket> server_socket_;
  std::unique_ptr<QivAsyncSocket> client_socket_;
  QivPacketFramer framer_;
};

#endif  // SCREENSHARE_QIV_SOCKET_SERVER_H_
