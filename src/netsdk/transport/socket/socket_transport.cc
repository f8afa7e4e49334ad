/*
 * Moves datagrams between one remote server and a MediaReceiver over a non-blocking UDP socket.
 * With ioThread set, Send only queues a packet and wakes the I/O thread, which polls the socket
 * and the breaker's pipe, drains received datagrams, then flushes the queue; without it, Send and
 * Receive work directly on the caller's thread. Connect, DisConnect and ChangeRemoteAddr are the
 * control calls: Connect must come first, and DisConnect joins the thread before it frees what the
 * thread uses. The remote address is shared under remote_mutex_ and the queue under send_mutex_.
 */
#include "netsdk/transport/socket/socket_transport.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/rtcore/rtc_base/checks.h"
#include "common/rtcore/rtc_base/media_buffer.h"
#include "netsdk/common/netsdk_logger.h"
#include "netsdk/transport/socket/media_receiver.h"
#include "platform/system/thread_identity.h"

namespace qivnet {
namespace {

constexpr char kSource[] = "socket_transport.cc";
// Fifteen characters, the longest thread name Linux keeps.
constexpr char kIoThreadName[] = "netsdk_trans_io";
constexpr int64_t kErrorReportIntervalMs = 5000;
constexpr int kMaxPort = 65535;

// A buffer owning a copy of exactly `size` bytes, with one reference.
avbase::ReferCountedObject<avbase::Buffer>* CopyToBuffer(const uint8_t* bytes, size_t size) {
  auto* block = static_cast<uint8_t*>(malloc(size));
  memcpy(block, bytes, size);
  return avbase::NewBuffer(block, static_cast<uint32_t>(size));
}

// Linux stores twice the request (room for its bookkeeping), the request first capped at the
// system maximum; the read-back is compared with that.
int ExpectedBufferSize(bool recv, int requested) {
  long max = 0;
  // If the limit cannot be read, max stays 0 and the request counts as uncapped. With a limit of
  // 212992, a request of 1000000 is expected to read back as 425984, and a request of 100000 as
  // 200000.
  if (FILE* file =
          fopen(recv ? "/proc/sys/net/core/rmem_max" : "/proc/sys/net/core/wmem_max", "r")) {
    if (fscanf(file, "%ld", &max) != 1) max = 0;
    fclose(file);
  }
  long size = requested;
  if (max > 0 && size > max) size = max;
  return static_cast<int>(size * 2);
}

}  // namespace

SocketTransport::SocketTransport(MediaReceiver* receiver)
    : Transport(receiver, kTransportTypeSocket) {}

SocketTransport::~SocketTransport() {
  NETSDK_LOG(kSource, kNetsdkLogInfo, nullptr, "destroy socket, local_port=%d, remote_port=%d",
             local_port_.load(), remote_port_);
  // Joins the I/O thread first; only then can the queue and the breaker, which that thread uses,
  // be torn down. The queue may still hold packets, for example when the thread ended early
  // because its breaker could not be created.
  DisConnect("");
  ClearSendQueue();
  breaker_.Destroy();
}

int SocketTransport::Connect(const std::string& ip, int port, const TransportConfig& config,
                             const std::string& tag, const std::string& /*url*/) {
  RTC_DCHECK_ONE_CALLER(control_checker_);
  NETSDK_LOG(kSource, kNetsdkLogInfo, tag.c_str(),
             "socket transport connect, ip=%s, port=%d, recv buffer=%d, recv cache=%d, send "
             "cache=%d, io thread=%d",
             ip.c_str(), port, config.recvBuf, config.recvCache, config.sendCache, config.ioThread);
  // An open descriptor is the mark of a connected transport, so a second Connect is refused until
  // DisConnect has run.
  if (fd_ >= 0) {
    NETSDK_LOG(kSource, kNetsdkLogError, tag.c_str(), "connect is not needed");
    return -1;
  }
  config_ = config;
  local_port_ = 0;
  {
    std::lock_guard<std::mutex> lock(remote_mutex_);
    // The socket itself is never connected to the server. The address is only stored here and
    // looked up for each packet, which is what lets ChangeRemoteAddr work on an open socket.
    remote_port_ = port;
    remote_ip_ = ip;
  }
  info_reported_ = false;
  if (SocketInit(tag) != 0) {
    NETSDK_LOG(kSource, kNetsdkLogError, tag.c_str(), "socket init fail");
    return -1;
  }
  // A receive buffer of no bytes would make every datagram look like a failed read.
  if (config_.recvBuf < 1) config_.recvBuf = TransportConfig().recvBuf;
  recv_buffer_.reset(new uint8_t[config_.recvBuf]);
  NETSDK_LOG(kSource, kNetsdkLogInfo, tag.c_str(), "plugin connect ip, bytes buffer=%p",
             static_cast<void*>(recv_buffer_.get()));
  if (config_.ioThread != 0) {
    // Set before the thread starts, because its loops run only while this is true. The
    // configuration and the receive buffer are ready by now for the same reason.
    running_ = true;
    io_thread_ = std::thread(&SocketTransport::TransportIoThread, this);
  }
  return 0;
}

// Sets one kernel buffer size and reads it back. A refused or reduced size is only logged, and the
// connection goes on with what the kernel gave.
void SocketTransport::ReadBufferSize(int option, const char* name, int requested,
                                     int* default_size) {
  const bool recv = option == SO_RCVBUF;
  int value = 0;
  socklen_t len = sizeof(value);
  int ret;
  // The default must be read before setsockopt overwrites it. A value found on an earlier connect
  // is kept.
  if (*default_size == 0) {
    ret = getsockopt(fd_, SOL_SOCKET, option, &value, &len);
    *default_size = value;
    NETSDK_LOG(kSource, kNetsdkLogInfo, nullptr, "get default %s buf, ret=%d, size=%d", name, ret,
               value);
  }
  ret = setsockopt(fd_, SOL_SOCKET, option, &requested, sizeof(requested));
  if (ret != 0) {
    NETSDK_LOG(kSource, kNetsdkLogError, nullptr, "Faield to set %sbuf ret=%d error=%d", name, ret,
               errno);
  }
  value = 0;
  len = sizeof(value);
  ret = getsockopt(fd_, SOL_SOCKET, option, &value, &len);
  if (ret != 0 || value != ExpectedBufferSize(recv, requested)) {
    NETSDK_LOG(kSource, kNetsdkLogError, nullptr,
               recv ? "socket set recvbuf fail, error=%d ret=%d curRcvBufSize=%d"
                    : "socket set sendbuf fail, error=%d ret=%d curSndBufSize=%d",
               errno, ret, value);
  } else {
    NETSDK_LOG(kSource, kNetsdkLogInfo, nullptr, "socket set %sbuf ok, size=%d ret=%d", name, value,
               ret);
  }
}

int SocketTransport::SocketInit(const std::string& tag) {
  fd_ = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (fd_ < 0) {
    int error = errno;
    fd_ = -1;
    NETSDK_LOG(kSource, kNetsdkLogError, tag.c_str(), "socket create fail, error=%d", error);
    std::string ip;
    int port;
    {
      std::lock_guard<std::mutex> lock(remote_mutex_);
      ip = remote_ip_;
      port = remote_port_;
    }
    if (receiver_) receiver_->OnTransportEvent(kTransportEventConnectFail, ip, port, 0, error);
    return -1;
  }
  // TransportRecvTask reads until a read fails, so on a blocking socket it would hang in recvfrom
  // after the last datagram and never see running_ turn false.
  int flags = fcntl(fd_, F_GETFL);
  const char* failure = nullptr;
  if (flags < 0) {
    failure = "socket getfl fail, error=%d";
  } else if (fcntl(fd_, F_SETFL, flags | O_NONBLOCK) < 0) {
    failure = "socket setfl fail, error=%d";
  }
  if (failure) {
    // Saved first, since closing the socket and logging can change errno. DisConnect also clears
    // the remote address, which is why the event below carries an empty address and port 0.
    int error = errno;
    DisConnect(tag);
    NETSDK_LOG(kSource, kNetsdkLogError, tag.c_str(), failure, error);
    if (receiver_) receiver_->OnTransportEvent(kTransportEventConnectFail, "", 0, 0, error);
    return -1;
  }
  ReadBufferSize(SO_RCVBUF, "recv", config_.recvCache, &default_recv_size_);
  ReadBufferSize(SO_SNDBUF, "send", config_.sendCache, &default_send_size_);
  return 0;
}

// Copies the address, its text and its port under one lock, so the three belong together even
// while ChangeRemoteAddr runs. False means there is no usable server, as after DisConnect, which
// empties the address.
bool SocketTransport::GetRemoteAddr(sockaddr_in* addr, std::string* ip, int* port) {
  std::lock_guard<std::mutex> lock(remote_mutex_);
  if (remote_ip_.empty() || remote_port_ < 0 || remote_port_ > kMaxPort) return false;
  memset(addr, 0, sizeof(*addr));
  addr->sin_family = AF_INET;
  // An address that does not parse would otherwise send to 0.0.0.0.
  if (inet_pton(AF_INET, remote_ip_.c_str(), &addr->sin_addr) != 1) return false;
  addr->sin_port = htons(static_cast<uint16_t>(remote_port_));
  *ip = remote_ip_;
  *port = remote_port_;
  return true;
}

// Limits error reports to one per interval, counted together for sending and receiving. After a
// report at 10000 ms, an error at 15000 is still suppressed and one at 15001 is reported. A socket
// that would merely block is no error and does not restart the interval.
bool SocketTransport::ShouldReportError(int error) {
  if (error == EAGAIN || error == EWOULDBLOCK) return false;
  const int64_t now = QivnetNowMillis();
  if (now - last_error_ms_.load() <= kErrorReportIntervalMs) return false;
  last_error_ms_ = now;
  return true;
}

void SocketTransport::ReportError(const std::string& ip, int port, int error) {
  if (receiver_) receiver_->OnTransportEvent(kTransportEventError, ip, port, local_port_, error);
}

// Returns -1 without a socket or data and 0 when the packet was queued or no server is set;
// otherwise it returns what sendto returned. For a queued packet the outcome comes later through
// OnSendResult, which the direct path does not call.
int64_t SocketTransport::Send(const SendItem& item) {
  if (fd_ < 0) {
    NETSDK_LOG(kSource, kNetsdkLogError, nullptr, "invalid socket");
    return -1;
  }
  if (!item.data() || item.size() == 0) {
    NETSDK_LOG(kSource, kNetsdkLogError, nullptr, "invalid pkt=%p",
               static_cast<void*>(item.buffer()));
    return -1;
  }
  if (config_.ioThread != 0) {
    std::lock_guard<std::mutex> lock(send_mutex_);
    send_queue_.push_back(item);
    // Wakes the I/O thread out of its poll, which has no timeout; otherwise the packet would wait
    // for the next datagram to arrive.
    breaker_.Break();
    return 0;
  }
  sockaddr_in addr;
  std::string ip;
  int port = 0;
  if (!GetRemoteAddr(&addr, &ip, &port)) return 0;
  ssize_t sent =
      sendto(fd_, item.data(), item.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  if (sent < static_cast<ssize_t>(item.size())) {
    const int error = errno;
    if (ShouldReportError(error)) {
      NETSDK_LOG(kSource, kNetsdkLogError, nullptr,
                 "send fail, local_port=%d remote_port=%d size=%u sent=%ld errno=%d",
                 local_port_.load(), port, item.size(), static_cast<long>(sent), error);
      ReportError(ip, port, error);
    }
  }
  return sent;
}

// Reads at most one datagram: 0 means out holds it, -1 that nothing could be read, and -3 that one
// was consumed and dropped, so more may be waiting. Only success touches out; a buffer already
// there is released and replaced.
int SocketTransport::ReceiveOne(avbase::ReferCountedObject<avbase::Buffer>*& out,
                                std::string* server_ip, int* server_port,
                                bool drop_without_server) {
  sockaddr_in addr;
  std::string& ip = *server_ip;
  int& port = *server_port;
  if (!GetRemoteAddr(&addr, &ip, &port)) {
    // Left in the socket, the datagram would keep the I/O thread's poll returning at once.
    if (drop_without_server && recv(fd_, recv_buffer_.get(), config_.recvBuf, 0) > 0) return -3;
    return -1;
  }
  sockaddr_storage from;
  socklen_t from_len = sizeof(from);
  memset(&from, 0, sizeof(from));
  // A datagram longer than recvBuf is cut to that size and the rest is lost, so recvBuf must cover
  // the largest packet expected.
  ssize_t got = recvfrom(fd_, recv_buffer_.get(), config_.recvBuf, 0,
                         reinterpret_cast<sockaddr*>(&from), &from_len);
  if (got <= 0) {
    const int error = errno;
    if (ShouldReportError(error)) {
      NETSDK_LOG(kSource, kNetsdkLogError, nullptr,
                 "recv fail, local_port=%d remote_port=%d errno=%d", local_port_.load(), port,
                 error);
      ReportError(ip, port, error);
    }
    return -1;
  }
  if (!CheckPacketSource(from, ip, port)) return -3;
  if (out) out->Release();
  // The copy frees recv_buffer_ for the next datagram while receivers may still hold this one.
  out = CopyToBuffer(recv_buffer_.get(), static_cast<size_t>(got));
  return 0;
}

int SocketTransport::Receive(avbase::ReferCountedObject<avbase::Buffer>*& out) {
  // With an I/O thread, that thread alone reads the socket and fills recv_buffer_, so direct reads
  // are refused.
  if (fd_ < 0 || !recv_buffer_ || config_.ioThread != 0) return -1;
  std::string ip;
  int port = 0;
  int ret = ReceiveOne(out, &ip, &port, false);
  if (ret == 0) ReportSocketInfo(ip, port);
  return ret;
}

// Can be called again on a closed transport, as the destructor does: no thread is left to join and
// no descriptor to close.
void SocketTransport::DisConnect(const std::string& tag) {
  RTC_DCHECK_ONE_CALLER(control_checker_);
  std::string ip;
  int port;
  {
    std::lock_guard<std::mutex> lock(remote_mutex_);
    ip = remote_ip_;
    port = remote_port_;
  }
  NETSDK_LOG(kSource, kNetsdkLogInfo, tag.c_str(),
             "Socket transport disconnect, local_port=%d, server=[%s:%d], buffer=%p, io "
             "thread=%d, running flag=%d",
             local_port_.load(), ip.c_str(), port, static_cast<void*>(recv_buffer_.get()),
             config_.ioThread, running_.load() ? 1 : 0);
  // The flag is cleared before the wake-up, so the woken thread sees it and leaves its loop.
  if (running_.exchange(false)) breaker_.Break();
  // The I/O thread's callbacks must not disconnect: the join would wait for the very thread.
  RTC_DCHECK(io_thread_.get_id() != std::this_thread::get_id())
      << "the transport is disconnected from its own I/O thread";
  if (io_thread_.joinable()) io_thread_.join();
  // Closed only after the join. Earlier, the thread could still poll or send on the number, which
  // the system may already have given to another file.
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  recv_buffer_.reset();
  config_ = TransportConfig();
  info_reported_ = false;
  local_port_ = 0;
  // Cleared after the join because the ending thread still sends the queued user-disconnect
  // packets to this address.
  std::lock_guard<std::mutex> lock(remote_mutex_);
  remote_port_ = 0;
  remote_ip_.clear();
}

void SocketTransport::ChangeRemoteAddr(const std::string& ip, int port) {
  RTC_DCHECK_ONE_CALLER(control_checker_);
  {
    std::lock_guard<std::mutex> lock(remote_mutex_);
    remote_ip_ = ip;
    remote_port_ = port;
    // Lets the first datagram accepted from the new server report the socket details again.
    // Packets still queued go to the new server, and late ones from the old server fail the source
    // check.
    info_reported_ = false;
  }
  NETSDK_LOG(kSource, kNetsdkLogInfo, nullptr, "change server=%s:%d", ip.c_str(), port);
}

// Accepts a datagram only if both address and port match the current server. The addresses are
// compared as text, which works because inet_ntop writes the same dotted form that inet_pton
// accepted in GetRemoteAddr.
bool SocketTransport::CheckPacketSource(const sockaddr_storage& from, const std::string& ip,
                                        int port) {
  char text[64] = {0};
  const void* src = nullptr;
  int from_port = 0;
  if (from.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&from);
    src = &in->sin_addr;
    from_port = ntohs(in->sin_port);
  } else if (from.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&from);
    src = &in6->sin6_addr;
    from_port = ntohs(in6->sin6_port);
  }
  // An address family other than the two above leaves src null and is rejected here.
  if (!src || !inet_ntop(from.ss_family, src, text, sizeof(text))) {
    NETSDK_LOG(kSource, kNetsdkLogError, nullptr,
               "err addr, expected %s:%d, pkt port=%d addr=%d, errno=%d", ip.c_str(), port,
               from_port, from.ss_family, errno);
    return false;
  }
  if (ip != text || port != from_port) {
    NETSDK_LOG(kSource, kNetsdkLogWarn, nullptr,
               "invalid pkt, expected %s:%d, pkt %s:%d, addr family=%d", ip.c_str(), port, text,
               from_port, from.ss_family);
    return false;
  }
  return true;
}

