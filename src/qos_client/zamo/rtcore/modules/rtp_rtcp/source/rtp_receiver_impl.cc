/*
 * Takes a stream's packets one at a time: it notices a changed SSRC, resolves the payload type,
 * compares the CSRCs, and then hands the payload to the audio or video strategy. The order
 * matters, since a new SSRC resets the timing state that the later first-packet test reads, and a
 * refused payload type must not alter the CSRC list. The last received payload type is kept in the
 * registry, not here. The receiver's lock guards the stream state and is released before the
 * feedback sink or the strategy's packet parsing is called.
 */
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_receiver_impl.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "common/rtcore/rtc_base/clock.h"
#include "qos_client/zamo/rtcore/common_types/zamo_log.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/codecs/codec_inst.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_feedback.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_receiver_audio.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_receiver_video.h"

namespace rtcore_qos {
namespace {

// A RED block header has the follow bit on top and the payload type below it: 0xEF gives 111.
constexpr uint8_t kRedPayloadTypeMask = 0x7F;

bool Contains(const uint32_t* list, size_t count, uint32_t value) {
  return std::find(list, list + count, value) != list + count;
}

}  // namespace

// The caller owns the returned receiver, and the receiver owns its strategy. Clock, sink, feedback
// and registry are kept as plain pointers and must outlive it.
RtpReceiver* RtpReceiver::CreateVideoReceiver(rtcore::Clock* clock, RtpData* payload_sink,
                                              RtpFeedback* feedback, RTPPayloadRegistry* registry) {
  return new RtpReceiverImpl(clock, feedback, registry,
                             std::make_unique<RTPReceiverVideo>(payload_sink));
}

RtpReceiver* RtpReceiver::CreateAudioReceiver(rtcore::Clock* clock, RtpData* payload_sink,
                                              RtpFeedback* feedback, RTPPayloadRegistry* registry) {
  return new RtpReceiverImpl(clock, feedback, registry,
                             std::make_unique<RTPReceiverAudio>(payload_sink));
}

// Replacing a null callback with the do-nothing object here lets the other methods call the
// feedback sink without a check.
RtpReceiverImpl::RtpReceiverImpl(rtcore::Clock* clock, RtpFeedback* incoming_messages_callback,
                                 RTPPayloadRegistry* rtp_payload_registry,
                                 std::unique_ptr<RTPReceiverStrategy> rtp_media_receiver)
    : clock_(clock),
      rtp_payload_registry_(rtp_payload_registry),
      rtp_media_receiver_(std::move(rtp_media_receiver)),
      cb_rtp_feedback_(incoming_messages_callback ? incoming_messages_callback
                                                  : NullObjectRtpFeedback()) {}

// CSRCs still listed are reported as gone, so the feedback sink must be alive when the receiver is
// destroyed.
RtpReceiverImpl::~RtpReceiverImpl() {
  for (uint8_t i = 0; i < num_csrcs_; ++i) {
    cb_rtp_feedback_->OnIncomingCSRCChanged(current_remote_csrc_[i], false);
  }
}

TelephoneEventHandler* RtpReceiverImpl::GetTelephoneEventHandler() {
  return rtp_media_receiver_->GetTelephoneEventHandler();
}

// The strategy is told only about a new entry; repeating a known registration leaves its
// telephone-event and comfort-noise slots alone. The flag starts false so that the strategy is not
// called unless the registry sets it.
int32_t RtpReceiverImpl::RegisterReceivePayload(const CodecInst& audio_codec) {
  rtc::ScopedCriticalSection lock(&critical_section_rtp_receiver_);
  bool created_new_payload = false;
  int32_t result = rtp_payload_registry_->RegisterReceivePayload(audio_codec, &created_new_payload);
  if (created_new_payload && rtp_media_receiver_->OnNewPayloadTypeCreated(audio_codec) != 0) {
    ZAMO_LOG(kLogError) << "Failed to register payload: " << audio_codec.plname << "/"
                        << audio_codec.pltype;
    return -1;
  }
  return result;
}

// There is no strategy step for video, and the registry does its own locking.
int32_t RtpReceiverImpl::RegisterReceivePayload(const VideoCodec& video_codec) {
  return rtp_payload_registry_->RegisterReceivePayload(video_codec);
}

int32_t RtpReceiverImpl::DeRegisterReceivePayload(int8_t payload_type) {
  return rtp_payload_registry_->DeRegisterReceivePayload(payload_type);
}

bool RtpReceiverImpl::IncomingRtpPacket(const RTPHeader& header, const uint8_t* payload,
                                        size_t payload_length, PayloadUnion payload_specific,
                                        bool in_order) {
  CheckSSRCChanged(header);

  // An empty packet has no byte to read, so 0 stands in for the RED block header.
  const uint8_t first_payload_byte = payload_length > 0 ? payload[0] : 0;
  bool is_red = false;
  if (CheckPayloadChanged(header, first_payload_byte, &is_red, &payload_specific) == -1) {
    if (payload_length == 0) return true;  // an empty packet needs no payload type
    ZAMO_LOG(kLogWarning) << "Receiving invalid payload type.";
    return false;
  }

  RtCoreRTPHeader rtp_header;
  rtp_header.header = header;
  // Comes after the payload type check so that a refused packet cannot change the CSRC list.
  CheckCSRC(rtp_header);

  const size_t payload_data_length =
      payload_length > header.paddingLength ? payload_length - header.paddingLength : 0;

  bool is_first_packet_in_frame;
  {
    rtc::ScopedCriticalSection lock(&critical_section_rtp_receiver_);
    // A packet starts a frame when no frame was received since the last SSRC change, or when it
    // directly follows the last packet and has a new timestamp. After a gap it is not taken as a
    // start, because the real first packet may be lost. The cast makes 65535 + 1 wrap to 0;
    // without it the sum would be 65536 and match no sequence number.
    is_first_packet_in_frame =
        last_received_frame_time_ms_ < 0 ||
        (static_cast<uint16_t>(last_received_sequence_number_ + 1) == header.sequenceNumber &&
         last_received_timestamp_ != header.timestamp);
  }

  // The length passed on still includes the padding, which the audio strategy takes off itself.
  const int32_t result = rtp_media_receiver_->ParseRtpPacket(
      &rtp_header, payload_specific, is_red, payload, payload_length, clock_->NowMillis(),
      is_first_packet_in_frame);
  // Leaving here keeps timestamp and sequence number as they were, so a packet that fails to parse
  // does not count as the predecessor of the next one.
  if (result < 0) {
    ZAMO_LOG(kLogWarning) << "Parse packet error payload type=" << int{header.payloadType}
                          << ", ssrc=" << header.ssrc;
    return false;
  }

  rtc::ScopedCriticalSection lock(&critical_section_rtp_receiver_);
  last_receive_time_ = clock_->NowMillis();
  last_received_payload_length_ = payload_data_length;
  // A late packet must not move the timestamp or sequence number back. The frame time changes only
  // with the timestamp, so it is the arrival time of the first in-order packet of a frame, not of
  // its last.
  if (in_order) {
    if (last_received_timestamp_ != header.timestamp) {
      last_received_timestamp_ = header.timestamp;
      last_received_frame_time_ms_ = clock_->NowMillis();
    }
    last_received_sequence_number_ = header.sequenceNumber;
  }
  return true;
}

// Resets the timing state for a new SSRC and reports the change once the lock is released, so a
// callback runs without the receiver's lock held.
void RtpReceiverImpl::CheckSSRCChanged(const RTPHeader& header) {
  bool new_ssrc = false;
  bool re_initialize_decoder = false;
  char payload_name[Payload::kNameSize] = {};
  size_t channels = 1;
  uint32_t rate = 0;
  {
    rtc::ScopedCriticalSection lock(&critical_section_rtp_receiver_);
    const int8_t last_received_payload_type = rtp_payload_registry_->last_received_payload_type();
    // A stream whose SSRC really is 0 equals a stored 0, so while no payload type has been
    // received yet it still counts as new.
    if (ssrc_ == header.ssrc && !(last_received_payload_type == -1 && ssrc_ == 0)) return;
    new_ssrc = true;
    last_received_timestamp_ = 0;
    last_received_sequence_number_ = 0;
    // -1 means that no frame has arrived; Timestamp and LastReceivedTimeMs then return false, and
    // the next packet counts as the first of its frame.
    last_received_frame_time_ms_ = -1;
    // When the new stream keeps the payload type, CheckPayloadChanged sees no change and would
    // leave the old stream's decoder state in use, so the decoder is initialised from here. For
    // SSRC 7 to 8, both on 111, this is the only trigger.
    if (ssrc_ != 0 && static_cast<int8_t>(header.payloadType) == last_received_payload_type) {
      re_initialize_decoder = true;
      Payload payload;
      if (!rtp_payload_registry_->PayloadTypeToPayload(header.payloadType, &payload)) return;
      std::memcpy(payload_name, payload.name, sizeof(payload_name));
      if (payload.audio) {
        channels = payload.typeSpecific.Audio.channels;
        rate = payload.typeSpecific.Audio.rate;
      }
    }
    ssrc_ = header.ssrc;
  }
  if (new_ssrc) cb_rtp_feedback_->OnIncomingSSRCChanged(header.ssrc);
  // A failure is only logged; the packet continues to the payload type check.
  if (re_initialize_decoder &&
      cb_rtp_feedback_->OnInitializeDecoder(static_cast<int8_t>(header.payloadType), payload_name,
                                            header.payload_type_frequency, channels, rate) == -1) {
    ZAMO_LOG(kLogError) << "Failed to create decoder for payload type: " << int{header.payloadType};
  }
}

// Returns 0 with the payload details to use, or -1 to refuse the packet. The name is copied under
// the lock because the decoder callback runs after its release.
int32_t RtpReceiverImpl::CheckPayloadChanged(const RTPHeader& header, uint8_t first_payload_byte,
                                             bool* is_red, PayloadUnion* specific_payload) {
  bool re_initialize_decoder = false;
  char payload_name[Payload::kNameSize] = {};
  int8_t payload_type = static_cast<int8_t>(header.payloadType);
  {
    rtc::ScopedCriticalSection lock(&critical_section_rtp_receiver_);
    const int8_t last_received_payload_type = rtp_payload_registry_->last_received_payload_type();
    if (payload_type == last_received_payload_type) {
      rtp_media_receiver_->GetLastMediaSpecificPayload(specific_payload);
      *is_red = false;
      return 0;
    }
    ZAMO_LOG(kLogInfo) << "payload type change ssrc=" << ssrc_
                       << ", last payload type=" << int{last_received_payload_type}
                       << ",  new payload type=" << int{payload_type}
                       << ", first payload byte=" << int{first_payload_byte};
    // The registry remembers the inner type, so RED packets miss the shortcut above and come here
    // each time. With RED on 127 and a first byte of 0x6F, the first packet looks up 111, and the
    // next finds 111 already current and returns with is_red set.
    if (rtp_payload_registry_->IsRed(header)) {
      *is_red = true;
      payload_type = static_cast<int8_t>(first_payload_byte & kRedPayloadTypeMask);
      RTPHeader inner = header;
      inner.payloadType = static_cast<uint8_t>(payload_type);
      if (rtp_payload_registry_->IsRed(inner)) return -1;  // RED inside RED
      if (payload_type == last_received_payload_type) {
        rtp_media_receiver_->GetLastMediaSpecificPayload(specific_payload);
        return 0;
      }
    }
    bool should_discard = false;
    rtp_media_receiver_->CheckPayloadChanged(payload_type, specific_payload, &should_discard);
    // Nothing is recorded for such a type, so the previous codec stays current.
    if (should_discard) {
      *is_red = false;
      return 0;
    }
    Payload payload;
    // An unregistered type is refused before the last payload type is touched.
    if (!rtp_payload_registry_->PayloadTypeToPayload(payload_type, &payload)) return -1;
    std::memcpy(payload_name, payload.name, sizeof(payload_name));
    rtp_payload_registry_->set_last_received_payload_type(payload_type);
    rtp_media_receiver_->SetLastMediaSpecificPayload(payload.typeSpecific);
    *specific_payload = payload.typeSpecific;
    // Audio initialises its decoder on each change of type. The || stops there, so only video
    // types reach ReportMediaPayloadType, and video initialises only when that type differs from
    // the remembered one.
    re_initialize_decoder =
        payload.audio || !rtp_payload_registry_->ReportMediaPayloadType(payload_type);
  }
  if (re_initialize_decoder &&
      rtp_media_receiver_->InvokeOnInitializeDecoder(cb_rtp_feedback_, payload_type, payload_name,
                                                     *specific_payload) == -1) {
    return -1;
  }
  return 0;
}

// Compares the packet's CSRCs with the stored ones and reports the differences after releasing the
// lock. Going from {10, 20} to {20, 30} reports 30 as added, then 10 as removed.
void RtpReceiverImpl::CheckCSRC(const RtCoreRTPHeader& rtp_header) {
  const RTPHeader& header = rtp_header.header;
  uint32_t old_remote_csrc[RTPHeader::kRtpCsrcSize];
  uint8_t old_num_csrcs;
  uint8_t num_csrcs;
  {
    rtc::ScopedCriticalSection lock(&critical_section_rtp_receiver_);
    if (!rtp_media_receiver_->ShouldReportCsrcChanges(header.payloadType)) return;
    old_num_csrcs = num_csrcs_;
    std::memcpy(old_remote_csrc, current_remote_csrc_, sizeof(old_remote_csrc));
    num_csrcs = header.numCSRCs;
    // A count above the array size is treated as no CSRCs, so the copy stays within the array and
    // the earlier CSRCs are reported as removed.
    if (num_csrcs > 0 && num_csrcs <= RTPHeader::kRtpCsrcSize) {
      std::memcpy(current_remote_csrc_, header.arrOfCSRCs, num_csrcs * sizeof(uint32_t));
    } else {
      num_csrcs = 0;
    }
    if (num_csrcs == 0 && old_num_csrcs == 0) return;
    num_csrcs_ = num_csrcs;
  }
  bool have_called_callback = false;
  for (uint8_t i = 0; i < num_csrcs; ++i) {
    const uint32_t csrc = header.arrOfCSRCs[i];
    if (csrc != 0 && !Contains(old_remote_csrc, old_num_csrcs, csrc)) {
      have_called_callback = true;
      cb_rtp_feedback_->OnIncomingCSRCChanged(csrc, true);
    }
  }
  for (uint8_t i = 0; i < old_num_csrcs; ++i) {
    const uint32_t csrc = old_remote_csrc[i];
    if (csrc != 0 && !Contains(header.arrOfCSRCs, num_csrcs, csrc)) {
      have_called_callback = true;
      cb_rtp_feedback_->OnIncomingCSRCChanged(csrc, false);
    }
  }
  // Zeros and duplicates can change the count without any single CSRC being reported. Going from
  // {10} to {10, 10} gives one call with CSRC 0 and true, for a list that grew.
  if (!have_called_callback && num_csrcs != old_num_csrcs) {
    cb_rtp_feedback_->OnIncomingCSRCChanged(0, num_csrcs > old_num_csrcs);
  }
}

// False until an in-order packet has been accepted, and again after an SSRC change until the next
// one; the output is then left untouched.
bool RtpReceiverImpl::Timestamp(uint32_t* timestamp) const {
  rtc::ScopedCriticalSection lock(&critical_section_rtp_receiver_);
  if (last_received_frame_time_ms_ < 0) return false;
  *timestamp = last_received_timestamp_;
  return true;
}

// Gives the time of the last new timestamp, so further packets of the same frame do not move it.
bool RtpReceiverImpl::LastReceivedTimeMs(int64_t* receive_time_ms) const {
  rtc::ScopedCriticalSection lock(&critical_section_rtp_receiver_);
  if (last_received_frame_time_ms_ < 0) return false;
  *receive_time_ms = last_received_frame_time_ms_;
  return true;
}

uint32_t RtpReceiverImpl::SSRC() const {
  rtc::ScopedCriticalSection lock(&critical_section_rtp_receiver_);
  return ssrc_;
}

// Copies only the stored entries, so with none it returns 0 and leaves the array as it was.
// CheckCSRC keeps the count within kRtpCsrcSize.
int32_t RtpReceiverImpl::CSRCs(uint32_t array_of_csrc[RTPHeader::kRtpCsrcSize]) const {
  rtc::ScopedCriticalSection lock(&critical_section_rtp_receiver_);
  std::copy(current_remote_csrc_, current_remote_csrc_ + num_csrcs_, array_of_csrc);
  return num_csrcs_;
}

// Goes without the receiver's lock, since the energy values belong to the strategy; the audio one
// guards them with its own.
int32_t RtpReceiverImpl::Energy(uint8_t array_of_energy[RTPHeader::kRtpCsrcSize]) const {
  return rtp_media_receiver_->Energy(array_of_energy);
}

void RtpReceiverImpl::SetMediaExtensionObserver(MediaExtensionObserver* observer) {
  rtp_media_receiver_->SetMediaExtensionObserver(observer);
}

}  // namespace rtcore_qos
