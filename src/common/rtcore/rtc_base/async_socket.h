// The socket interfaces: Socket (blocking calls with the last error kept per socket) and
// AsyncSocket, which reports readiness through signals on its server's thread.
#ifndef COMMON_RTCORE_RTC_BASE_ASYNC_SOCKET_H_
#define COMMON_RTCORE_RTC_BASE_ASYNC_SOCKET_H_

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/rtcore/rtc_base/sigslot.h"
#include "common/rtcore/rtc_base/socket_address.h"

namespace rtc {

class AsyncSocket;

class Socket {
 public:
  enum ConnState { CS_CLOSED = 0, CS_CONNECTING = 1, CS_CONNECTED = 2 };
  enum Option {
    OPT_DONTFRAGMENT = 0,
    OPT_RCVBUF = 1,
    OPT_SNDBUF = 2,
    OPT_NODELAY = 3,
    OPT_IPV6_V6ONLY = 4,
    OPT_DSCP = 5,
  };

  virtual ~Socket() = default;
  virtual SocketAddress GetLocalAddress() const = 0;
  virtual SocketAddress GetRemoteAddress() const = 0;
  virtual int Bind(const SocketAddress& addr) = 0;
  virtual int Connect(const SocketAddress& addr) = 0;
  virtual int Send(const void* pv, size_t cb) = 0;
  virtual int SendTo(const void* pv, size_t cb, const SocketAddress& addr) = 0;
  virtual int Recv(void* pv, size_t cb, int64_t* timestamp) = 0;
  virtual int RecvFrom(void* pv, size_t cb, SocketAddress* paddr, int64_t* timestamp) = 0;
  virtual int Listen(int backlog) = 0;
  // A non-blocking socket for the accepted connection, or null (see GetError).
  virtual std::unique_ptr<AsyncSocket> Accept(SocketAddress* paddr) = 0;
  virtual int Close() = 0;
  virtual int GetError() const = 0;
  virtual void SetError(int error) = 0;
  virtual ConnState GetState() const = 0;
  virtual int GetOption(Option opt, int* value) = 0;
  virtual int SetOption(Option opt, int value) = 0;
};

class AsyncSocket : public Socket {
 public:
  sigslot::signal1<AsyncSocket*, sigslot::multi_threaded_local> SignalReadEvent;
  sigslot::signal1<AsyncSocket*, sigslot::multi_threaded_local> SignalWriteEvent;
  sigslot::signal1<AsyncSocket*> SignalConnectEvent;
  sigslot::signal2<AsyncSocket*, int> SignalCloseEvent;
};

}  // namespace rtc

#endif  // COMMON_RTCORE_RTC_BASE_ASYNC_SOCKET_H_
