// The envelope of every signaling message: one RTCP APP packet (type 204) whose sub type is
// the message type, whose name is the type's four-letter name and whose data is the TLV
// message, padded with 0xFF to a multiple of 4 bytes. FenkRtcpApp turns commands into packets
// with its own SSRC (drawn once, never 0) and received packets into commands handed to its
// handler. Any thread may call it; one recursive mutex guards the handler and the packet
// buffer, and every handler call is made under it, so a handler may call Serialize.
#ifndef NETSDK_SIGNALING_NUBO_FENK_RTCP_APP_H_
#define NETSDK_SIGNALING_NUBO_FENK_RTCP_APP_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "common/rtcore/rtc_base/buffer.h"
#include "netsdk/signaling/nubo/nubo_command.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/app.h"

namespace qivnet {
namespace nubo {

// Builds packets into one reused buffer; a returned view lasts until the next build.
class FenkRtcpAppWriter {
 public:
  static constexpr size_t kInitialCapacity = 1350;

  explicit FenkRtcpAppWriter(uint32_t ssrc) : ssrc_(ssrc), buffer_(size_t{0}, kInitialCapacity) {}
  virtual ~FenkRtcpAppWriter() = default;

  const rtc::BufferT<uint8_t>& Build(uint32_t message_type, const uint8_t* data, size_t size);

 private:
  uint32_t ssrc_;
  rtc::BufferT<uint8_t> buffer_;
};

// Parses the first RTCP packet of a datagram as an APP packet.
class FenkRtcpAppReader {
 public:
  virtual ~FenkRtcpAppReader() = default;

  bool Parse(const uint8_t* data, size_t size);
  const rtcore_qos::rtcp::App& app() const { return app_; }

 private:
  rtcore_qos::rtcp::App app_;
};

class FenkRtcpAppInterface {
 public:
  class FenkRtcpAppHandlerInterface {
   public:
    virtual ~FenkRtcpAppHandlerInterface() = default;
    // The command and its extra data live only for the call.
    virtual void OnRequest(const NuboCommand& command) = 0;
    virtual void OnFinalResponse(const NuboCommand& command) = 0;
    virtual void OnTempResponse(const NuboCommand& command) = 0;
    // A mobility notice: the four name characters, or empty for a short packet.
    virtual void OnMobility(const std::string& nonce) = 0;
  };

  virtual ~FenkRtcpAppInterface() = default;
  virtual void SetHandler(FenkRtcpAppHandlerInterface* handler) = 0;
  virtual void RemoveHandler() = 0;
  // True when the packet was taken; false when rejected or of a type or kind not decoded.
  virtual bool Parse(const uint8_t* data, size_t size) = 0;
  // The packet length copied into `out`, or 0 when the packet does not fit `capacity`.
  virtual size_t Serialize(const NuboCommand& command, uint8_t* out, size_t capacity,
                           uint8_t version) = 0;
  virtual uint32_t GetSsrc() const = 0;
  virtual uint32_t GetReserved() const = 0;
  // Writes the TLV message id (packet bytes 14-15); false, changing nothing, below 16 bytes.
  virtual bool RewriteMessageId(uint8_t* packet, size_t size, uint16_t message_id) = 0;
};

class FenkRtcpApp : public FenkRtcpAppInterface {
 public:
  FenkRtcpApp();
  ~FenkRtcpApp() override;

  void SetHandler(FenkRtcpAppHandlerInterface* handler) override;
  void RemoveHandler() override;
  bool Parse(const uint8_t* data, size_t size) override;
  size_t Serialize(const NuboCommand& command, uint8_t* out, size_t capacity,
                   uint8_t version) override;
  uint32_t GetSsrc() const override { return ssrc_; }
  uint32_t GetReserved() const override { return reserved_; }
  bool RewriteMessageId(uint8_t* packet, size_t size, uint16_t message_id) override;

 private:
  void Dispatch(const NuboCommand& command);

  std::recursive_mutex mutex_;
  FenkRtcpAppHandlerInterface* handler_ = nullptr;  // not owned
  const uint32_t ssrc_;
  const uint32_t reserved_ = 0;
  std::unique_ptr<FenkRtcpAppWriter> writer_;
};

}  // namespace nubo
}  // namespace qivnet

#endif  // NETSDK_SIGNALING_NUBO_FENK_RTCP_APP_H_
