// Sockets over BSD descriptors. PhysicalSocket wraps one descriptor (create, bind, connect
// with name resolution, send, receive, listen, accept, options, close), keeping the last
// error per socket. SocketDispatcher is the non-blocking form that registers with its
// PhysicalSocketServer and reports readiness through the AsyncSocket signals on the server's
// thread. Sends use MSG_NOSIGNAL, so a closed peer gives EPIPE rather than SIGPIPE.
//
// A socket belongs to the thread of its server; only the last error is locked. It must not be
// destroyed from inside one of its own signals (the delivery goes on after the call).
#ifndef COMMON_RTCORE_RTC_BASE_PHYSICAL_SOCKET_H_
#define COMMON_RTCORE_RTC_BASE_PHYSICAL_SOCKET_H_

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/rtcore/rtc_base/async_socket.h"
#include "common/rtcore/rtc_base/critical_section.h"
#include "common/rtcore/rtc_base/physical_socket_server.h"
#include "common/rtcore/rtc_base/socket_address.h"

namespace rtc {

class AsyncResolver;
class AsyncResolverInterface;

class PhysicalSocket : public AsyncSocket, public sigslot::has_slots<> {
 public:
  // UDP sockets are re-created at most this many times in a row on broken pipes.
  static constexpr int kMaxBrokenPipeRecreations = 5;

  explicit PhysicalSocket(PhysicalSocketServer* ss, int s = -1);
  ~PhysicalSocket() override;

  virtual bool Create(int family, int type);

  SocketAddress GetLocalAddress() const override;
  SocketAddress GetRemoteAddress() const override;
  int Bind(const SocketAddress& bind_addr) override;
  int Connect(const SocketAddress& addr) override;
  int Send(const void* pv, size_t cb) override;
  int SendTo(const void* buffer, size_t length, const SocketAddress& addr) override;
  int Recv(void* buffer, size_t length, int64_t* timestamp) override;
  int RecvFrom(void* buffer, size_t length, SocketAddress* out_addr, int64_t* timestamp) override;
  int Listen(int backlog) override;
  std::unique_ptr<AsyncSocket> Accept(SocketAddress* out_addr) override;
  int Close() override;
  int GetError() const override;
  void SetError(int error) override;
  ConnState GetState() const override { return state_; }
  int GetOption(Option opt, int* value) override;
  int SetOption(Option opt, int value) override;

  int descriptor() const { return s_; }
  uint8_t enabled_events() const { return enabled_events_; }
  int send_error_count() const { return send_error_count_; }
  int broken_pipe_count() const { return broken_pipe_count_; }
  // "PhysicalSocket[<address>:<local address>]", for log lines.
  std::string Description() const;

 protected:
  int DoConnect(const SocketAddress& connect_addr);
  virtual int DoAccept(int socket, sockaddr* addr, socklen_t* addrlen);
  virtual ssize_t DoSend(int socket, const char* buf, int len, int flags);
  virtual ssize_t DoSendTo(int socket, const char* buf, int len, int flags,
                           const sockaddr* dest_addr, socklen_t addrlen);
  virtual void SetEnabledEvents(uint8_t events);
  virtual void EnableEvents(uint8_t events);
  virtual void DisableEvents(uint8_t events);
  // Called after a broken-pipe re-creation made and bound a new descriptor.
  virtual void OnRecreated() {}

  void OnResolveResult(AsyncResolverInterface* resolver);
  void UpdateLastError();
  void ReportSendError(int error);

  PhysicalSocketServer* const ss_;
  int s_;
  bool udp_ = false;
  mutable CriticalSection crit_;
  int error_ = 0;
  ConnState state_;
  AsyncResolver* resolver_ = nullptr;  // self-deleting; told Destroy on Close
  int family_ = 0;
  int type_ = 0;
  int broken_pipe_count_ = 0;
  uint8_t enabled_events_ = 0;
  int send_error_count_ = 0;
  int last_send_error_ = 0;
  int64_t last_send_error_log_s_ = 0;
};

class SocketDispatcher : public Dispatcher, public PhysicalSocket {
 public:
  explicit SocketDispatcher(PhysicalSocketServer* ss);
  SocketDispatcher(int s, PhysicalSocketServer* ss);
  ~SocketDispatcher() override;

  // Non-blocking, added to the server.
  bool Initialize();
  bool Create(int type);
  bool Create(int family, int type) override;

  int Descriptor() override { return s_; }
  uint32_t RequestedEvents() override { return enabled_events_; }
  void PrepareEvent(uint32_t ff) override;
  void HandleEvent(uint32_t ff, int err) override;
  bool PeerClosed() override;

  int Close() override;

 protected:
  void SetEnabledEvents(uint8_t events) override;
  void EnableEvents(uint8_t events) override;
  void DisableEvents(uint8_t events) override;
  void OnRecreated() override;

 private:
  void MaybeUpdateDispatcher(uint8_t old_events);

  int saved_enabled_events_ = -1;
};

}  // namespace rtc

#endif  // COMMON_RTCORE_RTC_BASE_PHYSICAL_SOCKET_H_
