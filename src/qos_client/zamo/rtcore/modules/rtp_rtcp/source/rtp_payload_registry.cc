/*
 * Keeps the table that maps received RTP payload types to codec descriptions, and turns RTX
 * packets back into the media packets they carry. Registration fills payload_type_map_, which the
 * lookups by type, name or codec then search. RTX has its own state, an SSRC and a map from RTX to
 * media payload types, and setting either one enables it. All of this is guarded by crit_: the
 * methods lock it themselves, except IsRtxInternal and IsRedLocked, whose callers must already
 * hold it.
 */
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_payload_registry.h"

#include <cstring>

#include "common/rtcore/rtc_base/case_compare.h"
#include "qos_client/zamo/rtcore/common_types/common_types.h"
#include "qos_client/zamo/rtcore/common_types/zamo_log.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/codecs/codec_inst.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_video_header.h"

namespace rtcore_qos {
namespace {

// RTP video uses a 90 kHz clock whatever the codec, so video entries store no frequency.
constexpr int32_t kVideoPayloadTypeFrequency = 90000;
// The second RTP header byte holds the marker in its top bit and the payload type in the lower
// seven.
constexpr uint8_t kRtpMarkerBitMask = 0x80;

// 64 and 72..79 would collide with RTCP packet types once the marker bit is set.
bool IsPayloadTypeValid(int8_t payload_type) {
  // With the marker set, 72 reads as 200 in the second header byte, which is the RTCP sender
  // report type.
  return payload_type != 64 && !(payload_type >= 72 && payload_type <= 79);
}

// At most kNameSize - 1 characters of the name, the rest of the field zeroed.
void CopyName(const char* name, Payload* payload) {
  const size_t length = strnlen(name, Payload::kNameSize - 1);
  std::memcpy(payload->name, name, length);
  // length is at most kNameSize - 1, so at least one zero is written and the name is terminated
  // even when cut.
  std::memset(payload->name + length, 0, Payload::kNameSize - length);
}

Payload MakeAudioPayload(const char* name, int32_t frequency, size_t channels, uint32_t rate) {
  Payload payload{};
  CopyName(name, &payload);
  // This flag tells readers which part of typeSpecific is filled, Audio or Video.
  payload.audio = true;
  payload.typeSpecific.Audio = {frequency, channels, rate};
  return payload;
}

// Names match regardless of case. The rate is not compared, so codecs that differ only in rate
// count as the same.
bool AudioCompatible(const Payload& payload, const CodecInst& codec) {
  return payload.audio && rtc::strcasecmp(payload.name, codec.plname) == 0 &&
         payload.typeSpecific.Audio.frequency == codec.plfreq &&
         payload.typeSpecific.Audio.channels == codec.channels;
}

// Audio entries are ruled out before the Video part is read. For H.264 the packetization mode must
// match too, so the same name in another mode is a different codec.
bool VideoCompatible(const Payload& payload, const VideoCodec& codec) {
  if (payload.audio || rtc::strcasecmp(payload.name, codec.plName) != 0) return false;
  return codec.codecType != kVideoCodecH264 ||
         payload.typeSpecific.Video.h264PacketizationMode == codec.H264().packetizationMode;
}

// RED and the FEC types wrap or protect other media and have no video format of their own, hence
// None; unlisted codecs fall back to Generic.
RtpVideoCodecTypes ToRtpVideoCodecType(VideoCodecType type) {
  switch (type) {
    case kVideoCodecVP8:
      return kRtpVideoVp8;
    case kVideoCodecVP9:
      return kRtpVideoVp9;
    case kVideoCodecH264:
      return kRtpVideoH264;
    case kVideoCodecHEVC:
      return kRtpVideoHevc;
    case kVideoCodecRED:
    case kVideoCodecULPFEC:
    case kVideoCodecRSFEC:
      return kRtpVideoNone;
    default:
      return kRtpVideoGeneric;
  }
}

}  // namespace

RTPPayloadRegistry::RTPPayloadRegistry() = default;
RTPPayloadRegistry::~RTPPayloadRegistry() = default;

void RTPPayloadRegistry::SetAudioReceivePayloads(const std::map<int, SdpAudioFormat>& payloads) {
  rtc::ScopedCriticalSection lock(&crit_);
  // Drops every entry, video included, so video codecs have to be registered after this call.
  payload_type_map_.clear();
  for (const auto& entry : payloads) {
    // A format from signalling that does not convert is left out (the converter says why).
    const std::optional<CodecInst> codec = SdpToCodecInst(entry.first, entry.second);
    if (!codec) continue;
    // The rate is stored as 0; the signalled one appears only in the log.
    payload_type_map_[entry.first] =
        MakeAudioPayload(codec->plname, codec->plfreq, codec->channels, 0);
    ZAMO_LOG(kLogInfo) << "RTPPayloadRegistry::SetAudioReceivePayloads plType " << entry.first
                       << " name " << codec->plname << " freq " << codec->plfreq << " channel "
                       << codec->channels << " rate " << codec->rate;
  }
  last_received_payload_type_ = -1;
  last_received_media_payload_type_ = -1;
}

// The same codec under the same type succeeds without a new entry. A type held by a different
// codec fails with -1. Otherwise the codec is added and created_new_payload becomes true.
int32_t RTPPayloadRegistry::RegisterReceivePayload(const CodecInst& audio_codec,
                                                   bool* created_new_payload) {
  *created_new_payload = false;
  const int8_t payload_type = static_cast<int8_t>(audio_codec.pltype);
  if (!IsPayloadTypeValid(payload_type)) {
    ZAMO_LOG(kLogError) << "Can't register invalid receiver payload type: " << int{payload_type};
    return -1;
  }
  rtc::ScopedCriticalSection lock(&crit_);
  auto existing = payload_type_map_.find(payload_type);
  if (existing != payload_type_map_.end()) {
    if (AudioCompatible(existing->second, audio_codec)) {
      existing->second.typeSpecific.Audio.rate = 0;
      return 0;
    }
    ZAMO_LOG(kLogError) << "Payload type already registered: " << int{payload_type};
    return -1;
  }
  // A codec that moves to a new payload type stays registered once.
  for (auto it = payload_type_map_.begin(); it != payload_type_map_.end(); ++it) {
    if (AudioCompatible(it->second, audio_codec)) {
      // Erasing invalidates the iterator, so the loop has to end here; just the first match is
      // removed.
      payload_type_map_.erase(it);
      break;
    }
  }
  payload_type_map_[payload_type] =
      MakeAudioPayload(audio_codec.plname, audio_codec.plfreq, audio_codec.channels, 0);
  ZAMO_LOG(kLogInfo) << "RTPPayloadRegistry::RegisterReceivePayload plType " << int{payload_type}
                     << " name " << payload_type_map_[payload_type].name << " freq "
                     << audio_codec.plfreq << " channel " << audio_codec.channels << " rate "
                     << audio_codec.rate;
  *created_new_payload = true;
  // The same number may now stand for another codec. With -1, ReportMediaPayloadType treats the
  // next packet's type as a change.
  last_received_payload_type_ = -1;
  last_received_media_payload_type_ = -1;
  return 0;
}

// Unlike the audio overload, this one doesn't look for the codec under other types, so one video
// codec can be registered under several.
int32_t RTPPayloadRegistry::RegisterReceivePayload(const VideoCodec& video_codec) {
  const int8_t payload_type = static_cast<int8_t>(video_codec.plType);
  if (!IsPayloadTypeValid(payload_type)) {
    ZAMO_LOG(kLogError) << "Can't register invalid receiver payload type: " << int{payload_type};
    return -1;
  }
  rtc::ScopedCriticalSection lock(&crit_);
  auto existing = payload_type_map_.find(payload_type);
  if (existing != payload_type_map_.end()) {
    if (VideoCompatible(existing->second, video_codec)) return 0;
    ZAMO_LOG(kLogError) << "Payload type already registered: " << int{payload_type};
    return -1;
  }
  Payload payload{};
  CopyName(video_codec.plName, &payload);
  payload.audio = false;
  payload.typeSpecific.Video.videoCodecType = ToRtpVideoCodecType(video_codec.codecType);
  if (video_codec.codecType == kVideoCodecH264) {
    payload.typeSpecific.Video.h264PacketizationMode = video_codec.H264().packetizationMode;
  }
  payload_type_map_[payload_type] = payload;
  ZAMO_LOG(kLogInfo) << "reg recv pt " << int{payload_type} << " name " << payload.name << " codec "
                     << static_cast<int>(video_codec.codecType);
  last_received_payload_type_ = -1;
  last_received_media_payload_type_ = -1;
  return 0;
}

// Succeeds even when the type was not registered, and leaves the last received types as they are.
int32_t RTPPayloadRegistry::DeRegisterReceivePayload(int8_t payload_type) {
  rtc::ScopedCriticalSection lock(&crit_);
  payload_type_map_.erase(payload_type);
  return 0;
}

// Gives the first compatible entry; on -1 the output is not written.
int32_t RTPPayloadRegistry::ReceivePayloadType(const VideoCodec& video_codec,
                                               int8_t* payload_type) const {
  rtc::ScopedCriticalSection lock(&crit_);
  for (const auto& entry : payload_type_map_) {
    if (VideoCompatible(entry.second, video_codec)) {
      *payload_type = static_cast<int8_t>(entry.first);
      return 0;
    }
  }
  return -1;
}

bool RTPPayloadRegistry::RtxEnabled() const {
  rtc::ScopedCriticalSection lock(&crit_);
  return rtx_enabled_;
}

bool RTPPayloadRegistry::IsRtx(const RTPHeader& header) const {
  rtc::ScopedCriticalSection lock(&crit_);
  return IsRtxInternal(header);
}

// The caller must hold crit_.
bool RTPPayloadRegistry::IsRtxInternal(const RTPHeader& header) const {
  return rtx_enabled_ && rtx_ssrc_ == header.ssrc;
}

// An RTX packet carries the original sequence number in two bytes ahead of the payload. This
// removes them and puts back the sequence number, SSRC and payload type. restored_packet needs
// room for *packet_length - 2 bytes and must not overlap packet, since memcpy is used. When the
// payload type has no mapping, the result is false although the buffer and *packet_length have
// already changed, so the caller must discard both.
bool RTPPayloadRegistry::RestoreOriginalPacket(uint8_t* restored_packet, const uint8_t* packet,
                                               size_t* packet_length, uint32_t original_ssrc,
                                               const RTPHeader& header) {
  // Also keeps the size subtraction below from wrapping. A 12-byte header without padding needs at
  // least 14 bytes.
  if (*packet_length < header.headerLength + header.paddingLength + 2) return false;
  const uint8_t* rtx_header = packet + header.headerLength;
  const uint16_t original_sequence_number =
      static_cast<uint16_t>((rtx_header[0] << 8) | rtx_header[1]);
  ZAMO_LOG(kLogInfo) << " restore seq_num " << header.sequenceNumber << " -> orig_seq_num "
                     << original_sequence_number << " ssrc " << header.ssrc << " -> orig_ssrc "
                     << original_ssrc;

  // For a 100-byte packet with a 12-byte header, 12 bytes are copied, then 86 from offset 14, and
  // the length becomes 98. Trailing padding goes along, so the copied P bit stays right.
  std::memcpy(restored_packet, packet, header.headerLength);
  std::memcpy(restored_packet + header.headerLength, packet + header.headerLength + 2,
              *packet_length - header.headerLength - 2);
  *packet_length -= 2;
  // Bytes 2 and 3 are the sequence number and 8 to 11 the SSRC, both in network byte order. The
  // timestamp between them is kept from the RTX packet.
  restored_packet[2] = static_cast<uint8_t>(original_sequence_number >> 8);
  restored_packet[3] = static_cast<uint8_t>(original_sequence_number);
  restored_packet[8] = static_cast<uint8_t>(original_ssrc >> 24);
  restored_packet[9] = static_cast<uint8_t>(original_ssrc >> 16);
  restored_packet[10] = static_cast<uint8_t>(original_ssrc >> 8);
  restored_packet[11] = static_cast<uint8_t>(original_ssrc);

  rtc::ScopedCriticalSection lock(&crit_);
  // Without RTX enabled, the packet's own payload type is kept and the call succeeds.
  if (!rtx_enabled_) return true;
  auto mapping = rtx_payload_type_map_.find(header.payloadType);
  if (mapping == rtx_payload_type_map_.end()) {
    // insert reports true just the first time a type is added, which limits the warning to one per
    // type.
    if (payload_types_with_suppressed_warnings_.insert(header.payloadType).second) {
      ZAMO_LOG(kLogWarning) << "No RTX associated payload type mapping was available; not able "
                               "to restore original packet from RTX packet with payload type: "
                            << int{header.payloadType} << ". "
                            << "Suppressing further warnings for this payload type.";
    }
    return false;
  }
  // This overwrites the whole byte, marker included, so the marker is put back afterwards: type 96
  // with marker becomes 0xE0.
  restored_packet[1] = static_cast<uint8_t>(mapping->second);
  if (header.markerBit) restored_packet[1] |= kRtpMarkerBitMask;
  return true;
}

void RTPPayloadRegistry::SetRtxSsrc(uint32_t ssrc) {
  rtc::ScopedCriticalSection lock(&crit_);
  rtx_ssrc_ = ssrc;
  rtx_enabled_ = true;
}

void RTPPayloadRegistry::SetRtxPayloadType(int payload_type, int associated_payload_type) {
  if (payload_type < 0) {
    ZAMO_LOG(kLogError) << "Invalid RTX payload type: " << payload_type;
    return;
  }
  rtc::ScopedCriticalSection lock(&crit_);
  // emplace keeps an existing entry, so a second call for the same RTX type doesn't change its
  // media type.
  rtx_payload_type_map_.emplace(payload_type, associated_payload_type);
  rtx_enabled_ = true;
}

// The caller must hold crit_. RED is recognised by its registered name, so an unregistered type is
// not RED.
bool RTPPayloadRegistry::IsRedLocked(uint8_t payload_type) const {
  auto it = payload_type_map_.find(payload_type);
  return it != payload_type_map_.end() && rtc::strcasecmp(it->second.name, "red") == 0;
}

bool RTPPayloadRegistry::IsRed(const RTPHeader& header) const {
  rtc::ScopedCriticalSection lock(&crit_);
  return IsRedLocked(header.payloadType);
}

bool RTPPayloadRegistry::IsEncapsulated(const RTPHeader& header) const {
  rtc::ScopedCriticalSection lock(&crit_);
  // Both tests run under one lock and so see the same state.
  return IsRedLocked(header.payloadType) || IsRtxInternal(header);
}

// Hands out a copy, which stays valid when the table changes after the lock is released. On false
// the output is not written.
bool RTPPayloadRegistry::PayloadTypeToPayload(int payload_type, Payload* payload) const {
  rtc::ScopedCriticalSection lock(&crit_);
  auto it = payload_type_map_.find(payload_type);
  if (it == payload_type_map_.end()) return false;
  *payload = it->second;
  return true;
}

// Returns -1 for an unregistered type, so callers must check before dividing by the result.
int32_t RTPPayloadRegistry::GetPayloadTypeFrequency(int8_t payload_type) const {
  rtc::ScopedCriticalSection lock(&crit_);
  auto it = payload_type_map_.find(payload_type);
  if (it == payload_type_map_.end()) return -1;
  return it->second.audio ? it->second.typeSpecific.Audio.frequency : kVideoPayloadTypeFrequency;
}

// RTX packets are passed over, so the stored type remains that of the last packet outside the RTX
// stream.
void RTPPayloadRegistry::SetIncomingPayloadType(const RTPHeader& header) {
  rtc::ScopedCriticalSection lock(&crit_);
  if (!IsRtxInternal(header)) incoming_payload_type_ = static_cast<int8_t>(header.payloadType);
}

// Returns true when the type equals the one reported before, otherwise stores it and returns
// false: 96, 96, 97 after a reset give false, true, false.
bool RTPPayloadRegistry::ReportMediaPayloadType(uint8_t media_payload_type) {
  rtc::ScopedCriticalSection lock(&crit_);
  if (last_received_media_payload_type_ == static_cast<int8_t>(media_payload_type)) return true;
  last_received_media_payload_type_ = static_cast<int8_t>(media_payload_type);
  return false;
}

// Case is ignored and the first match wins; -1 means no entry has this name.
int8_t RTPPayloadRegistry::GetPayloadTypeWithName(const char* payload_name) const {
  rtc::ScopedCriticalSection lock(&crit_);
  for (const auto& entry : payload_type_map_) {
    if (rtc::strcasecmp(entry.second.name, payload_name) == 0) {
      return static_cast<int8_t>(entry.first);
    }
  }
  return -1;
}

int8_t RTPPayloadRegistry::last_received_payload_type() const {
  rtc::ScopedCriticalSection lock(&crit_);
  return last_received_payload_type_;
}

// Kept apart from the media type that ReportMediaPayloadType tracks; adding a new codec sets both
// back to -1.
void RTPPayloadRegistry::set_last_received_payload_type(int8_t last_received_payload_type) {
  rtc::ScopedCriticalSection lock(&crit_);
  last_received_payload_type_ = last_received_payload_type;
}

int8_t RTPPayloadRegistry::incoming_payload_type() const {
  rtc::ScopedCriticalSection lock(&crit_);
  return incoming_payload_type_;
}

}  // namespace rtcore_qos
