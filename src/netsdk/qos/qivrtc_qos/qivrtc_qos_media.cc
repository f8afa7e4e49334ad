// The bridge's media paths: encoded frames to the engine, received RTP (with the cache of
// SSRCs not yet subscribed) and RTCP, pulls of received media and the periodic Process.
#include "netsdk/qos/qivrtc_qos/qivrtc_qos.h"

namespace qivnet {

void QivrtcQos::AddVideoPacket(avbase::ReferCountedObject<VideoPacket>*, uint32_t) {}
void QivrtcQos::AddAudioPacket(avbase::ReferCountedObject<AudioPacket>*, uint32_t) {}
void QivrtcQos::AddVideoPacket(avbase::ReferCountedObject<VideoPacket>*, int32_t,
                               const std::string&) {}
void QivrtcQos::AddAudioPacket(avbase::ReferCountedObject<AudioPacket>*, int32_t,
                               const std::string&) {}
void QivrtcQos::AddRtp(avbase::ReferCountedObject<RtpPacket>*) {}
void QivrtcQos::AddRtcp(avbase::ReferCountedObject<avbase::Buffer>*) {}
void QivrtcQos::Process() {}
avbase::ReferCountedObject<AudioPacket>* QivrtcQos::PullAudioPacket(uint32_t) { return nullptr; }
avbase::ReferCountedObject<VideoPacket>* QivrtcQos::PullVideoPacket(uint32_t) { return nullptr; }
void QivrtcQos::AddVideoDecodedResult(uint32_t, std::unique_ptr<VideoDecodedResult>) {}
void QivrtcQos::ProcessCachedRtpPackets(const std::string&) {}
void QivrtcQos::RemoveAgeingRtpPackets() {}
size_t QivrtcQos::CachedRtpCount(uint32_t ssrc) const {
  auto it = rtp_cache_.find(ssrc);
  return it == rtp_cache_.end() ? 0 : it->second.size();
}

}  // namespace qivnet
