/*
 * Keeps a multimap from SSRC to sinks and passes each packet to the sinks found under its SSRC.
 * Adding, removing and delivering take the same lock, and the map only borrows the sinks.
 */
#include "qos_client/zamo/rtcore/call/rtp_stream_receiver_controller.h"

#include <cmath>

#include "qos_client/zamo/rtcore/common_types/zamo_log.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_packet_received.h"

namespace rtcore_qos {
namespace {
// The upper 32 bits are whole seconds, the lower 32 a fraction of 2^32, and 2^32 / 1000 is
// 4294967.296. So 2 s with fraction 0x80000000 gives 2000 + 500 = 2500 ms.
int64_t NtpToMs(uint64_t ntp) {
  return static_cast<int64_t>(ntp >> 32) * 1000 +
         std::llround(static_cast<double>(ntp & 0xFFFFFFFF) / 4294967.296);
}
}  // namespace

void RtpStreamReceiverController::AddSink(uint32_t ssrc, RtpPacketSinkInterface* sink) {
  rtc::ScopedCriticalSection lock(&lock_);
  auto range = sinks_.equal_range(ssrc);
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second == sink) return;
  }
  sinks_.emplace(ssrc, sink);
}

// The map is keyed by SSRC, so finding a sink means walking all of it. Once this returns, no other
// thread is still delivering to the sink through this object.
bool RtpStreamReceiverController::RemoveSink(const RtpPacketSinkInterface* sink) {
  rtc::ScopedCriticalSection lock(&lock_);
  bool removed = false;
  for (auto it = sinks_.begin(); it != sinks_.end();) {
    if (it->second == sink) {
      it = sinks_.erase(it);
      removed = true;
    } else {
      ++it;
    }
  }
  return removed;
}

bool RtpStreamReceiverController::OnRtpPacket(const RtpPacketReceived& packet) {
  rtc::ScopedCriticalSection lock(&lock_);
  ZAMO_LOG(kLogVerbose) << "zamo rtp.demuxer" << ", ssrc=" << packet.Ssrc()
                        << ", seq_num=" << packet.SequenceNumber()
                        << ", payload_t=" << static_cast<char>(packet.PayloadType())
                        << ", mb=" << packet.Marker()
                        << ", capture_nt=" << NtpToMs(packet.capture_ntp_time().value());
  auto range = sinks_.equal_range(packet.Ssrc());
  for (auto it = range.first; it != range.second; ++it) it->second->OnRtpPacket(packet);
  return range.first != range.second;
}

}  // namespace rtcore_qos
