// The first stage of the received-video jitter buffer: a ring of packets addressed by sequence
// number (slot = number mod size, size a power of two that doubles on collisions up to a
// maximum). It tracks the missing sequence numbers and, as soon as a continuous run from a
// frame-begin packet to a marker packet is stored, builds an RtpFrameObject that copies the
// payloads out and hands it to the frame callback. Packets stay stored until ClearTo, Clear
// or an overwrite.
//
// Thread-safe: every operation holds the buffer's re-entrant lock; frames reach the callback
// after it is released, so the callback may call back in. Reference counted; every frame
// holds a reference.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_VIDEO_CODING_PACKET_BUFFER_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_VIDEO_CODING_PACKET_BUFFER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "common/rtcore/rtc_base/critical_section.h"
#include "common/rtcore/rtc_base/ref_count.h"
#include "common/rtcore/rtc_base/scoped_refptr.h"
#include "qos_client/zamo/rtcore/common_types/wrap_around.h"
#include "qos_client/zamo/rtcore/modules/video_coding/vcm_received_packet.h"

namespace rtcore {
class Clock;
}

namespace rtcore_qos {
namespace video_coding {

class RtpFrameObject;

class OnReceivedFrameCallback {
 public:
  virtual ~OnReceivedFrameCallback() = default;
  // Takes ownership of one assembled frame.
  virtual void OnFrameAssembled(std::unique_ptr<RtpFrameObject> frame) = 0;
};

// Orders 16-bit numbers oldest first with the wrap-around rule.
struct SeqNumOlderThan {
  bool operator()(uint16_t a, uint16_t b) const { return IsNewerSequenceNumber(b, a); }
};

class PacketBuffer : public rtc::RefCountInterface {
 public:
  static constexpr size_t kStartSize = 512;
  static constexpr size_t kMaxSize = 65536;

  // Both sizes must be powers of two with start <= max. `callback` must outlive the buffer.
  static rtc::scoped_refptr<PacketBuffer> Create(uint32_t ssrc, rtcore::Clock* clock,
                                                 size_t start_buffer_size, size_t max_buffer_size,
                                                 OnReceivedFrameCallback* callback);

  // Stores the packet (its payload moves in); false when it is refused (too old after a
  // clear, or no room), true otherwise, duplicates included.
  virtual bool InsertPacket(VCMReceivedPacket* packet);
  // A padding packet: not stored, but it counts for the missing set and continuity.
  void OnPaddingPacket(uint16_t seq_num);
  // Frees every packet up to and including `seq_num`; `summarize` logs what was freed.
  void ClearTo(uint16_t seq_num, bool summarize);
  void Clear();

  std::optional<int64_t> LastPacketTimeMs() const;
  std::optional<int64_t> LastKeyFramePacketTimeMs() const;

  // Copies the frame's payloads back to back; false when a packet on the way is gone or
  // replaced, or when they would not fit `capacity`.
  virtual bool CopyBitstream(const RtpFrameObject* frame, uint8_t* destination, size_t capacity);
  // The stored packet `seq_num`, or null (with an error log). Callers hold the lock.
  virtual VCMReceivedPacket* FindPacket(uint16_t seq_num);
  // Called when a frame is destroyed; its packets stay until cleared or overwritten.
  virtual void ReleaseFrame(RtpFrameObject* frame);

  size_t size() const;
  std::set<uint16_t, SeqNumOlderThan> MissingPackets() const;
  // Frames dropped because their bitstream could not be copied.
  uint32_t lost_frames() const;

  rtc::CriticalSection* lock() const { return &crit_; }

 protected:
  PacketBuffer(uint32_t ssrc, rtcore::Clock* clock, size_t start_buffer_size,
               size_t max_buffer_size, OnReceivedFrameCallback* callback);
  ~PacketBuffer() override;

 private:
  struct SlotInfo {
    uint16_t seq_num = 0;
    bool frame_begin = false;
    bool frame_end = false;
    bool used = false;
    bool continuous = false;
    bool frame_created = false;
  };

  bool ExpandBufferSize();
  bool PotentialNewFrame(uint16_t seq_num) const;
  std::vector<std::unique_ptr<RtpFrameObject>> FindFrames(uint16_t seq_num);
  void UpdateMissingPackets(uint16_t seq_num);
  void FreeSlot(size_t index);
  void DeliverFrames(std::vector<std::unique_ptr<RtpFrameObject>> frames);
  void ClearLocked();

  rtcore::Clock* const clock_;
  mutable rtc::CriticalSection crit_;
  const uint32_t ssrc_;
  size_t size_;
  const size_t max_size_;
  uint16_t first_seq_num_ = 0;
  uint16_t insert_count_ = 0;
  bool first_packet_received_ = false;
  bool is_cleared_to_first_seq_num_ = false;
  std::vector<VCMReceivedPacket> data_buffer_;
  std::vector<SlotInfo> sequence_buffer_;
  OnReceivedFrameCallback* const received_frame_callback_;
  std::optional<int64_t> last_received_packet_ms_;
  std::optional<int64_t> last_received_keyframe_packet_ms_;
  std::optional<uint16_t> newest_inserted_seq_num_;
  std::set<uint16_t, SeqNumOlderThan> missing_packets_;
  uint32_t temporal_frames_[4] = {};
  uint32_t frames_found_ = 0;
  uint32_t key_frames_found_ = 0;
  uint32_t lost_frames_ = 0;
  int64_t last_stats_log_ms_ = 0;
};

}  // namespace video_coding
}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_VIDEO_CODING_PACKET_BUFFER_H_