void SocketTransport::ReportSocketInfo(const std::string& ip, int port) {
  // The exchange lets one call through per connect or address change. It happens on the first
  // accepted datagram, so the connected event also means that the server has answered.
  if (info_reported_.exchange(true)) return;
  sockaddr_in local;
  memset(&local, 0, sizeof(local));
  socklen_t len = sizeof(local);
  // The socket is never bound explicitly, so the kernel picks its port on the first send. Until
  // this point local_port_ is 0 in logs and events.
  int ret = getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &len);
  local_port_ = ntohs(local.sin_port);
  NETSDK_LOG(kSource, kNetsdkLogInfo, nullptr,
             "local socket, ret=%d, family=%u, local_socket=%d, local_port=%d, server=%s:%d", ret,
             static_cast<unsigned>(local.sin_family), fd_, local_port_.load(), ip.c_str(), port);
  TransportInfo info;
  info.type = kTransportEventConnected;
  info.ip = ip;
  info.remote_port = port;
  info.local_port = local_port_;
  info.error = 0;
  info.recv_cache_requested = config_.recvCache;
  info.recv_cache_default = default_recv_size_;
  info.send_cache_requested = config_.sendCache;
  info.send_cache_default = default_send_size_;
  info.fd = fd_;
  int value = 0;
  len = sizeof(value);
  ret = getsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &value, &len);
  if (ret != 0) {
    NETSDK_LOG(kSource, kNetsdkLogError, nullptr,
               "socket get recvbuf fail, error=%d ret=%d value=%d", errno, ret, value);
  } else {
    info.recv_cache = value;
  }
  value = 0;
  len = sizeof(value);
  ret = getsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &value, &len);
  if (ret != 0) {
    NETSDK_LOG(kSource, kNetsdkLogError, nullptr,
               "socket get sendbuf fail, error=%d ret=%d value=%d", errno, ret, value);
  } else {
    info.send_cache = value;
  }
  if (receiver_) receiver_->OnTransportInfo(info);
}

