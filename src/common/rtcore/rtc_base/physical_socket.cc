/*
 * Wraps POSIX stream and datagram sockets in an event-driven class. PhysicalSocket makes the
 * system calls, stores their errno and keeps a mask of wanted events; SocketDispatcher registers
 * the socket with its server and turns reported readiness into signals. Events work one at a time:
 * HandleEvent clears a bit before signalling, and the matching receive, send or accept call sets
 * it again. Connecting to an unresolved name goes through a resolver first, whose result leads
 * back into DoConnect.
 */
#include "common/rtcore/rtc_base/physical_socket.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include "common/rtcore/rtc_base/async_resolver.h"
#include "common/rtcore/rtc_base/logging.h"
#include "common/rtcore/rtc_base/time_utils.h"

// Logs a code saved earlier and not the current errno, which calls such as Description may have
// changed by then.
#define RTC_LOG_ERRNO_CODE(sev, code) \
  RTC_LOG_IF_ENABLED(sev, __FILE__, __LINE__, ::rtc::sev, ::rtc::kErrorErrno, code)

namespace rtc {
namespace {

// The same send error is logged again only after more than this many seconds.
constexpr int64_t kSendErrorLogIntervalS = 2;

// These codes mean "not yet" and not failure; EINPROGRESS is how a non-blocking connect answers.
bool IsBlockingError(int e) { return e == EWOULDBLOCK || e == EAGAIN || e == EINPROGRESS; }

// Level and name of an option; false for options this platform does not offer.
bool TranslateOption(Socket::Option opt, int* slevel, int* sopt) {
  switch (opt) {
    case Socket::OPT_DONTFRAGMENT:
      RTC_LOG(kLogWarning) << "Socket::OPT_DONTFRAGMENT not supported.";
      return false;
    case Socket::OPT_RCVBUF:
      *slevel = SOL_SOCKET;
      *sopt = SO_RCVBUF;
      return true;
    case Socket::OPT_SNDBUF:
      *slevel = SOL_SOCKET;
      *sopt = SO_SNDBUF;
      return true;
    case Socket::OPT_NODELAY:
      *slevel = IPPROTO_TCP;
      *sopt = TCP_NODELAY;
      return true;
    case Socket::OPT_DSCP:
      RTC_LOG(kLogWarning) << "Socket::OPT_DSCP not supported.";
      return false;
    default:
      return false;
  }
}

}  // namespace

// Takes over an existing descriptor, which is treated as already connected; -1 gives a closed
// socket.
PhysicalSocket::PhysicalSocket(PhysicalSocketServer* ss, int s)
    : ss_(ss), s_(s), state_(s == -1 ? CS_CLOSED : CS_CONNECTED) {
  if (s_ != -1) {
    // During construction this runs PhysicalSocket's own version, so the server is not told yet; a
    // dispatcher registers later, in Initialize.
    SetEnabledEvents(DE_READ | DE_WRITE);
    int type = SOCK_STREAM;
    socklen_t len = sizeof(type);
    if (getsockopt(s_, SOL_SOCKET, SO_TYPE, &type, &len) == 0) udp_ = type == SOCK_DGRAM;
  }
}

PhysicalSocket::~PhysicalSocket() {
  // Leaves a final total, because repeated send errors are not logged one by one.
  if (send_error_count_ > 0) {
    RTC_LOG_ERRNO_CODE(kLogWarning, last_send_error_)
        << Description() << "sendto(" << send_error_count_ << ")";
  }
  // The derived part is already gone at this point. After a dispatcher has closed itself, this
  // finds s_ at -1 and has nothing left to do.
  PhysicalSocket::Close();
}

std::string PhysicalSocket::Description() const {
  char buf[32];
  FormatInto(buf, sizeof(buf), "%p", static_cast<const void*>(this));
  return std::string("PhysicalSocket[") + buf + ":" + GetLocalAddress().ToString() + "]";
}

bool PhysicalSocket::Create(int family, int type) {
  // Kept so that ReportSendError can make a replacement socket of the same kind.
  family_ = family;
  type_ = type;
  // Releases a descriptor from an earlier Create, which would leak when s_ is overwritten.
  Close();
  s_ = ::socket(family, type | SOCK_CLOEXEC, 0);
  udp_ = type == SOCK_DGRAM;
  UpdateLastError();
  // A datagram socket needs no connection, so it wants events at once; a stream socket starts to
  // want them in DoConnect or Listen.
  if (udp_) SetEnabledEvents(DE_READ | DE_WRITE);
  return s_ != -1;
}

// On failure, for instance with s_ at -1, the result is a default-constructed address and a
// warning is logged.
SocketAddress PhysicalSocket::GetLocalAddress() const {
  sockaddr_storage addr_storage{};
  socklen_t addrlen = sizeof(addr_storage);
  SocketAddress address;
  if (getsockname(s_, reinterpret_cast<sockaddr*>(&addr_storage), &addrlen) == 0) {
    SocketAddressFromSockAddrStorage(addr_storage, &address);
  } else {
    RTC_LOG(kLogWarning) << "GetLocalAddress: unable to get local addr, socket=" << s_;
  }
  return address;
}

SocketAddress PhysicalSocket::GetRemoteAddress() const {
  sockaddr_storage addr_storage{};
  socklen_t addrlen = sizeof(addr_storage);
  SocketAddress address;
  if (getpeername(s_, reinterpret_cast<sockaddr*>(&addr_storage), &addrlen) == 0) {
    SocketAddressFromSockAddrStorage(addr_storage, &address);
  } else {
    RTC_LOG(kLogWarning) << "GetRemoteAddress: unable to get remote addr, socket=" << s_;
  }
  return address;
}

int PhysicalSocket::Bind(const SocketAddress& bind_addr) {
  sockaddr_storage addr_storage;
  const size_t len = bind_addr.ToSockAddrStorage(&addr_storage);
  const int err =
      ::bind(s_, reinterpret_cast<sockaddr*>(&addr_storage), static_cast<socklen_t>(len));
  UpdateLastError();
  return err;
}

int PhysicalSocket::Connect(const SocketAddress& addr) {
  // Refuses connected and connecting sockets, and listening ones too, since Listen also sets
  // CS_CONNECTING.
  if (state_ != CS_CLOSED) {
    SetError(EALREADY);
    return -1;
  }
  if (addr.IsUnresolvedIP()) {
    RTC_LOG(kLogVerbose) << "Resolving addr in PhysicalSocket::Connect";
    resolver_ = std::make_unique<AsyncResolver>().release();  // ends through Destroy
    resolver_->SignalDone.connect(this, &PhysicalSocket::OnResolveResult);
    resolver_->Start(addr);
    // Blocks a second Connect while the name resolves. The 0 returned below only means started; a
    // later failure arrives through the close event.
    state_ = CS_CONNECTING;
    return 0;
  }
  return DoConnect(addr);
}

int PhysicalSocket::DoConnect(const SocketAddress& connect_addr) {
  // Makes a stream socket if none exists yet; one made earlier through Create is used as it is.
  if (s_ == -1 && !Create(connect_addr.family(), SOCK_STREAM)) return -1;
  sockaddr_storage addr_storage;
  const size_t len = connect_addr.ToSockAddrStorage(&addr_storage);
  const int err =
      ::connect(s_, reinterpret_cast<sockaddr*>(&addr_storage), static_cast<socklen_t>(len));
  UpdateLastError();
  uint8_t events = DE_READ | DE_WRITE;
  if (err == 0) {
    state_ = CS_CONNECTED;
  } else if (IsBlockingError(GetError())) {
    state_ = CS_CONNECTING;
    // The outcome of a pending connect is reported through this event.
    events |= DE_CONNECT;
  } else {
    return -1;
  }
  EnableEvents(events);
  return 0;
}

void PhysicalSocket::OnResolveResult(AsyncResolverInterface* resolver) {
  // Ignores a result from a resolver that is no longer the current one.
  if (resolver != resolver_) return;
  int error = resolver_->GetError();
  if (error == 0) {
    SocketAddress address;
    resolver_->GetResolvedAddress(AF_INET, &address);
    // A failed connect reports its errno rather than the bare -1 of its result.
    error = DoConnect(address) == 0 ? 0 : GetError();
    if (error == 0) return;
  } else {
    Close();
  }
  // Comes after Close, which may have replaced the stored error with that of its own system call.
  SetError(error);
  SignalCloseEvent(this, error);
}

int PhysicalSocket::GetError() const {
  ScopedCriticalSection lock(&crit_);
  return error_;
}

void PhysicalSocket::SetError(int error) {
  ScopedCriticalSection lock(&crit_);
  error_ = error;
}

// Must directly follow the system call, before anything else can change errno. Successful calls do
// not reset errno, so the stored value says something only after a failure.
void PhysicalSocket::UpdateLastError() { SetError(errno); }

int PhysicalSocket::GetOption(Option opt, int* value) {
  int slevel = 0;
  int sopt = 0;
  if (!TranslateOption(opt, &slevel, &sopt)) return -1;
  socklen_t optlen = sizeof(*value);
  return ::getsockopt(s_, slevel, sopt, value, &optlen);
}

int PhysicalSocket::SetOption(Option opt, int value) {
  int slevel = 0;
  int sopt = 0;
  if (!TranslateOption(opt, &slevel, &sopt)) return -1;
  return ::setsockopt(s_, slevel, sopt, &value, sizeof(value));
}

// MSG_NOSIGNAL makes a broken connection return EPIPE where the process would otherwise get
// SIGPIPE.
int PhysicalSocket::Send(const void* pv, size_t cb) {
  int sent = static_cast<int>(
      DoSend(s_, static_cast<const char*>(pv), static_cast<int>(cb), MSG_NOSIGNAL));
  UpdateLastError();
  // Full network buffers are a passing state, so callers see them as a blocked socket and wait for
  // the write event.
  if (GetError() == ENOBUFS) SetError(EWOULDBLOCK);
  // If 600 of 1000 bytes went out, the write event tells the caller when to send the other 400;
  // nothing is queued here.
  if ((sent > 0 && sent < static_cast<int>(cb)) || (sent < 0 && IsBlockingError(GetError()))) {
    EnableEvents(DE_WRITE);
  }
  return sent;
}

// There are three outcomes: a complete send returns at once, a hard error is reported and returns
// -1, and a partial or blocked send asks for the write event.
int PhysicalSocket::SendTo(const void* buffer, size_t length, const SocketAddress& addr) {
  sockaddr_storage saddr;
  const size_t len = addr.ToSockAddrStorage(&saddr);
  const int sent = static_cast<int>(
      DoSendTo(s_, static_cast<const char*>(buffer), static_cast<int>(length), MSG_NOSIGNAL,
               reinterpret_cast<sockaddr*>(&saddr), static_cast<socklen_t>(len)));
  UpdateLastError();
  const int error = GetError() == ENOBUFS ? EWOULDBLOCK : GetError();
  SetError(error);
  const bool partial = sent >= 0 && sent < static_cast<int>(length);
  if (sent >= 0 && !partial) {
    // Any send that gets data out resets the count, so the recreation limit applies to broken
    // pipes since the last such send.
    broken_pipe_count_ = 0;
    return sent;
  }
  if (sent < 0 && !IsBlockingError(error)) {
    ReportSendError(error);
    return -1;
  }
  EnableEvents(DE_WRITE);
  if (sent < 0) {
    ReportSendError(error);
  } else {
    broken_pipe_count_ = 0;
  }
  return sent;
}

// Counts and logs a failed SendTo. A broken pipe on a datagram socket first gets the socket
// replaced by a new one on the same local address, a limited number of times in a row. The failed
// datagram is not sent again.
void PhysicalSocket::ReportSendError(int error) {
  if (error == EPIPE && udp_ && broken_pipe_count_ < kMaxBrokenPipeRecreations) {
    ++broken_pipe_count_;
    // Read before Close, since the address cannot be queried once the descriptor is gone.
    const SocketAddress local = GetLocalAddress();
    RTC_LOG(kLogWarning) << Description() << "reuse because of broken pipe" << local.ToString();
    Close();
    if (PhysicalSocket::Create(family_, type_)) {
      int one = 1;
      // Has to be set before Bind to have an effect on it.
      setsockopt(s_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one));
      Bind(local);
      // The replacement is a new descriptor, so a dispatcher has to set it up and register it
      // again.
      OnRecreated();
    }
  }
  ++send_error_count_;
  // After a line logged at second 10, the same error at 11 or 12 is held back, as 12 - 10 is not
  // above 2, and at 13 it is logged again. A different error is logged immediately. The count in
  // the line includes the held-back ones.
  const int64_t now_s = MonotonicMillis() / 1000;
  if (error == last_send_error_) {
    if (now_s - last_send_error_log_s_ <= kSendErrorLogIntervalS) return;
  } else {
    last_send_error_ = error;
  }
  last_send_error_log_s_ = now_s;
  RTC_LOG_ERRNO_CODE(kLogWarning, error) << Description() << "sendto(" << send_error_count_ << ")";
}

