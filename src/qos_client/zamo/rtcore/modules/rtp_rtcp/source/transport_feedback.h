// Transport-wide congestion-control feedback (RTPFB format 15): which transport sequence
// numbers arrived and the arrival-time deltas between them, in 250 us ticks. The status
// symbols are packed incrementally into run-length, one-bit and two-bit chunks.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_TRANSPORT_FEEDBACK_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_TRANSPORT_FEEDBACK_H_

#include <vector>

#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtcp_packet.h"

namespace rtcore_qos {
namespace rtcp {

class TransportFeedback : public Rtpfb {
 public:
  static constexpr uint8_t kFeedbackMessageType = 15;
  static constexpr int64_t kDeltaScaleFactor = 250;   // us per delta tick
  static constexpr int64_t kBaseScaleFactor = 64000;  // us per reference tick
  static constexpr int64_t kTimeWrapPeriodUs = (int64_t{1} << 24) * kBaseScaleFactor;
  static constexpr size_t kMinPayloadSizeBytes = 18;
  static constexpr size_t kMaxSizeBytes = (1 << 16) * 4;

  class ReceivedPacket {
   public:
    ReceivedPacket(uint16_t sequence_number, int16_t delta_ticks)
        : sequence_number_(sequence_number), delta_ticks_(delta_ticks) {}
    uint16_t sequence_number() const { return sequence_number_; }
    int16_t delta_ticks() const { return delta_ticks_; }
    int32_t delta_us() const { return delta_ticks_ * static_cast<int32_t>(kDeltaScaleFactor); }

   private:
    uint16_t sequence_number_;
    int16_t delta_ticks_;
  };

  // Once, before any packet is added; `ref_timestamp_us` must not be negative.
  void SetBase(uint16_t base_sequence, int64_t ref_timestamp_us);
  void SetFeedbackSequenceNumber(uint8_t feedback_sequence) { feedback_seq_ = feedback_sequence; }
  uint8_t feedback_sequence_number() const { return feedback_seq_; }
  // False when the delta does not fit 16 bits of ticks, the number is not newer than the last
  // covered one, or the packet would grow past its limits.
  bool AddReceivedPacket(uint16_t sequence_number, int64_t timestamp_us);

  uint16_t GetBaseSequence() const { return base_seq_no_; }
  int64_t GetBaseTimeUs() const { return int64_t{base_time_ticks_} * kBaseScaleFactor; }
  uint16_t status_count() const { return num_seq_no_; }
  const std::vector<ReceivedPacket>& GetReceivedPackets() const { return packets_; }

  // False (warning) for a malformed packet; the report is then empty.
  bool Parse(const CommonHeader& packet);

  size_t BlockLength() const override { return (size_bytes_ + 3) & ~size_t{3}; }
  // False without writing when no status symbol was added.
  bool Create(uint8_t* packet, size_t* index, size_t max_length,
              PacketReadyCallback* callback) const override;

 private:
  // The open chunk: up to 14 stored symbols; runs are counted, not stored.
  class ChunkAccumulator {
   public:
    static constexpr size_t kMaxRunLength = 0x1fff;
    static constexpr size_t kMaxOneBitCapacity = 14;
    static constexpr size_t kMaxTwoBitCapacity = 7;

    bool Empty() const { return size_ == 0; }
    void Clear();
    bool CanAdd(uint8_t symbol) const;
    void Add(uint8_t symbol);
    // The chunk to emit when the next symbol does not fit; keeps what a two-bit vector leaves.
    uint16_t Emit();
    // The final chunk at writing time.
    uint16_t EncodeLast() const;
    // Decodes `chunk` with at most `max_size` symbols into this chunk and `symbols`.
    void Decode(uint16_t chunk, size_t max_size, std::vector<uint8_t>* symbols);

   private:
    uint16_t EncodeRunLength() const;
    uint16_t EncodeOneBit() const;
    uint16_t EncodeTwoBit(size_t size) const;

    uint8_t symbols_[kMaxOneBitCapacity] = {};
    uint16_t size_ = 0;
    bool all_same_ = true;
    bool has_large_ = false;
  };

  void Clear();
  bool AddSymbol(uint8_t symbol);

  uint16_t base_seq_no_ = 0;
  uint16_t num_seq_no_ = 0;
  int32_t base_time_ticks_ = 0;
  uint8_t feedback_seq_ = 0;
  int64_t last_timestamp_us_ = 0;
  std::vector<ReceivedPacket> packets_;
  std::vector<uint16_t> encoded_chunks_;
  ChunkAccumulator last_chunk_;
  size_t size_bytes_ = kHeaderLength + 16;
};

}  // namespace rtcp
}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_TRANSPORT_FEEDBACK_H_