// Body of the I/O thread: it creates the breaker, runs the poll loop until DisConnect, sends the
// user-disconnect packets left over, and destroys the breaker. The address copied here is only for
// the logs and the failure event; sending looks up the current one.
void SocketTransport::TransportIoThread() {
  platform::SetCurrentThreadName(kIoThreadName);
  std::string ip;
  int port;
  {
    std::lock_guard<std::mutex> lock(remote_mutex_);
    ip = remote_ip_;
    port = remote_port_;
  }
  if (config_.ioThread == 0) {
    NETSDK_LOG(kSource, kNetsdkLogError, nullptr, "unable for io thread, remote ip=%s port=%d",
               ip.c_str(), port);
    return;
  }
  if (!breaker_.Create()) {
    const int error = errno;
    NETSDK_LOG(kSource, kNetsdkLogError, nullptr,
               "io breaker create fail, remote ip=%s port=%d, system error=%d", ip.c_str(), port,
               error);
    if (receiver_) receiver_->OnTransportEvent(kTransportEventConnectFail, ip, port, 0, error);
    return;
  }
  SelectFdProcess();
  size_t queued;
  {
    std::lock_guard<std::mutex> lock(send_mutex_);
    queued = send_queue_.size();
  }
  NETSDK_LOG(kSource, kNetsdkLogInfo, nullptr,
             "finish io thread, obj=%p, send size=%zu, local_port=%d, remote_port=%d",
             static_cast<void*>(this), queued, local_port_.load(), port);
  SendUsersDisconnectSignal();
  breaker_.Destroy();
}