int PhysicalSocket::Recv(void* buffer, size_t length, int64_t* timestamp) {
  const int received = static_cast<int>(::recv(s_, buffer, length, 0));
  // A read of length 0 also returns 0, so only a non-empty request can reveal the end of the
  // stream.
  if (received == 0 && length != 0) {
    // A graceful end of stream: the close event follows from the next readiness check.
    RTC_LOG(kLogWarning) << "EOF from socket; deferring close event";
    EnableEvents(DE_READ);
    SetError(EWOULDBLOCK);
    return -1;
  }
  // -1 tells the caller that no receive time is available.
  if (timestamp != nullptr) *timestamp = -1;
  UpdateLastError();
  const int error = GetError();
  const bool success = received >= 0 || IsBlockingError(error);
  // A datagram socket goes on reading after an error, while a stream socket with a hard error
  // stops asking for read events.
  if (udp_ || success) EnableEvents(DE_READ);
  if (!success)
    RTC_LOG(kLogVerbose) << "Recv"
                         << ": "
                         << "Error = " << error;
  return received;
}

// Unlike in Recv, a result of 0 is not taken as the end of a stream, because an empty datagram is
// valid.
int PhysicalSocket::RecvFrom(void* buffer, size_t length, SocketAddress* out_addr,
                             int64_t* timestamp) {
  sockaddr_storage addr_storage{};
  socklen_t addr_len = sizeof(addr_storage);
  const int received = static_cast<int>(
      ::recvfrom(s_, buffer, length, 0, reinterpret_cast<sockaddr*>(&addr_storage), &addr_len));
  if (timestamp != nullptr) *timestamp = -1;
  UpdateLastError();
  if (received >= 0 && out_addr != nullptr) {
    SocketAddressFromSockAddrStorage(addr_storage, out_addr);
  }
  const int error = GetError();
  const bool success = received >= 0 || IsBlockingError(error);
  if (udp_ || success) EnableEvents(DE_READ);
  if (!success)
    RTC_LOG(kLogVerbose) << "RecvFrom"
                         << ": "
                         << "Error = " << error;
  return received;
}

