// Connects the call-wide senders of control data to the RTP/RTCP modules of the streams: hands
// each paced packet to the module that sends its SSRC, tells it of the resends the pacer dropped
// and asks modules for padding (the pacer's packet sender), hands out transport-wide sequence
// numbers, carries the receive-side estimate (REMB) to the one module that sends it, and sends
// the transport-wide feedback of the remote estimator proxy through a module or, failing that,
// the engine's RTCP transport.
//
// The REMB role: the front send module, or with none the first receive module. A send module
// with RTX redundant payloads goes to the front and takes it.
//
// Any thread may call. The modules lock is held across each call into a module, so
// registration waits for a send in progress; sequence numbers are allocated without a lock;
// REMB bookkeeping has its own lock, left before a module is called.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_PACING_PACKET_ROUTER_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_PACING_PACKET_ROUTER_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <vector>

#include "common/rtcore/rtc_base/critical_section.h"
#include "qos_client/zamo/rtcore/modules/pacing/paced_sender.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_rtcp_defines.h"

namespace rtcore {
class Clock;
}

namespace rtcore_qos {

class RtpRtcp;
struct EngineConfig;

// Told of every new receive-side estimate.
class RemoteBitrateObserver {
 public:
  virtual void OnReceiveBitrateChanged(const std::vector<uint32_t>& ssrcs, uint32_t bitrate) = 0;

 protected:
  virtual ~RemoteBitrateObserver() = default;
};

class PacketRouter : public PacedSender::PacketSender,
                     public TransportSequenceNumberAllocator,
                     public RemoteBitrateObserver,
                     public TransportFeedbackSender {
 public:
  static constexpr int64_t kRembSendIntervalMs = 200;
  static constexpr uint32_t kRembDropPercent = 97;  // a drop below this share goes out at once
  static constexpr size_t kFeedbackBufferBytes = 1472;

  // `shared_state` may be null; `clock` null means the system clock. Neither is owned.
  explicit PacketRouter(EngineConfig* shared_state, rtcore::Clock* clock = nullptr);
  ~PacketRouter() override;
  PacketRouter(const PacketRouter&) = delete;
  PacketRouter& operator=(const PacketRouter&) = delete;

  // Modules are not owned; each must be removed before it is destroyed. Null is ignored.
  void AddSendRtpModule(RtpRtcp* module);
  void RemoveSendRtpModule(RtpRtcp* module);
  void AddReceiveRtpModule(RtpRtcp* module);
  void RemoveReceiveRtpModule(RtpRtcp* module);

  // PacedSender::PacketSender. A packet of an SSRC no module sends counts as handled.
  bool TimeToSendPacket(uint32_t ssrc, uint16_t sequence_number, int64_t capture_time_ms,
                        bool retransmission, const PacedPacketInfo& pacing_info) override;
  size_t TimeToSendPadding(size_t bytes, const PacedPacketInfo& pacing_info) override;
  void OnRetransmissionDropped(uint32_t ssrc, uint16_t sequence_number) override;

  // 1, 2, ..., 65535, 0, 1, ...
  uint16_t AllocateSequenceNumber() override;

  void OnReceiveBitrateChanged(const std::vector<uint32_t>& ssrcs, uint32_t bitrate_bps) override;
  // False without a module to send it.
  bool SendRemb(uint32_t bitrate_bps, const std::vector<uint32_t>& ssrcs);

  bool SendTransportFeedback(rtcp::TransportFeedback* packet) override;

 private:
  RtpRtcp* RembModuleLocked() const;
  size_t PaddingToPreferredModuleLocked(size_t bytes, const PacedPacketInfo& pacing_info);

  EngineConfig* const shared_state_;
  rtcore::Clock* const clock_;

  mutable rtc::CriticalSection modules_crit_;
  std::list<RtpRtcp*> send_modules_;
  std::vector<RtpRtcp*> receive_modules_;

  rtc::CriticalSection remb_crit_;
  int64_t last_remb_time_ms_;
  uint32_t last_send_bitrate_bps_ = 0;
  uint32_t bitrate_bps_ = 0;

  std::atomic<uint32_t> transport_seq_{0};
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_PACING_PACKET_ROUTER_H_