void SocketTransport::SelectFdProcess() {
  const int pipe_fd = breaker_.read_fd();
  NETSDK_LOG(kSource, kNetsdkLogInfo, nullptr, "start to excute io thread, obj=%p, maxfd=%d",
             static_cast<void*>(this), (fd_ > pipe_fd ? fd_ : pipe_fd) + 1);
  // Packets queued before the pipe existed could not wake the thread: without this flush
  // they would wait for the next datagram.
  FlushSendQueue();
  while (running_) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {pipe_fd, POLLIN, 0}};
    int ret = poll(fds, 2, -1);
    if (ret > 0 && running_) {
      // The pipe has to be emptied or poll would return at once forever. This comes before the
      // flush, so a packet queued after the flush has seen an empty queue leaves a new wake-up
      // behind.
      if (fds[1].revents & POLLIN) breaker_.Clear();
      if ((fds[0].revents & POLLIN) && receiver_) TransportRecvTask();
    }
    FlushSendQueue();
  }
}

// Drains the socket after one wake-up. With two foreign datagrams ahead of a good one, ReceiveOne
// returns -3, -3, 0 and then -1, which ends the loop.
void SocketTransport::TransportRecvTask() {
  while (running_) {
    avbase::ReferCountedObject<avbase::Buffer>* buffer = nullptr;
    std::string ip;
    int port = 0;
    int ret = ReceiveOne(buffer, &ip, &port, true);
    if (ret == -3) continue;
    if (ret != 0) break;
    receiver_->OnReceiveRtpRtcp(buffer);
    ReportSocketInfo(ip, port);
    // Gives up this function's reference, so a receiver that keeps the datagram must have taken
    // its own. The pointer is passed by reference and may come back null.
    if (buffer) buffer->Release();
  }
}