int PhysicalSocket::Listen(int backlog) {
  const int err = ::listen(s_, backlog);
  UpdateLastError();
  if (err == 0) {
    // There is no separate listening state; this value keeps Connect from using the socket.
    state_ = CS_CONNECTING;
    EnableEvents(DE_ACCEPT);
  }
  return err;
}

std::unique_ptr<AsyncSocket> PhysicalSocket::Accept(SocketAddress* out_addr) {
  // Set before the attempt, so further connections are signalled even when this accept fails.
  EnableEvents(DE_ACCEPT);
  sockaddr_storage addr_storage{};
  socklen_t addr_len = sizeof(addr_storage);
  const int s = DoAccept(s_, reinterpret_cast<sockaddr*>(&addr_storage), &addr_len);
  UpdateLastError();
  if (s == -1) return nullptr;
  if (out_addr != nullptr) SocketAddressFromSockAddrStorage(addr_storage, out_addr);
  // The server wraps the new descriptor in a socket object, which the caller owns.
  return ss_->AdoptSocket(s);
}

// Can be called repeatedly: with no descriptor left it only drops a pending resolver and returns
// 0.
int PhysicalSocket::Close() {
  if (s_ == -1) {
    // A connect still resolving may have no descriptor yet; its resolver would otherwise
    // leak and the socket stay "connecting" after its close event.
    if (resolver_ != nullptr) {
      state_ = CS_CLOSED;
      resolver_->Destroy(false);
      resolver_ = nullptr;
    }
    return 0;
  }
  RTC_LOG(kLogVerbose) << "PhysicalSocket::Close " << static_cast<const void*>(this) << " invoked";
  const int err = ::close(s_);
  UpdateLastError();
  s_ = -1;
  state_ = CS_CLOSED;
  SetEnabledEvents(0);
  if (resolver_ != nullptr) {
    resolver_->Destroy(false);
    resolver_ = nullptr;
  }
  return err;
}

