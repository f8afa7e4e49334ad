// The UDP transport: one non-blocking IPv4 UDP socket talking to one server address. With
// `ioThread` set, sends are queued and a thread "netsdk_trans_io" sends them and receives
// (waking on data or on the self-pipe); otherwise Send and Receive run on the caller's thread.
// Datagrams from anywhere but the server are dropped. The transport plugin's thread calls the
// public operations; callbacks come from the I/O thread or that thread.
#ifndef NETSDK_TRANSPORT_SOCKET_SOCKET_TRANSPORT_H_
#define NETSDK_TRANSPORT_SOCKET_SOCKET_TRANSPORT_H_

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/rtcore/rtc_base/thread_checker.h"
#include "netsdk/transport/socket/transport.h"
#include "netsdk/transport/socket/unix/io_breaker.h"

namespace qivnet {

class SocketTransport : public Transport {
 public:
  explicit SocketTransport(MediaReceiver* receiver);
  ~SocketTransport() override;

  int Connect(const std::string& ip, int port, const TransportConfig& config,
              const std::string& tag, const std::string& url) override;
  int64_t Send(const SendItem& item) override;
  // -1 when closed, in I/O-thread mode, without a server or on a receive error; -3 for a
  // datagram from another sender (read on); 0 with the datagram in `out`.
  int Receive(avbase::ReferCountedObject<avbase::Buffer>*& out) override;
  void DisConnect(const std::string& tag) override;

  // Points the transport at another server; the socket and local port stay.
  void ChangeRemoteAddr(const std::string& ip, int port);

  // True from a Connect that started the I/O thread until DisConnect tells it to stop.
  bool io_running() const { return running_; }

 private:
  int SocketInit(const std::string& tag);
  void ReadBufferSize(int option, const char* name, int requested, int* default_size);
  bool GetRemoteAddr(sockaddr_in* addr, std::string* ip, int* port);
  bool CheckPacketSource(const sockaddr_storage& from, const std::string& ip, int port);
  void ReportSocketInfo(const std::string& ip, int port);
  // True when a failure with `error` should be reported now (never for EAGAIN, then at most
  // once per 5000 ms).
  bool ShouldReportError(int error);
  void ReportError(const std::string& ip, int port, int error);
  // Receives one datagram: 0 with a new buffer in `out` (and the server it came from), -1
  // without a server or on error, -3 from another sender. With `drop_without_server`, a datagram
  // that arrives while there is no usable server address is read and dropped (-3).
  int ReceiveOne(avbase::ReferCountedObject<avbase::Buffer>*& out, std::string* server_ip,
                 int* server_port, bool drop_without_server);

  void TransportIoThread();
  void SelectFdProcess();
  void TransportRecvTask();
  void FlushSendQueue();
  void TransportSendBuffer(const SendItem& item);
  void SendUsersDisconnectSignal();
  void ClearSendQueue();

  int default_recv_size_ = 0;
  int default_send_size_ = 0;
  int fd_ = -1;

  std::mutex remote_mutex_;
  int remote_port_ = 0;
  std::string remote_ip_;

  std::unique_ptr<uint8_t[]> recv_buffer_;
  std::atomic<bool> info_reported_{false};
  std::atomic<int> local_port_{0};
  std::atomic<int64_t> last_error_ms_{0};

  std::thread io_thread_;
  std::atomic<bool> running_{false};
  IOBreaker breaker_;

  std::mutex send_mutex_;
  std::deque<SendItem> send_queue_;
  // Connect, disconnect and server changes: one caller at a time (the transport plugin's thread).
  rtc::SingleCallerChecker control_checker_;
};

}  // namespace qivnet

#endif  // NETSDK_TRANSPORT_SOCKET_SOCKET_TRANSPORT_H_
