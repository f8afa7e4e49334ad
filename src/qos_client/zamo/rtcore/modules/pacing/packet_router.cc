/*
 * Links pacing to the RTP modules: it finds the module that owns an SSRC when a packet is due,
 * hands out padding and allocates transport sequence numbers. In the other direction it sends
 * bitrate estimates (REMB) and transport feedback through a module that can carry them.
 * modules_crit_ guards both module lists and stays held during calls into the modules, while the
 * REMB timing has its own remb_crit_. REMB status belongs to the front send module, or to the
 * front receive module when there is no send module, and adding or removing modules moves it
 * accordingly.
 */
#include "qos_client/zamo/rtcore/modules/pacing/packet_router.h"

#include <algorithm>

#include "common/rtc_records/qiv_global_config.h"
#include "common/rtcore/rtc_base/clock.h"
#include "qos_client/zamo/rtcore/common_types/common_types.h"
#include "qos_client/zamo/rtcore/common_types/engine_config.h"
#include "qos_client/zamo/rtcore/common_types/stream_interfaces.h"
#include "qos_client/zamo/rtcore/common_types/zamo_log.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_rtcp.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/transport_feedback.h"

namespace rtcore_qos {
namespace {

// Hands each built datagram to the engine's RTCP transport.
class TempSender : public rtcp::RtcpPacket::PacketReadyCallback {
 public:
  explicit TempSender(Transport* transport) : transport_(transport) {}
  void OnPacketReady(uint8_t* data, size_t length) override {
    // A failure sticks: a later datagram that goes out does not clear it.
    if (!transport_->SendRtcp(data, length)) failed_ = true;
  }
  bool failed() const { return failed_; }

