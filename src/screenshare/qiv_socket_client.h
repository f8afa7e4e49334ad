// The extension's end of the screen-share channel: connects to the host on 127.0.0.1:9898,
// checks every 64-byte handshake the host sends and writes packets within a send window of
// qivReplayKitSendBufferMaxCount writes (sendTag - sendedTag below the limit; with nothing in
// flight the difference is 1). Every end of the connection is reported once to the delegate;
// the client never reconnects by itself.
//
// Threads: sendPacket runs on the caller's thread; the socket work, the window's completions
// and the delegate calls run on the work thread "com.pelmor.rtc.screenshare.socketclient".
// Destroying the client joins that thread; it must not be destroyed from a delegate call.
#ifndef SCREENSHARE_QIV_SOCKET_CLIENT_H_
#define SCREENSHARE_QIV_SOCKET_CLIENT_H_

#include <atomic>
#include <cstdint>
#include <memory>

#include "screenshare/qiv_async_socket.h"
#include "screenshare/qiv_broadcast_packet.h"
#include "screenshare/qiv_error.h"

namespace rtc {
class Thread;
}

class QivSocketClient;

class QivSocketClientDelegate {
 public:
  virtual ~QivSocketClientDelegate() = default;
  // `error` is null for an orderly end of the host's stream.
  virtual void socketClient(QivSocketClient* /*client*/, const QivError* /*error*/) {}
};

class QivSocketClient : public QivAsyncSocket::Delegate {
 public:
  static constexpr int64_t kDefaultSendBufferMaxCount = 20;

  QivSocketClient();
  ~QivSocketClient() override;

  QivSocketClient(const QivSocketClient&) = delete;
  QivSocketClient& operator=(const QivSocketClient&) = delete;

  // Not owned.
  void setDelegate(QivSocketClientDelegate* delegate) { delegate_ = delegate; }
  void connect();
  void disconnect();
  bool isConnected();
  // Writes the packet's wire form when the window allows, else drops it with a log line;
  // while not connected the delegate hears of an error. While a connection is being made the
  // packet is dropped without a report. A null packet does nothing. After a coded video
  // packet was dropped, and after connecting again, coded video is dropped up to the next key
  // frame, as the pictures in between would not decode. True when the packet was written.
  bool sendPacket(const QivBroadcastPacket* packet);
  void didCloseWithError(const QivError* error);

  int64_t sendTag() const { return send_tag_; }
  int64_t sendedTag() const { return sended_tag_; }
  void SetTagsForTesting(int64_t send_tag, int64_t sended_tag);
  int64_t qivReplayKitSendBufferMaxCount = kDefaultSendBufferMaxCount;

 private:
  void OnSocketConnected(QivAsyncSocket* socket) override;
  void OnSocketRead(QivAsyncSocket* socket, std::vector<uint8_t> data, long tag) override;
  void OnSocketWritten(QivAsyncSocket* socket, long tag) override;
  void OnSocketDisconnected(QivAsyncSocket* socket, int error) override;
  static QivError ErrorOf(int64_t code);

  std::unique_ptr<rtc::Thread> work_queue_;
  QivSocketClientDelegate* delegate_ = nullptr;
  std::unique_ptr<QivAsyncSocket> socket_;  // work thread only
  std::atomic<bool> connected_{false};
  std::atomic<bool> connecting_{false};
  std::atomic<int64_t> send_tag_{0};
  std::atomic<int64_t> sended_tag_{0};
  // A coded video packet was dropped, or a connection replaced another: the host can decode
  // nothing before the next key frame.
  std::atomic<bool> video_gap_{false};
  // Counts connect calls; a write posted for an earlier connection is not made.
  std::atomic<int64_t> connection_{0};
};

#endif  // SCREENSHARE_QIV_SOCKET_CLIENT_H_
