#include "netsdk/test_peer/rtp_stream_counter.h"

#include <algorithm>

namespace qivnet {
namespace {

constexpr size_t kRtpHeaderSize = 12;
constexpr uint8_t kRtcpRtpfb = 205;
constexpr uint8_t kFmtNack = 1;
constexpr size_t kRtcpFeedbackHeader = 12;
constexpr uint8_t kRedRepairPt = 125;
constexpr size_t kRedFrameHeader = 5;
constexpr size_t kRedRepairHeader = 6;

uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t U32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// The payload of an RTP packet, CSRCs, header extension and padding removed; false when the
// lengths do not fit.
bool PayloadOf(const uint8_t* packet, size_t size, const uint8_t** payload, size_t* length) {
  if (size < kRtpHeaderSize || (packet[0] >> 6) != 2) return false;
  size_t header = kRtpHeaderSize + 4 * static_cast<size_t>(packet[0] & 0x0f);
  if ((packet[0] & 0x10) != 0) {
    if (header + 4 > size) return false;
    header += 4 + 4 * static_cast<size_t>(U16(packet + header + 2));
  }
  size_t padding = 0;
  if ((packet[0] & 0x20) != 0 && size > 0) padding = packet[size - 1];
  if (header + padding > size) return false;
  *payload = packet + header;
  *length = size - header - padding;
  return true;
}

}  // namespace

int64_t RtpStreamCounter::Unwrap(uint16_t sequence) {
  if (!have_sequence_) {
    have_sequence_ = true;
    last_unwrapped_ = sequence;
    return last_unwrapped_;
  }
  const int16_t delta = static_cast<int16_t>(sequence - static_cast<uint16_t>(last_unwrapped_));
  const int64_t unwrapped = last_unwrapped_ + delta;
  last_unwrapped_ = std::max(last_unwrapped_, unwrapped);
  return unwrapped;
}

int64_t RtpStreamCounter::Peek(uint16_t sequence) const {
  if (!have_sequence_) return sequence;
  return last_unwrapped_ + static_cast<int16_t>(sequence - static_cast<uint16_t>(last_unwrapped_));
}

void RtpStreamCounter::OnRtp(const uint8_t* packet, size_t size, int64_t now_ms) {
  ++counts_.received;
  if (first_ms_ < 0) first_ms_ = now_ms;
  const size_t second = static_cast<size_t>((now_ms - first_ms_) / 1000);
  if (bytes_per_second_.size() <= second) bytes_per_second_.resize(second + 1, 0);
  bytes_per_second_[second] += size;

  const uint8_t* payload = nullptr;
  size_t length = 0;
  if (!PayloadOf(packet, size, &payload, &length)) return;
  const uint8_t pt = packet[1] & 0x7f;
  const bool marker = (packet[1] & 0x80) != 0;
  const uint16_t sequence = U16(packet + 2);
  const uint32_t timestamp = U32(packet + 4);
  const int64_t unwrapped = Unwrap(sequence);

  // A padding-only packet may share its number with the next media packet: it never takes
  // that number's place.
  if (length == 0) {
    ++counts_.padding;
    padding_.insert(unwrapped);
    return;
  }
  const bool copy = arrived_.count(unwrapped) != 0;
  auto nack = nacked_.find(sequence);
  if (nack != nacked_.end() && nack->second.answers < nack->second.requests) {
    ++nack->second.answers;
    ++counts_.retransmitted;
    if (!copy) ++counts_.rtx_recovered;
  } else if (copy) {
    ++counts_.duplicates;
    if (nack != nacked_.end()) {
      if (nack->second.missing_when_nacked && !nack->second.late_original_seen) {
        nack->second.late_original_seen = true;
      } else {
        ++counts_.extra_answers;
      }
    }
  }
  if (copy) return;
  arrived_.insert(unwrapped);

  // RED: each redundant block (F bit set) is its header followed by its data, then one byte for
  // the primary. A frame's header is 5 bytes (payload type, 14-bit timestamp offset, 10-bit
  // length, sequence distance); a repair block's is 6, its 10-bit field counting the header
  // minus one besides the data. The primary is media unless it is a repair packet: its header's
  // payload type is not always the media one.
  bool red = false;
  uint8_t inner_pt = pt;
  if (config_.red_pt != 0 && pt == config_.red_pt) {
    red = true;
    size_t pos = 0;
    while (pos < length && (payload[pos] & 0x80) != 0) {
      const uint8_t* h = payload + pos;
      const bool repair = (h[0] & 0x7f) == kRedRepairPt;
      const size_t header = repair ? kRedRepairHeader : kRedFrameHeader;
      if (pos + header > length) return;
      const size_t field = static_cast<size_t>(h[2] & 3) << 8 | h[3];
      const size_t block = repair ? header + field - 1 : header + field;
      if (pos + block > length) return;
      const uint32_t offset = static_cast<uint32_t>(h[1]) << 6 | h[2] >> 2;
      if (config_.audio && !repair) redundant_timestamps_.insert(timestamp - offset);
      pos += block;
    }
    if (pos >= length) return;
    inner_pt = payload[pos] & 0x7f;
  }
  if (config_.fec_pt != 0 && inner_pt == config_.fec_pt) {
    ++counts_.fec_packets;
    return;
  }
  if (!red && pt != config_.media_pt) return;
  ++counts_.media;
  media_[unwrapped] = {timestamp, marker};
  if (primary_timestamps_.insert(timestamp).second) frame_timestamps_.push_back(timestamp);
}

void RtpStreamCounter::OnNacked(const std::vector<uint16_t>& sequences) {
  for (uint16_t sequence : sequences) {
    Nack& nack = nacked_[sequence];
    if (nack.requests++ == 0) nack.missing_when_nacked = arrived_.count(Peek(sequence)) == 0;
  }
  counts_.nack_requests += static_cast<uint32_t>(sequences.size());
}

RtpStreamCounter::Counts RtpStreamCounter::counts() const {
  Counts out = counts_;
  out.nacked = static_cast<uint32_t>(nacked_.size());
  out.bitrate_bps.clear();
  for (uint64_t bytes : bytes_per_second_)
    out.bitrate_bps.push_back(static_cast<uint32_t>(bytes * 8));
  // A number carried only by padding counts as arrived: padding with a number of its own
  // leaves no gap. (Padding that shared its number with a media packet lost afterwards hides
  // that loss: the peer cannot tell the two kinds apart.)
  std::set<int64_t> seen = arrived_;
  seen.insert(padding_.begin(), padding_.end());
  if (!seen.empty()) {
    const int64_t span = *seen.rbegin() - *seen.begin() + 1;
    out.lost = static_cast<uint32_t>(span - static_cast<int64_t>(seen.size()));
  }
  out.frames = static_cast<uint32_t>(primary_timestamps_.size());
  for (uint32_t timestamp : redundant_timestamps_) {
    out.red_recovered += primary_timestamps_.count(timestamp) == 0;
  }
  // A video frame is complete when its packets, from the one after the previous frame's
  // marker to its own marker, all arrived. (A repair packet lost just before a frame makes
  // that frame count as incomplete: the peer cannot tell it from a lost media packet.)
  if (!config_.audio) {
    int64_t start = seen.empty() ? 0 : *seen.begin();
    for (const auto& [sequence, media] : media_) {
      if (!media.marker) continue;
      bool complete = true;
      for (int64_t s = start; s <= sequence && complete; ++s) complete = seen.count(s) != 0;
      out.frames_complete += complete;
      start = sequence + 1;
    }
  }
  return out;
}

std::map<uint32_t, std::vector<uint16_t>> ParseNacks(const uint8_t* packet, size_t size) {
  std::map<uint32_t, std::vector<uint16_t>> nacks;
  size_t pos = 0;
  while (pos + 4 <= size) {
    const size_t length = (static_cast<size_t>(U16(packet + pos + 2)) + 1) * 4;
    if (pos + length > size) break;
    if (packet[pos + 1] == kRtcpRtpfb && (packet[pos] & 0x1f) == kFmtNack &&
        length >= kRtcpFeedbackHeader) {
      std::vector<uint16_t>& list = nacks[U32(packet + pos + 8)];
      for (size_t fci = pos + kRtcpFeedbackHeader; fci + 4 <= pos + length; fci += 4) {
        const uint16_t pid = U16(packet + fci);
        const uint16_t blp = U16(packet + fci + 2);
        list.push_back(pid);
        for (int bit = 0; bit < 16; ++bit) {
          if ((blp >> bit) & 1) list.push_back(static_cast<uint16_t>(pid + bit + 1));
        }
      }
    }
    pos += length;
  }
  return nacks;
}

}  // namespace qivnet
