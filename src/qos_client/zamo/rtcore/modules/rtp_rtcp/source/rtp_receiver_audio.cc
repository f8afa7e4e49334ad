/*
 * Sorts each received audio packet into empty, telephone-event, comfort-noise or speech and makes
 * at most one call to the payload sink for it. OnNewPayloadTypeCreated records the telephone-event
 * and comfort-noise payload types at registration, and the packet path compares against them, so
 * such a type must be registered before its packets can be told from speech. Registration and
 * packets may run on different threads, so this state is kept under crit_, which ParseRtpPacket
 * releases before it calls the sink.
 */
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_receiver_audio.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "common/rtcore/rtc_base/trace_event.h"
#include "qos_client/zamo/rtcore/common_types/zamo_log.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/codecs/codec_inst.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_feedback.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_utility.h"

namespace rtcore_qos {
namespace {

// A block is the event number, a byte whose top bit marks the end of the event, and two duration
// bytes that are not read here.
constexpr size_t kTelephoneEventBlockSize = 4;
// Blocks past this limit are ignored, not refused: of a 48-byte payload with 12 blocks the first
// 10 are read.
constexpr size_t kMaxTelephoneEventBlocks = 10;
constexpr uint8_t kTelephoneEventEndBit = 0x80;
// Events from 16 up are not DTMF digits and never go to the decoder.
constexpr uint8_t kFirstNonDtmfEvent = 16;
// Set in a RED block header when another block follows. The last header has it clear and is a
// single byte.
constexpr uint8_t kRedFollowBit = 0x80;

}  // namespace

// Starting with one channel gives the inherited payload record a defined channel count before any
// payload type has been looked up.
RTPReceiverAudio::RTPReceiverAudio(RtpData* data_callback) : RTPReceiverStrategy(data_callback) {
  last_payload_.Audio.channels = 1;
}

void RTPReceiverAudio::SetTelephoneEventForwardToDecoder(bool forward_to_decoder) {
  rtc::ScopedCriticalSection lock(&crit_);
  telephone_event_forward_to_decoder_ = forward_to_decoder;
}

bool RTPReceiverAudio::TelephoneEventForwardToDecoder() const {
  rtc::ScopedCriticalSection lock(&crit_);
  return telephone_event_forward_to_decoder_;
}

bool RTPReceiverAudio::TelephoneEventPayloadType(int8_t payload_type) const {
  rtc::ScopedCriticalSection lock(&crit_);
  return telephone_event_payload_type_ == payload_type;
}

// Takes no lock, so the caller must hold crit_. An empty slot is -1, which a 7-bit RTP payload
// type cannot equal.
bool RTPReceiverAudio::IsCngPayloadType(int8_t payload_type) const {
  return payload_type == cng_nb_payload_type_ || payload_type == cng_wb_payload_type_ ||
         payload_type == cng_swb_payload_type_ || payload_type == cng_fb_payload_type_;
}

// Telephone-event packets are left out, so they do not alter the receiver's CSRC list.
// RtpReceiverImpl asks this while holding its own lock and crit_ is taken inside, so code holding
// crit_ must not call back into the receiver.
bool RTPReceiverAudio::ShouldReportCsrcChanges(uint8_t payload_type) const {
  return !TelephoneEventPayloadType(static_cast<int8_t>(payload_type));
}

// The receiver calls this only when the registry created a new entry. A later registration of the
// same kind overwrites the slot, so the newest payload type counts.
int32_t RTPReceiverAudio::OnNewPayloadTypeCreated(const CodecInst& audio_codec) {
  rtc::ScopedCriticalSection lock(&crit_);
  const int8_t payload_type = static_cast<int8_t>(audio_codec.pltype);
  if (StringCompare(audio_codec.plname, "telephone-event", 15)) {
    telephone_event_payload_type_ = payload_type;
  }
  if (StringCompare(audio_codec.plname, "cn", 2)) {
    // Comfort noise has one slot per sampling rate, so CN at 8000 and CN at 16000 can be
    // registered side by side.
    switch (audio_codec.plfreq) {
      case 8000:
        cng_nb_payload_type_ = payload_type;
        break;
      case 16000:
        cng_wb_payload_type_ = payload_type;
        break;
      case 32000:
        cng_swb_payload_type_ = payload_type;
        break;
      case 48000:
        cng_fb_payload_type_ = payload_type;
        break;
      default:
        return -1;
    }
  }
  return 0;
}

int32_t RTPReceiverAudio::InvokeOnInitializeDecoder(RtpFeedback* callback, int8_t payload_type,
                                                    const char payload_name[Payload::kNameSize],
                                                    const PayloadUnion& specific_payload) const {
  const AudioPayload& audio = specific_payload.Audio;
  if (callback->OnInitializeDecoder(payload_type, payload_name, audio.frequency, audio.channels,
                                    audio.rate) == -1) {
    ZAMO_LOG(kLogError) << "Failed to create decoder for payload type: " << payload_name << "/"
                        << int{payload_type};
    return -1;
  }
  return 0;
}

// Discarding keeps these types from becoming the stream's current codec. With opus on 111 and
// telephone events on 101, the sequence 111, 101, 111 leaves 111 as the last type throughout, and
// the decoder is not initialised again after the event.
void RTPReceiverAudio::CheckPayloadChanged(int8_t payload_type, PayloadUnion*,
                                           bool* should_discard) {
  rtc::ScopedCriticalSection lock(&crit_);
  *should_discard = payload_type == telephone_event_payload_type_ || IsCngPayloadType(payload_type);
}

int32_t RTPReceiverAudio::Energy(uint8_t array_of_energy[RTPHeader::kRtpCsrcSize]) const {
  rtc::ScopedCriticalSection lock(&crit_);
  std::memcpy(array_of_energy, current_remote_energy_, num_energy_);
  return num_energy_;
}

std::set<uint8_t> RTPReceiverAudio::TelephoneEventsForTest() const {
  rtc::ScopedCriticalSection lock(&crit_);
  return telephone_event_reported_;
}

// Keeps the set of events in progress; the caller holds crit_. A block without the end bit adds
// its event, repeats change nothing, and the end bit removes it. For event 5, blocks starting 05
// 0A, 05 0A, 05 8A add it, leave it and remove it; a repeated end block then finds nothing to
// remove and is ignored.
int32_t RTPReceiverAudio::ParseTelephoneEvents(const uint8_t* payload, size_t length) {
  if (length % kTelephoneEventBlockSize != 0) return -1;
  const size_t blocks = std::min(length / kTelephoneEventBlockSize, kMaxTelephoneEventBlocks);
  for (size_t i = 0; i < blocks; ++i) {
    const uint8_t* block = payload + i * kTelephoneEventBlockSize;
    const uint8_t event = block[0];
    const bool end = (block[1] & kTelephoneEventEndBit) != 0;
    if (telephone_event_reported_.count(event)) {
      if (end) telephone_event_reported_.erase(event);
    } else if (!end) {
      telephone_event_reported_.insert(event);
    }
  }
  return 0;
}

// The result is the sink's own return value, 0 for a telephone event kept from the decoder, or -1
// for a malformed one. A negative result makes the receiver refuse the packet.
int32_t RTPReceiverAudio::ParseRtpPacket(RtCoreRTPHeader* rtp_header,
                                         const PayloadUnion& specific_payload, bool is_red,
                                         const uint8_t* payload, size_t payload_length,
                                         int64_t /*timestamp_ms*/, bool /*is_first_packet*/) {
  const std::string seqnum = std::to_string(rtp_header->header.sequenceNumber);
  const std::string timestamp = std::to_string(rtp_header->header.timestamp);
  RTC_TRACE_EVENT2("disabled-by-default-rtcore_rtp", "Audio::ParseRtp", "seqnum", seqnum.c_str(),
                   "timestamp", timestamp.c_str());
  const RTPHeader& header = rtp_header->header;
  {
    rtc::ScopedCriticalSection lock(&crit_);
    rtp_header->audio.numEnergy = header.numCSRCs;
    num_energy_ = header.numCSRCs;
    if (num_energy_ > 0 && num_energy_ <= RTPHeader::kRtpCsrcSize) {
      std::memcpy(current_remote_energy_, rtp_header->audio.arrOfEnergy, num_energy_);
    }
    if (!first_packet_received_) {
      first_packet_received_ = true;
      ZAMO_LOG(kLogInfo) << "Received first audio RTP packet";
    }
  }
  // Done before the empty check and outside crit_, so a packet without payload still reports its
  // extension.
  NotifyMediaExtension(header);

  // A padding length larger than the payload leaves nothing to deliver.
  const size_t data_length =
      payload_length > header.paddingLength ? payload_length - header.paddingLength : 0;
  // An empty packet still reaches the sink, as a null pointer with length 0. Returning here also
  // guarantees at least one byte for the reads of payload[0] further down.
  if (data_length == 0) {
    rtp_header->frameType = kRtpFrameEmpty;
    rtp_header->audio.isCNG = false;
    return data_callback_->OnReceivedPayloadData(nullptr, 0, rtp_header);
  }

  const int8_t payload_type = static_cast<int8_t>(header.payloadType);
  bool telephone_event_packet;
  {
    rtc::ScopedCriticalSection lock(&crit_);
    telephone_event_packet = payload_type == telephone_event_payload_type_;
    if (telephone_event_packet && ParseTelephoneEvents(payload, data_length) < 0) return -1;
    rtp_header->audio.isCNG = IsCngPayloadType(payload_type);
    rtp_header->frameType = rtp_header->audio.isCNG ? kRtpFrameAudioCn : kRtpFrameAudioSpeech;
    // The set is ordered, so begin() is the lowest event in progress: event 5 is below 16 and goes
    // on when forwarding is enabled, while event 32 alone stops here. Returning 0 lets the
    // receiver count the packet as accepted.
    if (telephone_event_packet && (!telephone_event_forward_to_decoder_ ||
                                   (!telephone_event_reported_.empty() &&
                                    *telephone_event_reported_.begin() >= kFirstNonDtmfEvent))) {
      return 0;
    }
  }

  // A payload of 6F AA BB has the follow bit clear, so the sink gets payload type 111 and the two
  // bytes AA BB. With the bit set the payload is delivered whole, block headers included.
  if (is_red && !(payload[0] & kRedFollowBit)) {
    // A single block: its header byte is the inner payload type.
    rtp_header->header.payloadType = payload[0];
    return data_callback_->OnReceivedPayloadData(payload + 1, data_length - 1, rtp_header);
  }
  rtp_header->audio.channel = specific_payload.Audio.channels;
  return data_callback_->OnReceivedPayloadData(payload, data_length, rtp_header);
}

}  // namespace rtcore_qos