int PhysicalSocket::DoAccept(int socket, sockaddr* addr, socklen_t* addrlen) {
  // As in Create, the close-on-exec flag keeps the descriptor from passing to programs the process
  // starts.
  return ::accept4(socket, addr, addrlen, SOCK_CLOEXEC);
}

ssize_t PhysicalSocket::DoSend(int socket, const char* buf, int len, int flags) {
  return ::send(socket, buf, static_cast<size_t>(len), flags);
}

ssize_t PhysicalSocket::DoSendTo(int socket, const char* buf, int len, int flags,
                                 const sockaddr* dest_addr, socklen_t addrlen) {
  return ::sendto(socket, buf, static_cast<size_t>(len), flags, dest_addr, addrlen);
}

// These three only change the mask; the dispatcher's versions also tell the server.
void PhysicalSocket::SetEnabledEvents(uint8_t events) { enabled_events_ = events; }
void PhysicalSocket::EnableEvents(uint8_t events) { enabled_events_ |= events; }
void PhysicalSocket::DisableEvents(uint8_t events) {
  enabled_events_ &= static_cast<uint8_t>(~events);
}

SocketDispatcher::SocketDispatcher(PhysicalSocketServer* ss) : PhysicalSocket(ss) {}

SocketDispatcher::SocketDispatcher(int s, PhysicalSocketServer* ss) : PhysicalSocket(ss, s) {}

