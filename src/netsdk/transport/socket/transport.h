// The transport abstraction: one connection to the media server that carries every RTP, RTCP
// and signaling packet. The transport plugin owns one, calls it from its own thread, and hears
// back through MediaReceiver. Both the UDP socket transport and the websocket transport
// implement it.
#ifndef NETSDK_TRANSPORT_SOCKET_TRANSPORT_H_
#define NETSDK_TRANSPORT_SOCKET_TRANSPORT_H_

#include <cstdint>
#include <string>

#include "netsdk/common/netsdk_config.h"

namespace avbase {
class Buffer;
template <class T>
class ReferCountedObject;
}  // namespace avbase

namespace qivnet {

class MediaReceiver;

constexpr int kTransportTypeSocket = 0;
constexpr int kTransportTypeWebsocket = 1;

// One packet to send: the buffer's payload (from its read offset, for its size). The item holds
// its own reference to the buffer; copies take another. `user_disconnect` marks the packet that
// tells the server the user is leaving.
class SendItem {
 public:
  SendItem() = default;
  SendItem(avbase::ReferCountedObject<avbase::Buffer>* buffer, bool user_disconnect);
  SendItem(const SendItem& other);
  SendItem& operator=(const SendItem& other);
  ~SendItem();

  avbase::ReferCountedObject<avbase::Buffer>* buffer() const { return buffer_; }
  bool user_disconnect() const { return user_disconnect_; }
  // The bytes to send and their count; null and 0 without a usable buffer.
  const uint8_t* data() const;
  uint32_t size() const;

 private:
  avbase::ReferCountedObject<avbase::Buffer>* buffer_ = nullptr;
  bool user_disconnect_ = false;
};

class Transport {
 public:
  Transport(MediaReceiver* receiver, int type) : receiver_(receiver), type_(type) {}
  virtual ~Transport() = default;

  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // 0 on success, -1 on failure. `tag` goes into the operation's log lines.
  virtual int Connect(const std::string& ip, int port, const TransportConfig& config,
                      const std::string& tag, const std::string& url) = 0;
  // Bytes sent, 0 when queued or nowhere to send, negative on failure.
  virtual int64_t Send(const SendItem& item) = 0;
  // Polls one packet into `out` (replacing its reference); 0 when one was read.
  virtual int Receive(avbase::ReferCountedObject<avbase::Buffer>*& out) = 0;
  virtual void DisConnect(const std::string& tag) = 0;

  int type() const { return type_; }

 protected:
  TransportConfig config_;
  MediaReceiver* receiver_;  // not owned
  int type_;
};

}  // namespace qivnet

#endif  // NETSDK_TRANSPORT_SOCKET_TRANSPORT_H_