void SocketTransport::FlushSendQueue() {
  // Held across the sends and their callbacks, so a receiver must not call Send from OnSendResult
  // or from an error event raised here.
  std::lock_guard<std::mutex> lock(send_mutex_);
  // Stops as soon as DisConnect clears running_, leaving the rest of the queue to
  // SendUsersDisconnectSignal.
  while (running_ && !send_queue_.empty()) {
    TransportSendBuffer(send_queue_.front());
    // Removed whether or not it was sent: a failed packet is not retried.
    send_queue_.pop_front();
  }
}

void SocketTransport::TransportSendBuffer(const SendItem& item) {
  sockaddr_in addr;
  std::string ip;
  int port = 0;
  if (!GetRemoteAddr(&addr, &ip, &port)) return;
  ssize_t sent =
      sendto(fd_, item.data(), item.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  uint64_t result = item.size();
  if (sent < static_cast<ssize_t>(item.size())) {
    const int error = errno;
    if (ShouldReportError(error)) {
      NETSDK_LOG(kSource, kNetsdkLogError, nullptr,
                 "send fail, local_port=%d remote_port=%d size=%u sent=%ld errno=%d",
                 local_port_.load(), port, item.size(), static_cast<long>(sent), error);
      ReportError(ip, port, error);
    }
    // A full socket buffer also ends here: the receiver learns of the loss through a result of 0,
    // although no error is reported.
    result = 0;
  }
  if (receiver_) receiver_->OnSendResult(result);
}

// Last step of the I/O thread, run with running_ already false. Of three queued packets with one
// marked as a user disconnect, that one is sent and the other two are discarded.
void SocketTransport::SendUsersDisconnectSignal() {
  std::lock_guard<std::mutex> lock(send_mutex_);
  const size_t total = send_queue_.size();
  int sent = 0;
  for (const SendItem& item : send_queue_) {
    if (!item.user_disconnect()) continue;
    TransportSendBuffer(item);
    ++sent;
  }
  send_queue_.clear();
  std::string ip;
  int port;
  {
    // Taken while send_mutex_ is held, as in the sends above. Code that needs both must keep this
    // order to avoid a deadlock.
    std::lock_guard<std::mutex> remote_lock(remote_mutex_);
    ip = remote_ip_;
    port = remote_port_;
  }
  NETSDK_LOG(kSource, kNetsdkLogInfo, nullptr,
             "send user's disconnect to server=%s:%d, total=%zu, send=%d", ip.c_str(), port, total,
             sent);
}

void SocketTransport::ClearSendQueue() {
  std::lock_guard<std::mutex> lock(send_mutex_);
  send_queue_.clear();
}

}  // namespace qivnet