 private:
  Transport* const transport_;
  bool failed_ = false;
};

}  // namespace

// last_remb_time_ms_ is initialized from clock_, so clock_ must be declared before it in the
// class.
PacketRouter::PacketRouter(EngineConfig* shared_state, rtcore::Clock* clock)
    : shared_state_(shared_state),
      clock_(clock != nullptr ? clock : rtcore::Clock::SystemClock()),
      last_remb_time_ms_(clock_->NowMillis()) {}

PacketRouter::~PacketRouter() = default;

// The caller holds modules_crit_. The choice made here must match the one the add and remove
// methods make when they move REMB status.
RtpRtcp* PacketRouter::RembModuleLocked() const {
  if (!send_modules_.empty()) return send_modules_.front();
  if (!receive_modules_.empty()) return receive_modules_.front();
  return nullptr;
}

void PacketRouter::AddSendRtpModule(RtpRtcp* module) {
  if (module == nullptr) return;
  rtc::ScopedCriticalSection lock(&modules_crit_);
  // The first send module takes REMB status over from the receive side.
  if (send_modules_.empty() && !receive_modules_.empty()) {
    receive_modules_.front()->SetREMBStatus(false);
  }
  // Modules that can resend redundant payloads over RTX go to the front, which gives them REMB
  // status and also the first turn in the padding loop of TimeToSendPadding.
  if ((module->RtxSendStatus() & RTPSender::kRtxModeRedundantPayloads) != 0) {
    if (!send_modules_.empty()) send_modules_.front()->SetREMBStatus(false);
    send_modules_.push_front(module);
    module->SetREMBStatus(true);
  } else {
    send_modules_.push_back(module);
    if (send_modules_.size() == 1) module->SetREMBStatus(true);
  }
}

void PacketRouter::RemoveSendRtpModule(RtpRtcp* module) {
  if (module == nullptr) return;
  rtc::ScopedCriticalSection lock(&modules_crit_);
  send_modules_.remove(module);
  module->SetREMBStatus(false);
  // Runs after the removal, so it finds the new front. If another module was removed, the current
  // holder is simply set again.
  if (RtpRtcp* remb = RembModuleLocked()) remb->SetREMBStatus(true);
}

void PacketRouter::AddReceiveRtpModule(RtpRtcp* module) {
  if (module == nullptr) return;
  rtc::ScopedCriticalSection lock(&modules_crit_);
  if (send_modules_.empty() && receive_modules_.empty()) module->SetREMBStatus(true);
  receive_modules_.push_back(module);
}

void PacketRouter::RemoveReceiveRtpModule(RtpRtcp* module) {
  rtc::ScopedCriticalSection lock(&modules_crit_);
  auto it = std::find(receive_modules_.begin(), receive_modules_.end(), module);
  if (it == receive_modules_.end()) return;
  receive_modules_.erase(it);
  // While a send module exists no receive module holds REMB status, so there is nothing to hand
  // over.
  if (send_modules_.empty()) {
    module->SetREMBStatus(false);
    if (!receive_modules_.empty()) receive_modules_.front()->SetREMBStatus(true);
  }
}

bool PacketRouter::TimeToSendPacket(uint32_t ssrc, uint16_t sequence_number,
                                    int64_t capture_time_ms, bool retransmission,
                                    const PacedPacketInfo& pacing_info) {
  rtc::ScopedCriticalSection lock(&modules_crit_);
  for (RtpRtcp* module : send_modules_) {
    if (!module->SendingMedia()) continue;
    if (module->SSRC() == ssrc || module->FlexfecSsrc() == ssrc) {
      return module->TimeToSendPacket(ssrc, sequence_number, capture_time_ms, retransmission,
                                      pacing_info);
    }
  }
  // No active module owns the SSRC, for example because its stream was removed; this is not
  // reported as a failed send.
  return true;
}

void PacketRouter::OnRetransmissionDropped(uint32_t ssrc, uint16_t sequence_number) {
  rtc::ScopedCriticalSection lock(&modules_crit_);
  for (RtpRtcp* module : send_modules_) {
    // Matches the media SSRC only, not FlexFEC, and does not require the module to be sending. An
    // unknown SSRC is ignored.
    if (module->SSRC() == ssrc) {
      module->OnRetransmissionDropped(sequence_number);
      return;
    }
  }
}

size_t PacketRouter::TimeToSendPadding(size_t bytes, const PacedPacketInfo& pacing_info) {
  rtc::ScopedCriticalSection lock(&modules_crit_);
  size_t sent = 0;
  // The preferred-module path reads shared_state_ without a check of its own, so a null one must
  // take the loop instead.
  if (shared_state_ != nullptr &&
      IsExtendedFecMode(shared_state_->fec_mode.load(std::memory_order_relaxed))) {
    sent = PaddingToPreferredModuleLocked(bytes, pacing_info);
  } else {
    for (RtpRtcp* module : send_modules_) {
      // Each module is asked for what the earlier ones left: of 500 bytes, if the first sends 300,
      // the second is asked for 200. Stopping here also keeps the unsigned bytes - sent from
      // wrapping when a module sends more than asked.
      if (sent >= bytes) break;
      if (module->SendingMedia() && module->HasBweExtensions()) {
        sent += module->TimeToSendPadding(bytes - sent, pacing_info);
      }
    }
  }
  ZAMO_LOG(kLogVerbose) << "padding diff: " << static_cast<int64_t>(bytes) -
                                                   static_cast<int64_t>(sent)
                        << ", want: " << bytes << ", actual: " << sent;
  return sent;
}

size_t PacketRouter::PaddingToPreferredModuleLocked(size_t bytes,
                                                    const PacedPacketInfo& pacing_info) {
  uint32_t primary = shared_state_->padding_prefer_ssrc_v.load(std::memory_order_relaxed);
  uint32_t secondary = shared_state_->padding_prefer_ssrc.load(std::memory_order_relaxed);
  // Mode 0 makes padding_prefer_ssrc the first choice; otherwise padding_prefer_ssrc_v ranks
  // first.
  if (QivGlobalConfig::qos_config.enable_padding_opt_mode.load(std::memory_order_relaxed) == 0) {
    std::swap(primary, secondary);
  }
  RtpRtcp* first = nullptr;
  RtpRtcp* secondary_match = nullptr;
  RtpRtcp* chosen = nullptr;
  for (RtpRtcp* module : send_modules_) {
    if (!module->SendingMedia() || !module->GetRtpState().media_has_been_sent ||
        !module->HasBweExtensions()) {
      continue;
    }
    const uint32_t ssrc = module->SSRC();
    // An SSRC of 0 means no preference. A primary match ends the search because nothing ranks
    // above it, whereas a secondary match must keep looking for a primary further on.
    if (primary != 0 && ssrc == primary) {
      chosen = module;
      break;
    }
    if (secondary != 0 && ssrc == secondary) secondary_match = module;
    if (first == nullptr) first = module;
  }
  // Falls back to the secondary, then to the first eligible module in list order. With none
  // eligible, no padding is sent.
  if (chosen == nullptr) chosen = secondary_match != nullptr ? secondary_match : first;
  return chosen != nullptr ? chosen->TimeToSendPadding(bytes, pacing_info) : 0;
}

uint16_t PacketRouter::AllocateSequenceNumber() {
  // Lock-free: when another thread gets in first, the failed exchange reloads current and the next
  // number is worked out again, so no two callers take the same step. The mask wraps 65535 to 0.
  uint32_t current = transport_seq_.load(std::memory_order_relaxed);
  uint32_t next;
  do {
    next = (current + 1) & 0xffff;
  } while (!transport_seq_.compare_exchange_weak(current, next, std::memory_order_relaxed));
  return static_cast<uint16_t>(next);
}

void PacketRouter::OnReceiveBitrateChanged(const std::vector<uint32_t>& ssrcs,
                                           uint32_t bitrate_bps) {
  const int64_t now_ms = clock_->NowMillis();
  {
    rtc::ScopedCriticalSection lock(&remb_crit_);
    // A clear drop of the estimate goes out at once; other changes wait for the interval.
    if (last_send_bitrate_bps_ > 0 &&
        bitrate_bps + last_send_bitrate_bps_ - bitrate_bps_ <
            last_send_bitrate_bps_ * kRembDropPercent / 100) {
      // The test adds the step from the previous estimate to the rate last sent. With 1000000 last
      // sent, a previous estimate of 1100000 and a new one of 900000, 800000 is compared with
      // kRembDropPercent percent of 1000000. Moving the time back one full interval lets the check
      // below pass.
      last_remb_time_ms_ = now_ms - kRembSendIntervalMs;
    }
    // Stored even when nothing is sent, so that the next step is measured from the latest
    // estimate.
    bitrate_bps_ = bitrate_bps;
    if (now_ms - last_remb_time_ms_ < kRembSendIntervalMs) return;
    last_remb_time_ms_ = now_ms;
    last_send_bitrate_bps_ = bitrate_bps;
  }
  // remb_crit_ has been released by now, so it is never held while SendRemb takes modules_crit_.
  SendRemb(bitrate_bps, ssrcs);
}

bool PacketRouter::SendRemb(uint32_t bitrate_bps, const std::vector<uint32_t>& ssrcs) {
  rtc::ScopedCriticalSection lock(&modules_crit_);
  RtpRtcp* module = RembModuleLocked();
  if (module == nullptr) return false;
  module->SetREMBData(bitrate_bps, ssrcs);
  return true;
}

bool PacketRouter::SendTransportFeedback(rtcp::TransportFeedback* packet) {
  rtc::ScopedCriticalSection lock(&modules_crit_);
  for (RtpRtcp* module : send_modules_) {
    // The caller's packet is changed on each attempt, since the sender SSRC has to be that of the
    // module trying to send it. On reaching the transport below, it keeps the SSRC of the last
    // module tried.
    packet->SetSenderSsrc(module->SSRC());
    if (module->SendFeedbackPacket(*packet)) return true;
  }
  for (RtpRtcp* module : receive_modules_) {
    packet->SetSenderSsrc(module->SSRC());
    if (module->SendFeedbackPacket(*packet)) return true;
  }
  // No module could: straight through the engine's RTCP transport, when there is one.
  Transport* transport = shared_state_ != nullptr ? shared_state_->rtcp_transport : nullptr;
  if (transport == nullptr) return false;
  uint8_t buffer[kFeedbackBufferBytes];
  TempSender sender(transport);
  const bool built = packet->BuildExternalBuffer(buffer, sizeof(buffer), &sender);
  // Building can succeed while the transport refuses the data, so both results count.
  return built && !sender.failed();
}

}  // namespace rtcore_qos
