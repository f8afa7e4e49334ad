/*
 * Maps RTP payload types to codec formats and hands out the decoders for them. Entries come from
 * registration by codec type, by SDP format, from an external decoder, or in bulk through
 * SetCodecs; factory decoders are made only when first asked for. One speech decoder and one
 * comfort-noise decoder can be active side by side, each remembered by payload type with -1 for
 * none. Removing an entry also clears the active type that points to it, so the active types stay
 * in step with the table.
 */
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/decoder_database.h"

#include <utility>

#include "common/rtcore/rtc_base/case_compare.h"
#include "common/rtcore/rtc_base/checks.h"
#include "qos_client/zamo/rtcore/common_types/zamo_log.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/comfort_noise_decoder.h"

namespace rtcore_qos {

namespace {

// Codec type without a format of its own. Registration by type refuses it, while InsertExternal
// accepts it and substitutes a nominal format.
constexpr int kCodecTypeArbitrary = 27;

// Only the name decides, ignoring case; rate and channels play no part. An unrecognised name
// counts as a normal speech codec, and whether it can be decoded shows only when the factory is
// asked.
DecoderDatabase::DecoderSubtype SubtypeFromFormat(const SdpAudioFormat& format) {
  const char* name = format.name.c_str();
  if (rtc::strcasecmp(name, "CN") == 0) return DecoderDatabase::kComfortNoise;
  if (rtc::strcasecmp(name, "telephone-event") == 0) return DecoderDatabase::kDtmf;
  if (rtc::strcasecmp(name, "red") == 0) return DecoderDatabase::kRed;
  return DecoderDatabase::kNormal;
}

// Codec types that can be registered by type: 0-3, 7-15, 18-26 (27 is refused before).
bool IsSupportedCodecType(int codec_type) {
  // Narrower than the format table: types 4 to 6, 16, 17 and 28 to 30 have a format but cannot be
  // registered by type. For instance, 28 converts to an Opus format, yet RegisterPayload answers
  // kCodecNotSupported.
  return (codec_type >= 0 && codec_type <= 3) || (codec_type >= 7 && codec_type <= 15) ||
         (codec_type >= 18 && codec_type <= kCodecTypeArbitrary);
}

}  // namespace

std::optional<SdpAudioFormat> CodecTypeToSdpAudioFormat(int codec_type) {
  struct Entry {
    const char* name;
    int clockrate_hz;
    size_t channels;
  };
  // The row number is the codec type, so rows must not be inserted or reordered. The row with a
  // null name holds place 27 and keeps Opus at 28 to 30.
  static const Entry kTable[] = {{"pcmu", 8000, 1},
                                 {"pcma", 8000, 1},
                                 {"pcmu", 8000, 2},
                                 {"pcma", 8000, 2},
                                 {"ilbc", 8000, 1},
                                 {"isac", 16000, 1},
                                 {"isac", 32000, 1},
                                 {"l16", 8000, 1},
                                 {"l16", 16000, 1},
                                 {"l16", 32000, 1},
                                 {"l16", 48000, 1},
                                 {"l16", 8000, 2},
                                 {"l16", 16000, 2},
                                 {"l16", 32000, 2},
                                 {"l16", 48000, 2},
                                 {"l16", 8000, 5},
                                 {"g722", 8000, 1},
                                 {"g722", 8000, 2},
                                 {"red", 8000, 1},
                                 {"telephone-event", 8000, 1},
                                 {"telephone-event", 16000, 1},
                                 {"telephone-event", 32000, 1},
                                 {"telephone-event", 48000, 1},
                                 {"cn", 8000, 1},
                                 {"cn", 16000, 1},
                                 {"cn", 32000, 1},
                                 {"cn", 48000, 1},
                                 {nullptr, 0, 0},
                                 {"opus", 48000, 2},
                                 {"opus", 16000, 1},
                                 {"opus", 48000, 2}};
  constexpr int kStereoOpus = 30;
  // The range must be tested before the name, because the name test already indexes the table.
  if (codec_type < 0 || codec_type >= static_cast<int>(std::size(kTable)) ||
      !kTable[codec_type].name)
    return std::nullopt;
  const Entry& e = kTable[codec_type];
  // Rows 28 and 30 are otherwise identical; the stereo parameter is what tells them apart.
  if (codec_type == kStereoOpus)
    return SdpAudioFormat(e.name, e.clockrate_hz, e.channels, {{"stereo", "1"}});
  return SdpAudioFormat(e.name, e.clockrate_hz, e.channels);
}

DecoderDatabase::DecoderInfo::DecoderInfo(const SdpAudioFormat& format,
                                          AudioDecoderFactory* factory,
                                          const std::string& codec_name)
    : name_(codec_name),
      audio_format_(format),
      factory_(factory),
      external_decoder_(nullptr),
      subtype_(SubtypeFromFormat(format)) {
  // Comfort noise has no decoder in its entry to ask for a rate, so the format's clock rate is
  // kept for SampleRateHz.
  if (subtype_ == kComfortNoise) cng_sample_rate_hz_ = format.clockrate_hz;
}

// The subtype is normal whatever the format says, so GetDecoder returns the external decoder even
// under a format named "cn". The decoder is borrowed and is not deleted with the entry.
DecoderDatabase::DecoderInfo::DecoderInfo(const SdpAudioFormat& format,
                                          AudioDecoder* external_decoder,
                                          const std::string& codec_name)
    : name_(codec_name),
      audio_format_(format),
      factory_(nullptr),
      external_decoder_(external_decoder),
      subtype_(kNormal) {}

DecoderDatabase::DecoderInfo::~DecoderInfo() = default;

// Comfort noise, DTMF and RED entries give null. A factory decoder is made on the first call and
// kept; if the factory returns none, the result is null and the next call tries again.
AudioDecoder* DecoderDatabase::DecoderInfo::GetDecoder() const {
  if (subtype_ != kNormal) return nullptr;
  if (external_decoder_) return external_decoder_;
  if (!decoder_ && factory_) decoder_ = factory_->MakeAudioDecoder(audio_format_);
  return decoder_.get();
}

int DecoderDatabase::DecoderInfo::SampleRateHz() const {
  // DTMF has to be answered first, since GetDecoder gives null for it.
  if (IsDtmf()) return audio_format_.clockrate_hz;
  // For a speech codec this may create the decoder just to learn its rate. A RED entry, or a
  // speech codec without a decoder, ends at 0 below.
  if (AudioDecoder* decoder = GetDecoder()) return decoder->SampleRateHz();
  return cng_sample_rate_hz_.value_or(0);
}

DecoderDatabase::DecoderDatabase(const rtc::scoped_refptr<AudioDecoderFactory>& decoder_factory)
    : decoder_factory_(decoder_factory) {}

DecoderDatabase::~DecoderDatabase() = default;

bool DecoderDatabase::Empty() const { return decoders_.empty(); }

int DecoderDatabase::Size() const { return static_cast<int>(decoders_.size()); }

void DecoderDatabase::Reset() {
  decoders_.clear();
  active_decoder_type_ = -1;
  active_cng_decoder_type_ = -1;
}

// Returns the payload types that were dropped or whose format changed, not those newly added.
// Going from {0: pcmu, 8: pcma} to {0: pcmu, 8: l16, 96: opus} returns {8}: 0 keeps its entry and
// any decoder already made, 8 is rebuilt and 96 is added.
std::vector<int> DecoderDatabase::SetCodecs(const std::map<int, SdpAudioFormat>& codecs) {
  std::vector<int> changed;
  for (const auto& [payload_type, info] : decoders_) {
    const auto it = codecs.find(payload_type);
    if (it == codecs.end() || it->second != info.GetFormat()) changed.push_back(payload_type);
  }
  // Done after the scan because Remove erases from the table being iterated. It also clears the
  // active type if that entry goes.
  for (int payload_type : changed) Remove(static_cast<uint8_t>(payload_type));
  for (const auto& [payload_type, format] : codecs) {
    const uint8_t type = static_cast<uint8_t>(payload_type);
    // What is left from before has an unchanged format, so it is kept together with its decoder
    // state.
    if (decoders_.count(type)) continue;
    decoders_.emplace(type, DecoderInfo(format, decoder_factory_.get(), format.name));
  }
  return changed;
}

// The name is only a label: the subtype follows the format of the codec type, so type 24 is
// comfort noise at 16000 Hz under any name. The payload type is checked before the codec type,
// which decides the error when both are wrong.
int DecoderDatabase::RegisterPayload(int rtp_payload_type, int codec_type,
                                     const std::string& name) {
  if (rtp_payload_type & 0x80) return kInvalidRtpPayloadType;
  if (codec_type == kCodecTypeArbitrary || !IsSupportedCodecType(codec_type))
    return kCodecNotSupported;
  const std::optional<SdpAudioFormat> format = CodecTypeToSdpAudioFormat(codec_type);
  if (!format) return kCodecNotSupported;
  // emplace does not overwrite, so a payload type already in use keeps its old entry and the
  // caller gets kDecoderExists. To replace it, Remove must come first.
  const bool inserted = decoders_
                            .emplace(static_cast<uint8_t>(rtp_payload_type),
                                     DecoderInfo(*format, decoder_factory_.get(), name))
                            .second;
  return inserted ? kOK : kDecoderExists;
}

int DecoderDatabase::RegisterPayload(int rtp_payload_type, const SdpAudioFormat& audio_format) {
  if (rtp_payload_type < 0 || rtp_payload_type > 127) return kInvalidRtpPayloadType;
  const bool inserted =
      decoders_
          .emplace(static_cast<uint8_t>(rtp_payload_type),
                   DecoderInfo(audio_format, decoder_factory_.get(), audio_format.name))
          .second;
  return inserted ? kOK : kDecoderExists;
}

int DecoderDatabase::InsertExternal(uint8_t rtp_payload_type, int codec_type,
                                    const std::string& codec_name, AudioDecoder* decoder) {
  if (rtp_payload_type & 0x80) return kInvalidRtpPayloadType;
  if (!decoder) return kInvalidPointer;
  // A codec type without a format is accepted here: type 27 becomes "arbitrary" with rate 0 and 0
  // channels, since the supplied decoder does the work.
  const SdpAudioFormat format =
      CodecTypeToSdpAudioFormat(codec_type).value_or(SdpAudioFormat("arbitrary", 0, 0));
  const bool inserted =
      decoders_.emplace(rtp_payload_type, DecoderInfo(format, decoder, codec_name)).second;
  return inserted ? kOK : kDecoderExists;
}

// Destroys the entry with any decoder it made, so pointers obtained from GetDecoder for this type
// end here.
int DecoderDatabase::Remove(uint8_t rtp_payload_type) {
  if (decoders_.erase(rtp_payload_type) == 0) return kDecoderNotFound;
  // Without this, removing type 96, registering it anew and activating it would look like no
  // change, and SetActiveDecoder would not report the new decoder.
  if (active_decoder_type_ == rtp_payload_type) active_decoder_type_ = -1;
  if (active_cng_decoder_type_ == rtp_payload_type) active_cng_decoder_type_ = -1;
  return kOK;
}

void DecoderDatabase::RemoveAll() { Reset(); }

// The pointer leads into the table and must not be kept across a removal or reset of its entry.
const DecoderDatabase::DecoderInfo* DecoderDatabase::GetDecoderInfo(
    uint8_t rtp_payload_type) const {
  const auto it = decoders_.find(rtp_payload_type);
  return it == decoders_.end() ? nullptr : &it->second;
}

// Reports through new_decoder whether the active type changed. From none to 8 is a change with
// nothing to drop, from 0 to 8 is a change that drops the decoder of 0, and 8 to 8 is no change
// and keeps the decoder's state.
int DecoderDatabase::SetActiveDecoder(uint8_t rtp_payload_type, bool* new_decoder) {
  const DecoderInfo* info = GetDecoderInfo(rtp_payload_type);
  if (!info) return kDecoderNotFound;
  // Comfort noise must go through SetActiveCngDecoder. Passing it here stops the process, whereas
  // an unknown type merely returns an error.
  RTC_CHECK(!info->IsComfortNoise());
  RTC_DCHECK(new_decoder);
  bool changed = false;
  if (active_decoder_type_ < 0) {
    changed = true;
  } else if (active_decoder_type_ != rtp_payload_type) {
    changed = true;
    // The previous entry makes a fresh decoder when it becomes active again.
    auto previous = decoders_.find(static_cast<uint8_t>(active_decoder_type_));
    if (previous != decoders_.end()) previous->second.DropDecoder();
  }
  if (new_decoder) *new_decoder = changed;
  active_decoder_type_ = rtp_payload_type;
  return kOK;
}

// May create the decoder on this call. The result is null when no type is active, and also when
// the active entry is DTMF or RED.
AudioDecoder* DecoderDatabase::GetActiveDecoder() const {
  if (active_decoder_type_ < 0) return nullptr;
  return GetDecoder(static_cast<uint8_t>(active_decoder_type_));
}

int DecoderDatabase::SetActiveCngDecoder(uint8_t rtp_payload_type) {
  if (!GetDecoderInfo(rtp_payload_type)) return kDecoderNotFound;
  // Changing from one noise type to another drops the old noise decoder, so its state does not
  // carry over; setting the same type again keeps it.
  if (active_cng_decoder_type_ >= 0 && active_cng_decoder_type_ != rtp_payload_type)
    active_cng_decoder_.reset();
  active_cng_decoder_type_ = rtp_payload_type;
  return kOK;
}

// The noise decoder belongs to the database rather than to an entry, and is made on the first call
// after a type is active. Switching the speech decoder therefore leaves it untouched.
ComfortNoiseDecoder* DecoderDatabase::GetActiveCngDecoder() const {
  if (active_cng_decoder_type_ < 0) return nullptr;
  if (!active_cng_decoder_) active_cng_decoder_ = std::make_unique<ComfortNoiseDecoder>();
  return active_cng_decoder_.get();
}

AudioDecoder* DecoderDatabase::GetDecoder(uint8_t rtp_payload_type) const {
  const DecoderInfo* info = GetDecoderInfo(rtp_payload_type);
  return info ? info->GetDecoder() : nullptr;
}

// An unknown payload type answers false, as in the two queries below, so false does not mean that
// the type is registered.
bool DecoderDatabase::IsComfortNoise(uint8_t rtp_payload_type) const {
  const DecoderInfo* info = GetDecoderInfo(rtp_payload_type);
  return info && info->IsComfortNoise();
}

bool DecoderDatabase::IsDtmf(uint8_t rtp_payload_type) const {
  const DecoderInfo* info = GetDecoderInfo(rtp_payload_type);
  return info && info->IsDtmf();
}

bool DecoderDatabase::IsRed(uint8_t rtp_payload_type) const {
  const DecoderInfo* info = GetDecoderInfo(rtp_payload_type);
  return info && info->IsRed();
}

// Stops at the first unknown type, so one bad packet fails the whole list and only that one is
// logged. An empty list gives kOK.
int DecoderDatabase::CheckPayloadTypes(const PacketList& packet_list) const {
  for (const Packet& packet : packet_list) {
    if (!GetDecoderInfo(packet.payload_type)) {
      // The cast makes the log show a number, since streams print 8-bit integers as characters.
      ZAMO_LOG(kLogWarning) << "CheckPayloadTypes: unknown RTP payload type "
                            << static_cast<int>(packet.payload_type);
      return kDecoderNotFound;
    }
  }
  return kOK;
}

}  // namespace rtcore_qos
