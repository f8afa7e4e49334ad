// What a transport reports upward: received datagrams, per-packet send results, connection
// events and socket details. The transport plugin implements it; callbacks come from the
// transport's I/O thread or from the caller's thread, so an implementation must be thread-safe.
#ifndef NETSDK_TRANSPORT_SOCKET_MEDIA_RECEIVER_H_
#define NETSDK_TRANSPORT_SOCKET_MEDIA_RECEIVER_H_

#include <cstdint>
#include <string>

namespace avbase {
class Buffer;
template <class T>
class ReferCountedObject;
}  // namespace avbase

namespace qivnet {

// Event types of OnTransportEvent.
constexpr int kTransportEventConnectFail = 0;
constexpr int kTransportEventConnected = 1;
constexpr int kTransportEventError = 2;
constexpr int kTransportEventReload = 3;

struct TransportInfo {
  int type = kTransportEventConnected;
  std::string ip;
  int remote_port = 0;
  int local_port = 0;
  int error = 0;
  int recv_cache_requested = 0;
  int recv_cache = 0;
  int recv_cache_default = 0;
  int send_cache_requested = 0;
  int send_cache = 0;
  int send_cache_default = 0;
  int fd = -1;
};

class MediaReceiver {
 public:
  virtual ~MediaReceiver() = default;
  // One received datagram; the callee takes its own reference to keep it.
  virtual void OnReceiveRtpRtcp(avbase::ReferCountedObject<avbase::Buffer>*& buffer) = 0;
  // Bytes sent for one packet, 0 when it failed.
  virtual void OnSendResult(uint64_t sent) = 0;
  virtual void OnTransportEvent(int type, const std::string& ip, int remote_port, int local_port,
                                int error) = 0;
  virtual void OnTransportInfo(const TransportInfo& info) = 0;
};

}  // namespace qivnet

#endif  // NETSDK_TRANSPORT_SOCKET_MEDIA_RECEIVER_H_