// Unregisters while the object is still a dispatcher; the base destructor could only close the
// descriptor.
SocketDispatcher::~SocketDispatcher() { SocketDispatcher::Close(); }

bool SocketDispatcher::Initialize() {
  // Adds non-blocking mode to the flags already set. Receive, send and the peek in PeerClosed
  // count on getting EWOULDBLOCK where they would otherwise stall the event loop.
  fcntl(s_, F_SETFL, fcntl(s_, F_GETFL, 0) | O_NONBLOCK);
  ss_->Add(this);
  return true;
}

bool SocketDispatcher::Create(int type) { return Create(AF_INET, type); }

bool SocketDispatcher::Create(int family, int type) {
  if (!PhysicalSocket::Create(family, type)) return false;
  return Initialize();
}

void SocketDispatcher::OnRecreated() { Initialize(); }

int SocketDispatcher::Close() {
  // Without a descriptor there is nothing to unregister, but the base version may still have a
  // resolver to end.
  if (s_ == -1) return PhysicalSocket::Close();
  // Must come before the close, while s_ still names the registered descriptor.
  ss_->Remove(this);
  return PhysicalSocket::Close();
}

// If both bits are set, the close wins because it is tested last.
void SocketDispatcher::PrepareEvent(uint32_t ff) {
  if (ff & DE_CONNECT) state_ = CS_CONNECTED;
  if (ff & DE_CLOSE) state_ = CS_CLOSED;
}

