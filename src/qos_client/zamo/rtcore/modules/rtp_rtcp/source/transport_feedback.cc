/*
 * Builds, writes and parses RTCP feedback that tells a sender which packets arrived and when.
 * SetBase fixes the first sequence number and the base time and must come before
 * AddReceivedPacket, which turns an arrival into a status symbol and a time delta. Symbols gather
 * in an open chunk that is encoded into encoded_chunks_ once the next symbol does not fit; deltas
 * go to packets_. Create writes the closed chunks, the open one and then the deltas. Parse runs
 * the other way and leaves its last chunk open.
 */
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/transport_feedback.h"

#include <algorithm>
#include <limits>

#include "common/rtcore/rtc_base/trace_event.h"
#include "qos_client/zamo/rtcore/common_types/zamo_log.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/byte_io.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_utility.h"

namespace rtcore_qos {
namespace rtcp {
namespace {
constexpr size_t kFixedSizeBytes = 4 + 8 + 8;  // header, common feedback, feedback header
constexpr size_t kChunkSizeBytes = 2;
}  // namespace

void TransportFeedback::ChunkAccumulator::Clear() {
  size_ = 0;
  all_same_ = true;
  has_large_ = false;
}

// Up to 7 symbols of any kind fit a two-bit chunk, up to 14 fit a one-bit chunk if none is 2, and
// beyond that only a run of one symbol can grow.
bool TransportFeedback::ChunkAccumulator::CanAdd(uint8_t symbol) const {
  if (size_ < kMaxTwoBitCapacity) return true;
  if (size_ < kMaxOneBitCapacity && !has_large_ && symbol != 2) return true;
  return size_ < kMaxRunLength && all_same_ && symbol == symbols_[0];
}

void TransportFeedback::ChunkAccumulator::Add(uint8_t symbol) {
  // Past 14 symbols only a run continues, and it needs no more than symbols_[0] and the count.
  if (size_ < kMaxOneBitCapacity) symbols_[size_] = symbol;
  ++size_;
  if (symbol != symbols_[0]) all_same_ = false;
  if (symbol == 2) has_large_ = true;
}

uint16_t TransportFeedback::ChunkAccumulator::EncodeRunLength() const {
  // The symbol sits in bits 13 and 14 and the count in the 13 bits below: five times symbol 1
  // gives 0x2005.
  return static_cast<uint16_t>(symbols_[0] << 13 | size_);
}

uint16_t TransportFeedback::ChunkAccumulator::EncodeOneBit() const {
  uint16_t chunk = 0x8000;
  for (size_t i = 0; i < size_; ++i) chunk = static_cast<uint16_t>(chunk | symbols_[i] << (13 - i));
  return chunk;
}

uint16_t TransportFeedback::ChunkAccumulator::EncodeTwoBit(size_t size) const {
  uint16_t chunk = 0xc000;
  for (size_t i = 0; i < size; ++i) {
    chunk = static_cast<uint16_t>(chunk | symbols_[i] << (12 - 2 * i));
  }
  return chunk;
}

// To be called only after CanAdd has refused a symbol, which implies at least 7 stored ones. At
// most 6 remain afterwards, so the refused symbol then fits. For example, ten mixed 0s and 1s
// followed by a 2 emit the first seven as two-bit symbols and keep three.
uint16_t TransportFeedback::ChunkAccumulator::Emit() {
  if (all_same_) {
    const uint16_t chunk = EncodeRunLength();
    Clear();
    return chunk;
  }
  if (size_ == kMaxOneBitCapacity) {
    const uint16_t chunk = EncodeOneBit();
    Clear();
    return chunk;
  }
  const uint16_t chunk = EncodeTwoBit(kMaxTwoBitCapacity);
  // Only a run may exceed 14 symbols, and a run is emitted above: the rest is stored.
  const size_t rest = size_ - kMaxTwoBitCapacity;
  std::copy(symbols_ + kMaxTwoBitCapacity, symbols_ + size_, symbols_);
  size_ = static_cast<uint16_t>(rest);
  all_same_ = true;
  has_large_ = false;
  for (size_t i = 0; i < rest; ++i) {
    if (symbols_[i] != symbols_[0]) all_same_ = false;
    if (symbols_[i] == 2) has_large_ = true;
  }
  return chunk;
}

uint16_t TransportFeedback::ChunkAccumulator::EncodeLast() const {
  if (all_same_) return EncodeRunLength();
  if (size_ <= kMaxTwoBitCapacity) return EncodeTwoBit(size_);
  return EncodeOneBit();
}

void TransportFeedback::ChunkAccumulator::Decode(uint16_t chunk, size_t max_size,
                                                 std::vector<uint8_t>* symbols) {
  if ((chunk & 0x8000) == 0) {
    const uint8_t symbol = (chunk >> 13) & 3;
    // The limit drops symbols that pad a chunk beyond the packet's status count.
    size_ = static_cast<uint16_t>(std::min<size_t>(chunk & 0x1fff, max_size));
    all_same_ = true;
    has_large_ = symbol >= 2;
    for (size_t i = 0; i < std::min<size_t>(size_, kMaxOneBitCapacity); ++i) symbols_[i] = symbol;
    symbols->insert(symbols->end(), size_, symbol);
  } else if ((chunk & 0x4000) == 0) {
    size_ = static_cast<uint16_t>(std::min(kMaxOneBitCapacity, max_size));
    all_same_ = false;
    has_large_ = false;
    for (size_t i = 0; i < size_; ++i) {
      symbols_[i] = (chunk >> (13 - i)) & 1;
      symbols->push_back(symbols_[i]);
    }
  } else {
    size_ = static_cast<uint16_t>(std::min(kMaxTwoBitCapacity, max_size));
    all_same_ = false;
    has_large_ = true;
    for (size_t i = 0; i < size_; ++i) {
      symbols_[i] = (chunk >> (12 - 2 * i)) & 3;
      symbols->push_back(symbols_[i]);
    }
  }
}

void TransportFeedback::SetBase(uint16_t base_sequence, int64_t ref_timestamp_us) {
  base_seq_no_ = base_sequence;
  base_time_ticks_ =
      static_cast<int32_t>((ref_timestamp_us % kTimeWrapPeriodUs) / kBaseScaleFactor);
  // Taken from the rounded base, not from ref_timestamp_us, so the first delta also carries what
  // the division cut off.
  last_timestamp_us_ = GetBaseTimeUs();
}

bool TransportFeedback::AddReceivedPacket(uint16_t sequence_number, int64_t timestamp_us) {
  int64_t delta_full = (timestamp_us - last_timestamp_us_) % kTimeWrapPeriodUs;
  if (delta_full > kTimeWrapPeriodUs / 2) delta_full -= kTimeWrapPeriodUs;
  // Division truncates towards zero, so half a tick is added away from zero first to round to the
  // nearest tick.
  delta_full += delta_full < 0 ? -(kDeltaScaleFactor / 2) : kDeltaScaleFactor / 2;
  delta_full /= kDeltaScaleFactor;
  if (delta_full < std::numeric_limits<int16_t>::min() ||
      delta_full > std::numeric_limits<int16_t>::max()) {
    ZAMO_LOG(kLogWarning) << "Delta value too large ( >= 2^16 ticks )";
    return false;
  }
  const int16_t delta = static_cast<int16_t>(delta_full);

  const uint16_t next_seq_no = static_cast<uint16_t>(base_seq_no_ + num_seq_no_);
  if (sequence_number != next_seq_no) {
    // Rejects duplicates and packets older than the last one recorded. Gaps are filled with symbol
    // 0 below, so 13 after 9 adds it for 10, 11 and 12.
    if (!IsNewerSequenceNumber(sequence_number, static_cast<uint16_t>(next_seq_no - 1))) {
      return false;
    }
    for (uint16_t n = next_seq_no; n != sequence_number; ++n) {
      if (!AddSymbol(0)) return false;
    }
  }
  // The symbol equals the number of delta bytes: 4 ticks take one, while 300 or -1 take two.
  const uint8_t symbol = delta >= 0 && delta <= 0xff ? 1 : 2;
  if (!AddSymbol(symbol)) return false;
  packets_.emplace_back(sequence_number, delta);
  // Advances by the rounded delta, as Parse does, so rounding errors do not add up.
  last_timestamp_us_ += delta * kDeltaScaleFactor;
  size_bytes_ += symbol;
  return true;
}

// All checks precede the changes, so a refused symbol leaves the state as it was. The open chunk's
// 2 bytes are counted when its first symbol arrives; the delta bytes are tested here but added by
// AddReceivedPacket.
bool TransportFeedback::AddSymbol(uint8_t symbol) {
  if (num_seq_no_ == std::numeric_limits<uint16_t>::max()) return false;
  const size_t extra = last_chunk_.Empty() ? kChunkSizeBytes : 0;
  if (size_bytes_ + symbol + extra > kMaxSizeBytes) return false;
  if (last_chunk_.CanAdd(symbol)) {
    size_bytes_ += extra;
  } else {
    if (size_bytes_ + symbol + kChunkSizeBytes > kMaxSizeBytes) return false;
    encoded_chunks_.push_back(last_chunk_.Emit());
    size_bytes_ += kChunkSizeBytes;
  }
  last_chunk_.Add(symbol);
  ++num_seq_no_;
  return true;
}

void TransportFeedback::Clear() {
  num_seq_no_ = 0;
  last_timestamp_us_ = GetBaseTimeUs();
  packets_.clear();
  encoded_chunks_.clear();
  last_chunk_.Clear();
  size_bytes_ = kFixedSizeBytes;
}

bool TransportFeedback::Parse(const CommonHeader& packet) {
  rtcore::tracing::ScopedTraceEvent trace("rtcore", "TransportFeedback::Parse", nullptr, nullptr,
                                          nullptr, nullptr);
  const size_t size = packet.payload_size_bytes();
  if (size < kMinPayloadSizeBytes) {
    ZAMO_LOG(kLogWarning) << "Buffer too small (" << size
                          << " bytes) to fit a FeedbackPacket. Minimum size = "
                          << kMinPayloadSizeBytes;
    return false;
  }
  const uint8_t* const payload = packet.payload();
  ParseCommonFeedback(payload);
  base_seq_no_ = ReadBe16(payload + 8);
  const uint16_t status_count = ReadBe16(payload + 10);
  // Shifting up and back extends the sign of the 24-bit value: 0xffffff becomes -1.
  base_time_ticks_ = static_cast<int32_t>(ReadBe24(payload + 12) << 8) >> 8;
  feedback_seq_ = payload[15];
  // Must follow the base time, from which it sets last_timestamp_us_.
  Clear();
  if (status_count == 0) {
    ZAMO_LOG(kLogWarning) << "Empty feedback messages not allowed.";
    return false;
  }

  std::vector<uint8_t> symbols;
  symbols.reserve(status_count);
  size_t index = 16;
  while (symbols.size() < status_count) {
    if (size - index < kChunkSizeBytes) {
      ZAMO_LOG(kLogWarning) << "Buffer overflow while parsing packet.";
      Clear();
      return false;
    }
    const uint16_t chunk = ReadBe16(payload + index);
    index += kChunkSizeBytes;
    // The final chunk is taken off the list again after the loop, because Create writes
    // last_chunk_ separately and would otherwise write it twice.
    encoded_chunks_.push_back(chunk);
    last_chunk_.Decode(chunk, status_count - symbols.size(), &symbols);
  }
  // The last chunk stays open.
  encoded_chunks_.pop_back();
  num_seq_no_ = status_count;

  uint16_t seq_no = base_seq_no_;
  for (uint8_t symbol : symbols) {
    if (symbol == 3) {
      Clear();
      ZAMO_LOG(kLogWarning) << "Invalid delta_size for seq_no " << seq_no;
      return false;
    }
    if (size - index < symbol) {
      ZAMO_LOG(kLogWarning) << "Buffer overflow while parsing packet.";
      Clear();
      return false;
    }
    if (symbol != 0) {
      // One byte is unsigned, 0 to 255; two bytes are signed.
      const int16_t delta =
          symbol == 1 ? payload[index] : static_cast<int16_t>(ReadBe16(payload + index));
      index += symbol;
      packets_.emplace_back(seq_no, delta);
      last_timestamp_us_ += delta * kDeltaScaleFactor;
    }
    ++seq_no;
  }
  size_bytes_ = kHeaderLength + index;
  return true;
}

bool TransportFeedback::Create(uint8_t* packet, size_t* index, size_t max_length,
                               PacketReadyCallback* callback) const {
  if (num_seq_no_ == 0) return false;
  if (!MakeRoom(packet, index, max_length, callback)) return false;
  const size_t position_end = *index + BlockLength();
  WriteHeader(kFeedbackMessageType, kPacketType, LengthField(), packet, index);
  CreateCommonFeedback(packet + *index);
  *index += kCommonFeedbackLength;
  WriteBe16(packet + *index, base_seq_no_);
  WriteBe16(packet + *index + 2, num_seq_no_);
  WriteBe24(packet + *index + 4, static_cast<uint32_t>(base_time_ticks_) & 0xffffff);
  packet[*index + 7] = feedback_seq_;
  *index += 8;
  for (uint16_t chunk : encoded_chunks_) {
    WriteBe16(packet + *index, chunk);
    *index += kChunkSizeBytes;
  }
  if (!last_chunk_.Empty()) {
    // EncodeLast leaves the chunk open, so packets can still be added after writing.
    WriteBe16(packet + *index, last_chunk_.EncodeLast());
    *index += kChunkSizeBytes;
  }
  // Only received packets have an entry here, so symbol 0 has no delta bytes.
  for (const ReceivedPacket& received : packets_) {
    const int16_t delta = received.delta_ticks();
    if (delta >= 0 && delta <= 0xff) {
      packet[(*index)++] = static_cast<uint8_t>(delta);
    } else {
      WriteBe16(packet + *index, static_cast<uint16_t>(delta));
      *index += 2;
    }
  }
  while (*index < position_end) packet[(*index)++] = 0;
  return true;
}

}  // namespace rtcp
}  // namespace rtcore_qos
