// Gives every assembled frame of one received stream an unwrapped 16-bit picture id and the
// picture ids it depends on, from this system's picture-id fields or, without them, from groups
// of pictures by sequence number; hands the frame on, stashes it until what it depends on is
// known, or drops it. Handles stream switches, a 50 s idle flush, a bound of 50 stashed frames
// and a sequence floor set by ClearTo. Thread-safe: one lock, held while the callback runs.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_VIDEO_CODING_RTP_FRAME_REFERENCE_FINDER_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_VIDEO_CODING_RTP_FRAME_REFERENCE_FINDER_H_

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include "common/rtcore/rtc_base/critical_section.h"
#include "qos_client/zamo/rtcore/modules/video_coding/packet_buffer.h"

namespace rtcore {
class Clock;
}

namespace rtcore_qos {
namespace video_coding {

class RtpFrameObject;

class OnCompleteFrameCallback {
 public:
  virtual ~OnCompleteFrameCallback() = default;
  virtual void OnCompleteFrame(std::unique_ptr<RtpFrameObject> frame) = 0;
};

// 15-bit picture ids, oldest first.
struct PictureIdOlderThan {
  bool operator()(uint16_t a, uint16_t b) const;
};

class RtpFrameReferenceFinder {
 public:
  // `clock` null: the process clock. `frame_callback` must outlive the finder.
  RtpFrameReferenceFinder(uint32_t ssrc, OnCompleteFrameCallback* frame_callback,
                          rtcore::Clock* clock = nullptr);
  ~RtpFrameReferenceFinder();

  void ManageFrame(std::unique_ptr<RtpFrameObject> frame);
  void PaddingReceived(uint16_t seq_num);
  void ClearTo(uint16_t seq_num);

  // Maps a 15-bit picture id to the 16-bit space, following the unwrap state.
  uint16_t UnwrapPictureIdForTest(uint16_t picture_id, int32_t state);

 private:
  enum FrameDecision { kStash = 0, kHandOff = 1, kDrop = 2 };

  FrameDecision ManageFrameInternal(RtpFrameObject* frame);
  FrameDecision ManageFrameH264(RtpFrameObject* frame);
  FrameDecision ManageFrameGeneric(RtpFrameObject* frame, int picture_id);
  void RetryStashedFrames();
  void UpdateLastPictureIdWithPadding(uint16_t seq_num);
  uint16_t UnwrapPictureId(uint16_t picture_id);
  void Reset();
  void LogFrame(const char* word, const RtpFrameObject& frame, FrameDecision decision) const;

  mutable rtc::CriticalSection crit_;
  std::map<uint16_t, std::pair<uint16_t, uint16_t>, SeqNumOlderThan> last_seq_num_gop_;
  int32_t last_picture_id_ = -1;
  int32_t last_stream_index_ = -1;
  uint16_t last_seq_num_ = 0;
  uint8_t last_stream_id_ = 0;
  std::set<uint16_t, SeqNumOlderThan> stashed_padding_;
  int32_t unwrap_state_ = -1;
  std::set<uint16_t, PictureIdOlderThan> not_yet_received_frames_;
  std::deque<std::unique_ptr<RtpFrameObject>> stashed_frames_;
  int32_t cleared_to_seq_num_ = -1;
  int64_t last_managed_ms_ = -1;
  rtcore::Clock* const clock_;
  const uint32_t ssrc_;
  OnCompleteFrameCallback* const frame_callback_;
  uint32_t managed_frames_[4] = {};
};

}  // namespace video_coding
}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_VIDEO_CODING_RTP_FRAME_REFERENCE_FINDER_H_
