// The asynchronous TCP socket of the screen-share channel, over the runtime's non-blocking
// sockets on one rtc::Thread (the owner's work queue): connect with an immediate error,
// listen on an address, read exactly N bytes with a tag, write bytes with a tag, disconnect,
// and the events a channel end needs, all delivered to the delegate on that thread.
//
// Threads: create, use and destroy it on its thread only, and never from inside one of its own
// events: DestroySoon disconnects at once and destroys it from a task of its own.
#ifndef SCREENSHARE_QIV_ASYNC_SOCKET_H_
#define SCREENSHARE_QIV_ASYNC_SOCKET_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "common/rtcore/rtc_base/async_socket.h"
#include "common/rtcore/rtc_base/sigslot.h"
#include "screenshare/qiv_read_buffer.h"

namespace rtc {
class Thread;
}

class QivAsyncSocket : public sigslot::has_slots<> {
 public:
  class Delegate {
   public:
    virtual ~Delegate() = default;
    virtual void OnSocketAccepted(QivAsyncSocket* /*listener*/,
                                  std::unique_ptr<QivAsyncSocket> /*connection*/) {}
    virtual void OnSocketConnected(QivAsyncSocket* /*socket*/) {}
    virtual void OnSocketRead(QivAsyncSocket* /*socket*/, std::vector<uint8_t> /*data*/,
                              long /*tag*/) {}
    virtual void OnSocketWritten(QivAsyncSocket* /*socket*/, long /*tag*/) {}
    // The peer ended the stream (error 0) or the connection failed; the socket is closed.
    virtual void OnSocketDisconnected(QivAsyncSocket* /*socket*/, int /*error*/) {}
  };

  QivAsyncSocket(rtc::Thread* thread, Delegate* delegate);
  ~QivAsyncSocket() override;

  QivAsyncSocket(const QivAsyncSocket&) = delete;
  QivAsyncSocket& operator=(const QivAsyncSocket&) = delete;

  // 0, or the system error of a failure that is known at once (refused, unreachable).
  int ConnectToHost(const std::string& host, int port);
  // Binds `host`:`port` (reusing the address) and listens; 0 or the system error.
  int AcceptOnInterface(const std::string& host, int port);
  // Delivers exactly `length` bytes with `tag` once they have arrived (0 bytes at once).
  void ReadDataToLength(size_t length, long tag);
  void WriteData(std::vector<uint8_t> bytes, long tag);
  // Closes at once; no event follows.
  void Disconnect();
  static void DestroySoon(rtc::Thread* thread, std::unique_ptr<QivAsyncSocket> socket);
  bool IsConnected() const;
  // Bytes the buffer of the pending read holds: about what has arrived, not what was asked for.
  size_t ReadBufferCapacity() const;
  // Bytes of the pending read that have arrived.
  size_t ReadBytesArrived() const;
  int LocalPort() const;

 private:
  QivAsyncSocket(rtc::Thread* thread, Delegate* delegate, std::unique_ptr<rtc::AsyncSocket> s);
  void Watch();
  void OnReadEvent(rtc::AsyncSocket* socket);
  void OnWriteEvent(rtc::AsyncSocket* socket);
  void OnConnectEvent(rtc::AsyncSocket* socket);
  void OnCloseEvent(rtc::AsyncSocket* socket, int error);
  void TryRead();
  void TryWrite();
  void Closed(int error);

  struct PendingWrite {
    std::vector<uint8_t> bytes;
    size_t sent = 0;
    long tag = 0;
  };

  rtc::Thread* const thread_;
  Delegate* const delegate_;
  std::unique_ptr<rtc::AsyncSocket> socket_;
  bool listening_ = false;
  bool connected_ = false;
  bool read_pending_ = false;
  size_t read_length_ = 0;
  size_t read_have_ = 0;
  long read_tag_ = 0;
  QivReadBuffer read_buffer_;
  std::deque<PendingWrite> writes_;
  // Cleared by the destructor, so tasks posted earlier do nothing.
  std::shared_ptr<bool> alive_;
};

#endif  // SCREENSHARE_QIV_ASYNC_SOCKET_H_
