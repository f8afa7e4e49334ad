// What a message queue needs of its waiting mechanism, and the socket factory behind it.
// PhysicalSocketServer is the implementation every Thread owns by default.
#ifndef COMMON_RTCORE_RTC_BASE_SOCKET_SERVER_H_
#define COMMON_RTCORE_RTC_BASE_SOCKET_SERVER_H_

#include <memory>

namespace rtc {

class AsyncSocket;
class MessageQueue;
class Socket;

class SocketFactory {
 public:
  virtual ~SocketFactory() = default;
  // Blocking sockets; null when the descriptor cannot be made.
  virtual std::unique_ptr<Socket> CreateSocket(int type) = 0;
  virtual std::unique_ptr<Socket> CreateSocket(int family, int type) = 0;
  // Non-blocking sockets that report readiness through the server's wait. A socket must be
  // destroyed before its server.
  virtual std::unique_ptr<AsyncSocket> CreateNonBlockingSocket(int type) = 0;
  virtual std::unique_ptr<AsyncSocket> CreateNonBlockingSocket(int family, int type) = 0;
};

class SocketServer : public SocketFactory {
 public:
  static constexpr int kForever = -1;

  // Told the queue that waits on this server (null when the queue goes away).
  virtual void AttachQueue(MessageQueue* queue) = 0;
  // Blocks up to `cms` milliseconds (kForever: no limit), returns early after WakeUp. With
  // `process_io` false only wake-ups count. False when the wait itself failed.
  virtual bool Wait(int cms, bool process_io) = 0;
  // Makes the current or next Wait return promptly; any thread.
  virtual void WakeUp() = 0;
};

}  // namespace rtc

#endif  // COMMON_RTCORE_RTC_BASE_SOCKET_SERVER_H_
