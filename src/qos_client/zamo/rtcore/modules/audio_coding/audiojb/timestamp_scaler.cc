/*
 * Rescales timestamps by the ratio of decoder sample rate to RTP clock rate, working from the last
 * converted pair rather than from zero. ToInternal takes the ratio from the payload type's decoder
 * entry and moves both references on; ToExternal only reads them, so its answer depends on the
 * latest packet converted.
 */
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/timestamp_scaler.h"

#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/decoder_database.h"

namespace rtcore_qos {

// Keeps the ratio; until another packet is scaled, ToExternal returns its argument unchanged.
void TimestampScaler::Reset() { first_packet_received_ = false; }

void TimestampScaler::ToInternal(Packet* packet) {
  if (!packet) return;
  packet->timestamp = ToInternal(packet->timestamp, packet->payload_type);
}

void TimestampScaler::ToInternal(PacketList* packet_list) {
  for (Packet& packet : *packet_list) ToInternal(&packet);
}

uint32_t TimestampScaler::ToInternal(uint32_t external_timestamp, uint8_t rtp_payload_type) {
  const DecoderDatabase::DecoderInfo* info = decoder_database_.GetDecoderInfo(rtp_payload_type);
  // An unknown payload type leaves both the ratio and the references untouched.
  if (!info) return external_timestamp;
  if (!info->IsComfortNoise() && !info->IsDtmf()) {
    numerator_ = info->SampleRateHz();
    if (info->GetFormat().clockrate_hz == 0 || numerator_ <= 0) {
      // A decoder registered without a known clock rate, or an entry without a decoder rate
      // (a redundant-audio entry), is not scaled: ToExternal would divide by zero.
      denominator_ = numerator_;
      return external_timestamp;
    }
    denominator_ = info->GetFormat().clockrate_hz;
  }
  if (numerator_ == denominator_) return external_timestamp;
  if (!first_packet_received_) {
    external_ref_ = external_timestamp;
    internal_ref_ = external_timestamp;
    first_packet_received_ = true;
  }
  // With a 16000/8000 ratio and a first timestamp of 1000, a packet at 1160 advances by 160 * 2
  // and becomes 1320. A late packet gives a negative difference and moves both references back.
  const int64_t external_diff =
      static_cast<int64_t>(external_timestamp) - static_cast<int64_t>(external_ref_);
  external_ref_ = external_timestamp;
  internal_ref_ += static_cast<uint32_t>(external_diff * numerator_ / denominator_);
  return internal_ref_;
}

uint32_t TimestampScaler::ToExternal(uint32_t internal_timestamp) const {
  if (!first_packet_received_ || numerator_ == denominator_) return internal_timestamp;
  const int64_t internal_diff =
      static_cast<int64_t>(internal_timestamp) - static_cast<int64_t>(internal_ref_);
  // Inverse of the step above: with references 1160 and 1320, internal 1480 gives 1160 + 160 / 2 =
  // 1240.
  return external_ref_ + static_cast<uint32_t>(internal_diff * denominator_ / numerator_);
}

}  // namespace rtcore_qos