// Signals in a fixed order: connect, accept, read, write, close. Each bit is cleared before its
// signal, because the handler's own call, such as Recv, sets it again; clearing afterwards would
// wipe out that request.
void SocketDispatcher::HandleEvent(uint32_t ff, int err) {
  // A saved value other than -1 holds back server updates until the handlers are done.
  saved_enabled_events_ = enabled_events_;
  if (ff & DE_CONNECT) {
    DisableEvents(DE_CONNECT);
    SignalConnectEvent(this);
  }
  if (ff & DE_ACCEPT) {
    DisableEvents(DE_ACCEPT);
    // A waiting connection is announced as a read event; the handler answers it with Accept.
    SignalReadEvent(this);
  }
  if (ff & DE_READ) {
    DisableEvents(DE_READ);
    SignalReadEvent(this);
  }
  if (ff & DE_WRITE) {
    DisableEvents(DE_WRITE);
    SignalWriteEvent(this);
  }
  if (ff & DE_CLOSE) {
    SetEnabledEvents(0);
    SignalCloseEvent(this, err);
  }
  const uint8_t old_events = static_cast<uint8_t>(saved_enabled_events_);
  saved_enabled_events_ = -1;
  // Compares the masks before and after delivery. With read and write wanted and a read event, the
  // bit is cleared and Recv sets it again, so the masks are equal and no update is needed.
  MaybeUpdateDispatcher(old_events);
}

bool SocketDispatcher::PeerClosed() {
  // A datagram socket has no peer that could close, so only its own missing descriptor counts.
  if (udp_) return s_ == -1;
  char ch;
  // MSG_PEEK leaves the byte in the buffer for the real read. A result of 0 means that the peer
  // has shut down its side.
  const ssize_t res = ::recv(s_, &ch, 1, MSG_PEEK);
  if (res > 0) return false;
  if (res == 0) return true;
  switch (errno) {
    case EBADF:
    case ECONNRESET:
      return true;
    case EWOULDBLOCK:
#if EAGAIN != EWOULDBLOCK
    // Needed only where the two codes differ; with equal values the duplicate case label would not
    // compile.
    case EAGAIN:
#endif
    case EINTR:
      return false;
    default:
      RTC_LOG_ERRNO(kLogWarning) << "Assuming benign blocking error";
      return false;
  }
}

void SocketDispatcher::MaybeUpdateDispatcher(uint8_t old_events) {
  if (saved_enabled_events_ != -1) return;  // delivering: updated once at the end
  // Compares the derived masks and not the raw bits, so a change that makes no difference to the
  // mask costs no update.
  if (KqueueMaskOf(enabled_events_) != KqueueMaskOf(old_events)) ss_->Update(this);
}

// This and the next two remember the old mask, let the base class change it, and then update the
// server if needed.
void SocketDispatcher::SetEnabledEvents(uint8_t events) {
  const uint8_t old_events = enabled_events_;
  PhysicalSocket::SetEnabledEvents(events);
  MaybeUpdateDispatcher(old_events);
}

void SocketDispatcher::EnableEvents(uint8_t events) {
  const uint8_t old_events = enabled_events_;
  PhysicalSocket::EnableEvents(events);
  MaybeUpdateDispatcher(old_events);
}

void SocketDispatcher::DisableEvents(uint8_t events) {
  const uint8_t old_events = enabled_events_;
  PhysicalSocket::DisableEvents(events);
  MaybeUpdateDispatcher(old_events);
}

}  // namespace rtc
