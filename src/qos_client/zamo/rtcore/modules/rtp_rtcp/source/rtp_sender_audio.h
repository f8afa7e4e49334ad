// Turns encoded audio frames into RTP packets for the RTP sender of an audio stream: decides the
// marker bit, writes the audio-level and ranking extensions, repeats the last one-byte
// discontinuous-transmission frame as comfort noise while the encoder is silent, drives
// telephone events (RFC 4733) from a small queue, and offers every packet to the audio RED unit,
// which rewrites it or holds it back for 60 ms packing.
//
// SendAudio runs on the thread that delivers encoded audio; registration, the setters and
// SendTelephoneEvent come from other threads. The send lock guards the payload types, the DTMF
// type and rate, the marker state, the level and ranking values; the DTMF event, DTX and
// first-packet state are SendAudio's alone. No lock is held while the RTP sender or the RED unit
// is called.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RTP_SENDER_AUDIO_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RTP_SENDER_AUDIO_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/rtcore/rtc_base/critical_section.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/audio_red.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/audio_send_event_queue.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_sender_video.h"

namespace rtcore {
class Clock;
}

namespace rtcore_qos {

class RTPSender;
struct EngineConfig;
class RTPFragmentationHeader;

class RTPSenderAudio {
 public:
  // Frame types.
  static constexpr int kEmptyFrame = 0;
  static constexpr int kSpeechFrame = 1;
  static constexpr int kComfortNoiseFrame = 2;
  static constexpr int kPriority = 0;
  static constexpr uint32_t kDefaultDtmfRate = 8000;
  static constexpr int64_t kMinDtmfGapMs = 51;  // between the end of one event and the next
  static constexpr uint32_t kDtmfPacketIntervalMs = 50;  // for empty frames during an event
  static constexpr int kDtmfEndRepeats = 3;
  static constexpr size_t kDtmfPacketCapacity = 16;
  static constexpr uint16_t kDtxRepeats = 3;

  RTPSenderAudio(rtcore::Clock* clock, RTPSender* rtp_sender, EngineConfig* shared_state);
  RTPSenderAudio(const RTPSenderAudio&) = delete;
  RTPSenderAudio& operator=(const RTPSenderAudio&) = delete;

  // "cn" (8, 16, 32 or 48 kHz only) and ordinary payloads fill `record`; "telephone-event" sets
  // the DTMF type and rate and fills nothing. 0 or -1.
  int32_t RegisterAudioPayload(const std::string& name, int8_t payload_type, uint32_t frequency,
                               size_t channels, uint32_t rate,
                               std::unique_ptr<RtpPayloadRecord>* record);

  // False for a non-empty frame without payload or a packet that could not be made or sent.
  bool SendAudio(int frame_type, int8_t payload_type, uint32_t rtp_timestamp,
                 const uint8_t* payload, size_t size, const RTPFragmentationHeader* fragmentation);

  // -1 for a level of 128 or more.
  int32_t SetAudioLevel(uint8_t level_dbov);
  int32_t SetAudioRankingLevel(uint8_t level, float score);
  // -1 without a registered telephone-event payload or with 20 events queued.
  int32_t SendTelephoneEvent(uint8_t key, uint16_t duration_ms, uint8_t level);

  // The requested packets rebuilt as RED resends; nothing when `vyx_mode` is 2.
  AudioRedSender::PacketList RepackResendPackets(AudioRedSender::PacketList& requested);

 private:
  bool MarkerBit(int frame_type, int8_t payload_type);
  bool SendTelephoneEventPacket(bool ended, uint32_t timestamp, uint16_t duration, bool marker);
  bool UseRed() const;
  bool Send(std::unique_ptr<RtpPacketToSend> packet, int frame_type);

  rtcore::Clock* const clock_;
  RTPSender* const rtp_sender_;
  EngineConfig* const shared_state_;

  rtc::CriticalSection send_crit_;
  int8_t dtmf_payload_type_ = -1;        // send_crit_
  uint32_t dtmf_payload_freq_ = kDefaultDtmfRate;  // send_crit_
  int8_t cng_payload_types_[4] = {-1, -1, -1, -1};  // 8, 16, 32, 48 kHz; send_crit_
  int8_t last_payload_type_ = -1;        // send_crit_
  bool inband_vad_active_ = false;       // send_crit_
  uint8_t audio_level_dbov_ = 0;         // send_crit_
  uint8_t ranking_level_ = 0;            // send_crit_
  float ranking_score_ = 0.0f;           // send_crit_

  // SendAudio only.
  bool dtmf_event_is_on_ = false;
  bool dtmf_event_first_packet_sent_ = false;
  uint32_t dtmf_timestamp_ = 0;
  uint32_t dtmf_length_samples_ = 0;
  int64_t dtmf_time_last_sent_ms_ = 0;
  uint32_t dtmf_timestamp_last_sent_ = 0;
  AudioSendEventQueue::Event dtmf_current_event_;
  uint16_t dtx_repeat_count_ = 0;
  uint16_t dtx_saved_length_ = 0;
  uint8_t dtx_saved_byte_ = 0;

  AudioSendEventQueue dtmf_queue_;
  FirstPacketFlag first_packet_sent_;
  AudioRedSender red_sender_;
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RTP_SENDER_AUDIO_H_
