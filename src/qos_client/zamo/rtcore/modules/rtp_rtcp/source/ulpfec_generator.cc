/*
 * Buffers copies of media packets until a frame end at which parity is worth its cost, then
 * encodes the group. Parameters are adopted with a group's first packet, so one rate and mask type
 * hold for the whole group. After an encode that yields parity, the group stays buffered until
 * GetUlpfecPacketsAsRed wraps the parity and resets the state; packets added before that join the
 * same group. An encode without parity resets at once.
 */
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/ulpfec_generator.h"

#include <cstring>

namespace rtcore_qos {
namespace {

constexpr size_t kMaxMediaPackets = UlpfecHeaderWriter::kMaxMediaPackets;
constexpr int kMaxExcessOverhead = 50;  // in 1/256 units of protection
constexpr int kHighProtectionThreshold = 80;
constexpr int kMinMediaPacketsAtHighProtection = 4;

}  // namespace

UlpfecGenerator::UlpfecGenerator() : fec_(ForwardErrorCorrection::CreateForUlpfec(0)) {}

UlpfecGenerator::~UlpfecGenerator() = default;

void UlpfecGenerator::SetFecParameters(const FecProtectionParams& params) {
  new_params_ = params;
  // The packet minimum changes at once, while the rate, frame limit and mask type wait for the
  // next group.
  min_num_media_packets_ =
      params.fec_rate > kHighProtectionThreshold ? kMinMediaPacketsAtHighProtection : 1;
}

int UlpfecGenerator::AddRtpPacketAndGenerateFec(const uint8_t* data_buffer, size_t payload_length,
                                                size_t rtp_header_length) {
  if (media_packets_.empty()) params_ = new_params_;
  const size_t length = payload_length + rtp_header_length;
  // A packet that does not fit a coder packet stays unprotected rather than overrun it.
  if (media_packets_.size() < kMaxMediaPackets &&
      length <= ForwardErrorCorrection::kMaxPacketLength) {
    auto packet = std::make_unique<ForwardErrorCorrection::Packet>();
    packet->length = length;
    memcpy(packet->data, data_buffer, length);
    media_packets_.push_back(std::move(packet));
  }
  // Only a packet with the RTP marker bit, the last of its frame, can end a group; this holds even
  // if the packet itself was not stored.
  if (!(data_buffer[1] & 0x80)) return 0;
  ++num_protected_frames_;
  const bool complete = num_protected_frames_ == params_.max_fec_frames;
  if (!complete && !(ExcessOverheadBelowMax() && MinimumMediaPacketsReached())) return 0;
  if (media_packets_.empty()) return 0;
  const int result = fec_->EncodeFec(media_packets_, static_cast<uint8_t>(params_.fec_rate),
                                     params_.fec_mask_type, &generated_fec_packets_);
  if (generated_fec_packets_.empty()) ResetState();
  return result;
}

bool UlpfecGenerator::ExcessOverheadBelowMax() const {
  const int count = static_cast<int>(media_packets_.size());
  if (count == 0) return false;
  const int num_fec = ForwardErrorCorrection::NumFecPackets(count, params_.fec_rate);
  // Compares the real parity share with the requested one, both in 1/256. At rate 80, one parity
  // packet for two media packets costs 128, an excess of 48, which passes; for one media packet
  // the excess is 176, which fails.
  return num_fec * 256 / count - params_.fec_rate < kMaxExcessOverhead;
}

bool UlpfecGenerator::MinimumMediaPacketsReached() const {
  const int count = static_cast<int>(media_packets_.size());
  // The frame count is at least 1 here, as the caller raises it first. From two packets per frame
  // on, the minimum rises by one: above rate 80 it is 5 instead of 4.
  const float average = static_cast<float>(count) / num_protected_frames_;
  if (average < 2.0f) return count >= min_num_media_packets_;
  return count >= min_num_media_packets_ + 1;
}

std::vector<std::unique_ptr<RedPacket>> UlpfecGenerator::GetUlpfecPacketsAsRed(
    int red_payload_type, int ulpfec_payload_type, uint16_t first_seq_num,
    size_t rtp_header_length) {
  std::vector<std::unique_ptr<RedPacket>> red_packets;
  const ForwardErrorCorrection::Packet* last_media =
      media_packets_.empty() ? nullptr : media_packets_.back().get();
  // The header is copied from the last media packet; it must hold that many bytes.
  if (last_media != nullptr && rtp_header_length <= last_media->length) {
    for (const ForwardErrorCorrection::Packet* fec : generated_fec_packets_) {
      auto red = std::make_unique<RedPacket>(fec->length + rtp_header_length + 1);
      red->CreateHeader(last_media->data, rtp_header_length, red_payload_type, ulpfec_payload_type);
      // The copied header brings the media packet's number and marker, so both are replaced; the
      // numbers wrap at 16 bits.
      red->SetSeqNum(first_seq_num++);
      red->ClearMarkerBit();
      red->AssignPayload(fec->data, fec->length);
      red_packets.push_back(std::move(red));
    }
  }
  // Reset comes last, since last_media points into media_packets_. Parity that could not be
  // wrapped is dropped too.
  ResetState();
  return red_packets;
}

void UlpfecGenerator::ResetState() {
  media_packets_.clear();
  generated_fec_packets_.clear();
  num_protected_frames_ = 0;
}

}  // namespace rtcore_qos
