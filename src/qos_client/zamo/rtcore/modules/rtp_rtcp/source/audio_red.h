// Audio redundancy (payload type 127). The sender rewrites every outgoing audio packet into a
// RED packet whose payload carries copies of earlier frames (chosen by distance tables that
// follow the published loss situation) in front of the current one, or, at a low bitrate with no
// redundancy wanted, holds frames back and packs three 20 ms frames into one packet. Requested
// retransmissions are rebuilt the same way. The receiver splits a RED packet back into plain RTP
// packets, once per frame.
//
// Block layout: a redundant block is a 5-byte header {F=1 | payload type; timestamp offset
// (14 bits); length (10 bits); sequence-number offset (8 bits)} and its data; a repair block
// (payload type 125, skipped) a 6-byte header and its data; the primary block one byte
// {F=0 | payload type} and the current frame to the end of the packet.
//
// AudioRedSender: SendAudioRed (send path) and RepackResendPackets (RTCP NACK path) may run on
// different threads; the history is guarded by its lock, the rest is the send path's.
// AudioRedReceiver: the audio receive stream's thread only.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_AUDIO_RED_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_AUDIO_RED_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <vector>

#include "common/rtcore/rtc_base/critical_section.h"
#include "common/rtcore/rtc_base/scoped_refptr.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rs_forward_error_correction.h"

namespace rtcore {
class Clock;
}

namespace rtcore_qos {

struct EngineConfig;
class RtpPacketToSend;

constexpr uint8_t kAudioRedPayloadType = 127;
constexpr uint8_t kAudioRedRepairPayloadType = 125;

class AudioRedSender {
 public:
  static constexpr int kPacketType20Ms = 0;
  static constexpr int kPacketType60Ms = 1;
  static constexpr int kHistorySlots = 200;
  static constexpr size_t kMaxStoredFrame = 900;
  static constexpr size_t kSlotBytes = 904;
  static constexpr size_t kRedBufferBytes = 1504;
  static constexpr int64_t kMaxRedAgeMs = 250;
  static constexpr int64_t kStatsWindowMs = 10000;
  static constexpr uint64_t kPacketsPerLogLine = 500;

  using PacketList = std::list<std::unique_ptr<RtpPacketToSend>>;

  // `shared_state` may be null: then only the primary block is sent.
  explicit AudioRedSender(EngineConfig* shared_state);
  AudioRedSender(const AudioRedSender&) = delete;
  AudioRedSender& operator=(const AudioRedSender&) = delete;

  // True: `packet` is now the RED packet, to be sent. False: drop it (held back for 60 ms
  // packing, in which case it is unchanged, or the RED payload did not fit).
  bool SendAudioRed(RtpPacketToSend* packet);
  // Takes packets from the back of `requested` and returns those to resend: each one a primary
  // with the older requested frames as redundancy.
  PacketList RepackResendPackets(PacketList& requested);

 private:
  struct Slot {
    std::array<uint8_t, kSlotBytes> packet{};
    size_t length = 0;  // 0: empty
    uint8_t payload_type = 0;
    size_t header_size = 0;
    size_t payload_size = 0;
    uint16_t sequence_number = 0;
    uint32_t timestamp = 0;
    int64_t capture_time_ms = 0;
  };
  // The current frame, as the primary block of a packet.
  struct Envelope {
    const uint8_t* payload = nullptr;
    uint8_t payload_type = 0;
    uint16_t sequence_number = 0;
    uint32_t timestamp = 0;
    size_t payload_size = 0;  // payload and padding
  };
  enum ChunkResult { kNotPackable = 1, kNoRoom = 2, kWritten = 3 };

  void UpdateStatistics(const Envelope& frame);
  void StoreFrame(const RtpPacketToSend& packet);
  void UpdatePacketBuildType();
  // Appends the redundant blocks to `out`; returns their count.
  int AddRedChunks(const Envelope& primary, std::vector<uint8_t>* out);
  int FindRedIndex(int distance) const;
  int FindIndexBySequenceNumber(uint16_t sequence_number) const;
  ChunkResult BuildRedChunk(const Envelope& primary, const Slot& slot, std::vector<uint8_t>* out);
  static Envelope SlotEnvelope(const Slot& slot);
  static void AppendPrimary(const Envelope& primary, std::vector<uint8_t>* out);
  // Puts `red` into `packet` as its payload with payload type 127; false when it does not fit.
  static bool WriteRedPayload(const std::vector<uint8_t>& red, RtpPacketToSend* packet);

  EngineConfig* const shared_state_;
  rtcore::Clock* const clock_;
  const std::vector<int> base_distances_;
  const std::vector<int> medium_run_distances_;
  const std::vector<int> long_run_distances_;

  rtc::CriticalSection history_crit_;
  std::vector<Slot> history_;  // guarded by history_crit_
  int write_index_ = 0;        // guarded by history_crit_

  // Send path only.
  int build_type_ = kPacketType20Ms;
  int held_back_ms_ = 0;
  bool window_open_ = false;
  int64_t window_start_ms_ = 0;
  uint16_t window_first_seq_ = 0;
  uint16_t window_last_seq_ = 0;
  uint32_t window_first_ts_ = 0;
  uint32_t window_last_ts_ = 0;
  uint64_t window_frames_ = 0;
  uint64_t window_red_packets_ = 0;
  uint64_t window_red_bytes_ = 0;
  uint64_t red_packets_built_ = 0;
};

class AudioRedReceiver {
 public:
  using Packet = RsForwardErrorCorrection::Packet;
  static constexpr size_t kMaxPacketLength = 1500;
  static constexpr int kRingSize = 200;

  AudioRedReceiver();
  ~AudioRedReceiver();
  AudioRedReceiver(const AudioRedReceiver&) = delete;
  AudioRedReceiver& operator=(const AudioRedReceiver&) = delete;

  static bool PayloadTypeIsNot127(const uint8_t* packet, size_t length);
  // 0 with the rebuilt RTP packets of the frames not delivered before appended to `out`, oldest
  // first; -1 with `out` emptied for a malformed packet.
  int InsertPacket(const uint8_t* packet, size_t length,
                   std::vector<rtc::scoped_refptr<Packet>>* out);

 private:
  struct ReceivedEntry {
    uint16_t sequence_number;
    uint16_t payload_length;
    uint32_t timestamp;
  };
  struct Block {
    bool primary = false;
    uint8_t payload_type = 0;
    uint16_t sequence_number = 0;
    uint32_t timestamp = 0;
    const uint8_t* data = nullptr;
    size_t length = 0;
  };

  int ParseRedPacket(const uint8_t* packet, size_t length,
                     std::vector<std::pair<int, rtc::scoped_refptr<Packet>>>* rebuilt);
  bool IsDuplicate(uint16_t sequence_number, uint32_t timestamp, size_t length) const;
  bool HandleChunk(const uint8_t* red, size_t header_length, size_t fixed_header_length,
                   const Block& block, uint16_t primary_sequence_number,
                   std::vector<std::pair<int, rtc::scoped_refptr<Packet>>>* rebuilt);

  std::array<uint16_t, kRingSize> ring_sequence_numbers_{};
  std::array<uint16_t, kRingSize> ring_lengths_{};
  std::array<uint32_t, kRingSize> ring_timestamps_{};
  std::vector<ReceivedEntry> pending_;
  uint8_t last_payload_type_ = 0;
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_AUDIO_RED_H_
