/*
 * Turns encoded audio frames and queued telephone events into RTP packets and passes them to the
 * owning RTPSender for numbering and sending. SendAudio drives everything: an active event takes
 * the place of the audio, otherwise the frame passes the silence handling, gets its marker and
 * extensions, is numbered and goes through the RED unit before Send. SendTelephoneEvent only
 * queues; events progress on later SendAudio calls, so they need a steady flow of frames, empty
 * ones included. The send lock guards payload types and levels and is released before calls into
 * RTPSender or the RED unit.
 */
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_sender_audio.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "common/rtc_records/qiv_global_config.h"
#include "common/rtcore/rtc_base/clock.h"
#include "common/rtcore/rtc_base/trace_event.h"
#include "qos_client/zamo/rtcore/common_types/engine_config.h"
#include "qos_client/zamo/rtcore/common_types/zamo_log.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_header_extensions.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_packet_to_send.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_sender.h"

namespace rtcore_qos {
namespace {

constexpr char kAudioTraceCategory[] = "rtcore";
// The position of a rate here is also its slot in cng_payload_types_, so both must keep the same
// order and length.
constexpr uint32_t kCngFrequencies[] = {8000, 16000, 32000, 48000};
constexpr uint8_t kMaxLevel = 127;
constexpr float kRankingScoreLow = 2.0f;
constexpr float kRankingScoreHigh = 18.0f;
constexpr uint32_t kMaxDtmfDuration = 0xffff;
constexpr uint8_t kDtmfEndBit = 0x80;

}  // namespace

// A null shared_state is accepted: the code here tests it before each use and then treats RED as
// on and silence repetition as off.
RTPSenderAudio::RTPSenderAudio(rtcore::Clock* clock, RTPSender* rtp_sender,
                               EngineConfig* shared_state)
    : clock_(clock), rtp_sender_(rtp_sender), shared_state_(shared_state), red_sender_(shared_state) {}

// Comfort noise is remembered per clock rate and also gets a record, while telephone-event returns
// 0 and leaves *record untouched. Names are compared by prefix, ignoring case.
int32_t RTPSenderAudio::RegisterAudioPayload(const std::string& name, int8_t payload_type,
                                             uint32_t frequency, size_t channels, uint32_t rate,
                                             std::unique_ptr<RtpPayloadRecord>* record) {
  if (strncasecmp(name.c_str(), "cn", 2) == 0) {
    rtc::ScopedCriticalSection lock(&send_crit_);
    const uint32_t* found = std::find(std::begin(kCngFrequencies), std::end(kCngFrequencies),
                                      frequency);
    // Comfort noise at a rate outside the table, such as 44100, is refused before anything is
    // stored.
    if (found == std::end(kCngFrequencies)) return -1;
    cng_payload_types_[found - std::begin(kCngFrequencies)] = payload_type;
  } else if (strncasecmp(name.c_str(), "telephone-event", 15) == 0) {
    rtc::ScopedCriticalSection lock(&send_crit_);
    dtmf_payload_type_ = payload_type;
    dtmf_payload_freq_ = frequency;
    return 0;
  }
  auto payload = std::make_unique<RtpPayloadRecord>();
  std::strncpy(payload->name, name.c_str(), sizeof(payload->name) - 1);
  payload->audio = true;
  payload->frequency = static_cast<int>(frequency);
  payload->channels = channels;
  payload->rate = rate;
  *record = std::move(payload);
  return 0;
}

// Decides whether a frame starts a talk spurt. It updates the comfort-noise state as it goes, so
// call it once per frame and before last_payload_type_ changes. With one payload type, the frames
// speech, noise, noise, speech give 1, 0, 0, 1.
bool RTPSenderAudio::MarkerBit(int frame_type, int8_t payload_type) {
  rtc::ScopedCriticalSection lock(&send_crit_);
  bool marker;
  if (payload_type != last_payload_type_) {
    // Switching to comfort noise is no start of speech.
    if (payload_type != -1 && std::find(std::begin(cng_payload_types_),
                                        std::end(cng_payload_types_),
                                        payload_type) != std::end(cng_payload_types_)) {
      return false;
    }
    if (last_payload_type_ == -1) {
      if (frame_type == kComfortNoiseFrame) {
        inband_vad_active_ = true;
        return false;
      }
      return true;
    }
    marker = true;
  } else {
    marker = false;
  }
  if (frame_type == kComfortNoiseFrame) {
    inband_vad_active_ = true;
  } else if (inband_vad_active_) {
    inband_vad_active_ = false;
    marker = true;
  }
  return marker;
}

// The event and silence-repeat state is used outside the lock, so calls must not overlap.
bool RTPSenderAudio::SendAudio(int frame_type, int8_t payload_type, uint32_t rtp_timestamp,
                               const uint8_t* payload, size_t size,
                               const RTPFragmentationHeader* /*fragmentation*/) {
  uint8_t audio_level;
  uint8_t ranking_level;
  float ranking_score;
  uint32_t dtmf_rate;
  {
    rtc::ScopedCriticalSection lock(&send_crit_);
    audio_level = audio_level_dbov_;
    ranking_level = ranking_level_;
    ranking_score = ranking_score_;
    dtmf_rate = dtmf_payload_freq_;
  }

  const int64_t now_ms = clock_->NowMillis();
  // A new event waits until kMinDtmfGapMs has passed since the last one ended, and takes this
  // frame's timestamp as its start.
  if (!dtmf_event_is_on_ && dtmf_queue_.HasPending() &&
      now_ms - dtmf_time_last_sent_ms_ >= kMinDtmfGapMs) {
    dtmf_timestamp_ = rtp_timestamp;
    if (dtmf_queue_.Pop(&dtmf_current_event_)) {
      // Duration in timestamp units: 100 ms at 8000 Hz gives 8 * 100 = 800.
      dtmf_length_samples_ = (dtmf_rate / 1000) * dtmf_current_event_.duration_ms;
      dtmf_event_is_on_ = true;
      dtmf_event_first_packet_sent_ = false;
    }
  }

  // While an event is on, the calls drive it and the audio is not sent.
  if (dtmf_event_is_on_) {
    // Empty frames may come faster than event packets are wanted; those inside the packet interval
    // are swallowed as success. The unsigned difference stays right when the timestamp wraps.
    if (frame_type == kEmptyFrame &&
        rtp_timestamp - dtmf_timestamp_last_sent_ < dtmf_rate * kDtmfPacketIntervalMs / 1000) {
      return true;
    }
    dtmf_timestamp_last_sent_ = rtp_timestamp;
    const uint32_t elapsed = rtp_timestamp - dtmf_timestamp_;
    bool ended;
    // With a length of 800 and frames 160 apart, elapsed 0 sends nothing, 160 to 640 send updates,
    // and 800 ends the event.
    if (dtmf_length_samples_ > elapsed) {
      if (elapsed == 0) return true;  // no packet of duration 0
      ended = false;
    } else {
      ended = true;
      dtmf_event_is_on_ = false;
      dtmf_time_last_sent_ms_ = now_ms;
    }
    if (elapsed > kMaxDtmfDuration) {
      // The duration field is 16 bits: close this segment and go on with a new timestamp.
      SendTelephoneEventPacket(ended, dtmf_timestamp_, kMaxDtmfDuration, false);
      dtmf_timestamp_ = rtp_timestamp;
      // A 2000 ms event at 48 kHz is 96000 units long. At elapsed 66240 the first packet reports
      // 65535, 30465 units remain and the second packet reports 705.
      dtmf_length_samples_ -= kMaxDtmfDuration;
      return SendTelephoneEventPacket(ended, rtp_timestamp,
                                      static_cast<uint16_t>(elapsed - kMaxDtmfDuration), false);
    }
    if (!SendTelephoneEventPacket(ended, dtmf_timestamp_, static_cast<uint16_t>(elapsed),
                                  !dtmf_event_first_packet_sent_)) {
      return false;
    }
    // Set only after a successful send, so if the first packet fails the next one still carries
    // the marker.
    dtmf_event_first_packet_sent_ = true;
    return true;
  }

  // Discontinuous transmission: a one-byte frame is repeated as comfort noise while the encoder
  // sends nothing, at most three times.
  if (shared_state_ != nullptr && shared_state_->audio_dtx.load(std::memory_order_relaxed) != 0 &&
      QivGlobalConfig::qos_config.enable_dtx_and_vad.load(std::memory_order_relaxed)) {
    if (size == 0) {
      const uint16_t before = dtx_repeat_count_++;
      if (before >= kDtxRepeats) return frame_type == kEmptyFrame;
      payload = &dtx_saved_byte_;
      size = dtx_saved_length_;
      frame_type = kComfortNoiseFrame;
    } else if (size == 1 && payload != nullptr) {
      dtx_saved_byte_ = payload[0];
      dtx_saved_length_ = 1;
      dtx_repeat_count_ = 0;
    } else {
      // A longer frame clears the saved byte, so old noise is not replayed after speech.
      dtx_saved_length_ = 0;
      dtx_repeat_count_ = 0;
    }
  }
  if (size == 0 || payload == nullptr) return frame_type == kEmptyFrame;

  std::unique_ptr<RtpPacketToSend> packet = rtp_sender_->AllocatePacket();
  packet->SetMarker(MarkerBit(frame_type, payload_type));
  packet->SetPayloadType(static_cast<uint8_t>(payload_type));
  packet->SetTimestamp(rtp_timestamp);
  packet->set_capture_time_ms(now_ms);
  // Written only where the stream registered the extensions; the setters keep both levels
  // within 7 bits.
  packet->SetExtension<AudioLevel>(frame_type == kSpeechFrame, audio_level);
  packet->SetExtension<AudioRankingLevel>(
      ranking_score >= kRankingScoreLow && ranking_score <= kRankingScoreHigh, ranking_level);
  uint8_t* out = packet->AllocatePayload(size);
  if (out == nullptr) return false;
  std::memcpy(out, payload, size);
  // Numbered only once the payload is in place, so a failed allocation uses up no sequence number.
  if (!rtp_sender_->AssignSequenceNumber(packet.get())) return false;

  // Held back by the RED unit for 60 ms packing: nothing to send now.
  if (UseRed() && !red_sender_.SendAudioRed(packet.get())) return true;

  {
    rtc::ScopedCriticalSection lock(&send_crit_);
    // Not reached while RED holds a packet back, so the next frame is still compared with the
    // previous payload type.
    last_payload_type_ = payload_type;
  }
  rtcore::tracing::TraceInstant(kAudioTraceCategory, "Audio", "timestamp", packet->Timestamp(),
                                "seqnum", packet->SequenceNumber());
  return Send(std::move(packet), frame_type);
}

bool RTPSenderAudio::Send(std::unique_ptr<RtpPacketToSend> packet, int frame_type) {
  const bool sent =
      rtp_sender_->SendToNetwork(std::move(packet), kAllowRetransmission, kPriority, frame_type,
                                 false);
  if (first_packet_sent_.TestAndSet()) ZAMO_LOG(kLogInfo) << "First audio RTP packet sent to pacer";
  return sent;
}

// RED is off in vyx_mode 2, and also when h5_compatible_flag is set while qos_optimize_h5 is 0.
bool RTPSenderAudio::UseRed() const {
  if (shared_state_ == nullptr) return true;
  if (shared_state_->vyx_mode.load(std::memory_order_relaxed) == 2) return false;
  return !(shared_state_->h5_compatible_flag.load(std::memory_order_relaxed) != 0 &&
           QivGlobalConfig::qos_config.qos_optimize_h5.load(std::memory_order_relaxed) == 0);
}

// Bypasses MarkerBit and RED. An ending packet is sent kDtmfEndRepeats times with the same
// timestamp and duration but a new sequence number each time, stopping at the first failure.
bool RTPSenderAudio::SendTelephoneEventPacket(bool ended, uint32_t timestamp, uint16_t duration,
                                              bool marker) {
  const int sends = ended ? kDtmfEndRepeats : 1;
  bool result = true;
  for (int i = 0; i < sends && result; ++i) {
    auto packet = std::make_unique<RtpPacketToSend>(nullptr, kDtmfPacketCapacity,
                                                    rtp_sender_->FecMode());
    packet->SetPayloadType(dtmf_current_event_.payload_type);
    packet->SetMarker(marker);
    packet->SetSsrc(rtp_sender_->SSRC());
    packet->SetTimestamp(timestamp);
    packet->set_capture_time_ms(clock_->NowMillis());
    if (!rtp_sender_->AssignSequenceNumber(packet.get())) return false;
    uint8_t* payload = packet->AllocatePayload(4);
    if (payload == nullptr) return false;
    payload[0] = dtmf_current_event_.key;
    // The level shares this byte with the end bit and must stay below 0x80: level 10 in an ending
    // packet gives 0x8a.
    payload[1] = static_cast<uint8_t>((ended ? kDtmfEndBit : 0) | dtmf_current_event_.level);
    // High byte first: a duration of 800 is sent as 0x03, 0x20.
    payload[2] = static_cast<uint8_t>(duration >> 8);
    payload[3] = static_cast<uint8_t>(duration & 0xff);
    rtcore::tracing::TraceInstant(kRtcpTraceCategory, "Audio::SendTelephoneEvent", "timestamp",
                                  timestamp, "seqnum", packet->SequenceNumber());
    result = Send(std::move(packet), kSpeechFrame);
  }
  return result;
}

int32_t RTPSenderAudio::SetAudioLevel(uint8_t level_dbov) {
  if (level_dbov > kMaxLevel) return -1;
  rtc::ScopedCriticalSection lock(&send_crit_);
  audio_level_dbov_ = level_dbov;
  return 0;
}

// Level and score change under one lock, so SendAudio reads a matching pair. A level above 127
// changes neither.
int32_t RTPSenderAudio::SetAudioRankingLevel(uint8_t level, float score) {
  if (level > kMaxLevel) return -1;
  rtc::ScopedCriticalSection lock(&send_crit_);
  ranking_level_ = level;
  ranking_score_ = score;
  return 0;
}

int32_t RTPSenderAudio::SendTelephoneEvent(uint8_t key, uint16_t duration_ms, uint8_t level) {
  AudioSendEventQueue::Event event;
  {
    rtc::ScopedCriticalSection lock(&send_crit_);
    if (dtmf_payload_type_ < 0) return -1;
    // The payload type is fixed when the event is queued, whereas the clock rate is read when
    // SendAudio starts it.
    event.payload_type = static_cast<uint8_t>(dtmf_payload_type_);
  }
  event.duration_ms = duration_ms;
  event.key = key;
  event.level = level;
  return dtmf_queue_.Push(event) ? 0 : -1;
}

// Only vyx_mode 2 yields an empty list; the h5 condition of UseRed is not applied here.
AudioRedSender::PacketList RTPSenderAudio::RepackResendPackets(
    AudioRedSender::PacketList& requested) {
  if (shared_state_ != nullptr && shared_state_->vyx_mode.load(std::memory_order_relaxed) == 2) {
    return {};
  }
  return red_sender_.RepackResendPackets(requested);
}

}  // namespace rtcore_qos
