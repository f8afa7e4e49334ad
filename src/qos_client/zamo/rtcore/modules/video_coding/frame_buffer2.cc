/*
 * Orders received video frames by picture id and spatial layer, and hands them out once their
 * references allow it and their render time is near. InsertFrame links a frame to its references
 * and marks it continuous when the chain behind it is complete; NextFrame picks the first
 * continuous frame after the last decoded one whose references were already handed out. Both work
 * on frames_ under crit_, and an event tells NextFrame that the picture changed between its search
 * and its handover. Iterators into frames_ use end() for "none" and have to be reset whenever
 * their entry is erased.
 */
#include "qos_client/zamo/rtcore/modules/video_coding/frame_buffer2.h"

#include <algorithm>
#include <cstdlib>
#include <queue>
#include <utility>

#include "common/rtcore/rtc_base/clock.h"
#include "common/rtcore/rtc_base/logging.h"
#include "common/rtcore/rtc_base/time_utils.h"
#include "common/rtcore/rtc_base/trace_event.h"
#include "qos_client/zamo/rtcore/common_types/engine_config.h"
#include "qos_client/zamo/rtcore/common_types/wrap_around.h"
#include "qos_client/zamo/rtcore/common_types/zamo_log.h"
#include "qos_client/zamo/rtcore/modules/video_coding/jitter_estimator.h"
#include "qos_client/zamo/rtcore/modules/video_coding/timing.h"
#include "qos_client/zamo/rtcore/modules/video_coding/video_coding_defines.h"

namespace rtcore_qos {
namespace video_coding {
namespace {

constexpr char kSourcePath[] = "zamo/rtcore/modules/video_coding/frame_buffer2";
constexpr char kStreamJitterOption[] = "enable_stream_jitter_opt";
constexpr int64_t kFullLogIntervalMs = 1000;
constexpr int64_t kPullLogIntervalMs = 60000;

// __LINE__ expands where the macro is used, so a message carries the line of its own log
// statement.
#define FB_LOG(sev) \
  RTC_LOG_IF_ENABLED(sev, kSourcePath, __LINE__, ::rtc::sev) << ::rtcore_qos::kZamoLogPrefix

}  // namespace

// Picture ids compare by wrap-around age, so an id just after the wrap sorts behind those just
// before it. Within a picture, lower spatial layers come first, which places a layer directly
// after the one it is predicted from.
bool FrameBuffer::FrameKey::operator<(const FrameKey& rhs) const {
  if (picture_id == rhs.picture_id) return spatial_layer < rhs.spatial_layer;
  return IsNewerSequenceNumber(rhs.picture_id, picture_id);
}

// Returns false when the list is full. UpdateFrameInfoWithIncomingFrame checks the room
// beforehand, which is why it can ignore the result.
bool FrameBuffer::FrameInfo::AddDependent(const FrameKey& key) {
  if (num_dependent_frames >= kMaxNumDependentFrames) return false;
  dependent_frames[num_dependent_frames++] = key;
  return true;
}

// Yields how much later a frame came than its timestamp promised, relative to the previous
// accepted frame. Timestamps run at 90 ticks per ms: 3000 ticks count as 33 ms, so frames received
// 40 ms apart give a delay of 7. A negative delay means the frame came early.
bool FrameBuffer::InterFrameDelay::CalculateDelay(uint32_t timestamp, int64_t wall_time_ms,
                                                  int64_t* delay_ms) {
  // Zero marks that there is no previous frame; the first one only sets the baseline.
  if (prev_wall_clock_ms_ == 0) {
    prev_wall_clock_ms_ = wall_time_ms;
    prev_timestamp_ = timestamp;
    *delay_ms = 0;
    return true;
  }
  int wrap_change = 0;
  // A smaller value that is still ahead in 32-bit arithmetic has wrapped. From 0xFFFFFF00 to
  // 0x00000100 the difference is 0x200, so wrap_change becomes 1 and ticks comes out as 512.
  if (timestamp < prev_timestamp_) {
    if (static_cast<int32_t>(timestamp - prev_timestamp_) > 0) wrap_change = 1;
  } else if (static_cast<int32_t>(prev_timestamp_ - timestamp) > 0) {
    // The timestamp is numerically larger but lies behind the previous one, on the far side of a
    // wrap.
    wrap_change = -1;
  }
  wrap_arounds_ += wrap_change;
  // An older frame gives no usable delay. The previous time and timestamp stay untouched, so the
  // next frame is measured against the newest accepted one.
  if (wrap_change < 0 || (wrap_change == 0 && timestamp < prev_timestamp_)) {
    *delay_ms = 0;
    return false;
  }
  const int64_t ticks =
      static_cast<int64_t>(timestamp) - prev_timestamp_ + (int64_t{wrap_change} << 32);
  // Adding 0.5 before the cast rounds to the nearest ms; ticks cannot be negative here because
  // older timestamps were refused above.
  d_timestamp_ms_ = static_cast<int64_t>(static_cast<double>(ticks) / 90.0 + 0.5);
  *delay_ms = wall_time_ms - prev_wall_clock_ms_ - d_timestamp_ms_;
  prev_timestamp_ = timestamp;
  prev_wall_clock_ms_ = wall_time_ms;
  return true;
}

FrameBuffer::FrameBuffer(uint32_t ssrc, rtcore::Clock* clock, VCMJitterEstimator* jitter_estimator,
                         VCMTiming* timing, VCMReceiveStatisticsCallback* stats_callback)
    : ssrc_(ssrc),
      clock_(clock),
      new_continuous_frame_event_(false, false),
      jitter_estimator_(jitter_estimator),
      timing_(timing),
      last_decoded_frame_it_(frames_.end()),
      last_continuous_frame_it_(frames_.end()),
      next_frame_it_(frames_.end()),
      stats_callback_(stats_callback),
      stream_jitter_enabled_(OptionTable::Lookup(kStreamJitterOption, "true")) {}

FrameBuffer::~FrameBuffer() = default;

// Returns -1 when no frame is continuous. It does not lock, so the caller must hold crit_.
int64_t FrameBuffer::LastContinuousPictureId() const {
  return last_continuous_frame_it_ == frames_.end() ? -1
                                                    : last_continuous_frame_it_->first.picture_id;
}

// References must be older than the frame and distinct. A duplicate would be counted as two
// missing references and take two places in the same dependent list. Layer 0 has no lower layer,
// and spatial_layer - 1 would wrap to 255 for it.
bool FrameBuffer::ValidReferences(const FrameObject& frame) const {
  for (size_t i = 0; i < frame.num_references; ++i) {
    if (!IsNewerSequenceNumber(frame.picture_id, frame.references[i])) return false;
    for (size_t j = i + 1; j < frame.num_references; ++j) {
      if (frame.references[i] == frame.references[j]) return false;
    }
  }
  return !(frame.inter_layer_predicted && frame.spatial_layer == 0);
}

// Takes ownership of the frame and returns the picture id of the last continuous frame, or -1 if
// there is none. A dropped frame is not reported as an error: the caller just gets the value that
// holds after any clearing.
int64_t FrameBuffer::InsertFrame(std::unique_ptr<FrameObject> frame) {
  RTC_TRACE_EVENT0("rtcore", "FrameBuffer::InsertFrame");
  if (!frame) return -1;
  // Runs before the lock and before the checks, so frames dropped further down are reported too.
  if (stats_callback_) {
    stats_callback_->OnFrameCompleted(frame->num_references == 0, frame->Length(),
                                      frame->ArrivalTimeMs());
  }
  rtc::ScopedCriticalSection lock(&crit_);
  int64_t last_continuous = LastContinuousPictureId();
  const FrameKey key{frame->picture_id, frame->spatial_layer};

  if (!ValidReferences(*frame)) {
    FB_LOG(kLogWarning) << "Frame ssrc=" << ssrc_ << " with (picture_id:spatial_id) ("
                        << key.picture_id << ":" << int{key.spatial_layer}
                        << ") has invalid frame references, dropping frame.";
    return last_continuous;
  }

  // A full buffer is emptied together with its timing state, and the new frame then continues into
  // the empty buffer. The verbose message appears for each such frame, the warning at most once
  // per interval with the number collected since.
  if (static_cast<size_t>(num_frames_buffered_) >= kMaxFramesBuffered) {
    FB_LOG(kLogVerbose) << "Frame ssrc=" << ssrc_ << " with (picture_id:spatial_id) ("
                        << key.picture_id << ":" << int{key.spatial_layer}
                        << ") could not be inserted due to the frame "
                        << "buffer being full, dropping frame.";
    ++full_count_;
    const int64_t now_ms = clock_->NowMillis();
    if (now_ms - last_full_log_ms_ > kFullLogIntervalMs) {
      FB_LOG(kLogWarning) << "ssrc=" << ssrc_ << " During past 1 second:" << full_count_
                          << " frames should be inserted. Clear full Frame Buffer";
      full_count_ = 0;
      last_full_log_ms_ = now_ms;
    }
    ClearAndResetTiming();
    last_continuous = -1;
  }

  // Temporal layers are grouped in threes: 0 to 2 form group 0, 3 to 5 group 1. For spatial layer
  // 0 a change of group counts as a stream switch. A nonzero spatial layer is compared with the
  // last inserted one instead: layer 1 after 2 clears the buffer, layer 1 after 0 does not.
  const int temporal_group = frame->temporal_layer / 3;
  if ((key.spatial_layer != 0 && last_inserted_frame_stream_id_ != 0 &&
       last_inserted_frame_stream_id_ != key.spatial_layer) ||
      (key.spatial_layer == 0 && last_inserted_frame_temporal_layer_ != -1 &&
       last_inserted_frame_temporal_layer_ != temporal_group)) {
    FB_LOG(kLogInfo) << "ssrc=" << ssrc_
                     << " when simulcast downlink case, big and small switching was detected, "
                        "clearing buffer. frame->spatial_layer="
                     << int{key.spatial_layer}
                     << ", last_inserted_frame_stream_id_=" << last_inserted_frame_stream_id_
                     << ",  last_inserted_frame_temporal_layer_="
                     << last_inserted_frame_temporal_layer_
                     << ", frame->temporal_layer=" << frame->temporal_layer;
    ClearAndResetTiming();
    last_continuous = -1;
  }

  // The frame sorts at or before the last one handed out. If it has a newer timestamp and needs no
  // references, the sender's ids have jumped and decoding can restart from it; otherwise it is
  // simply too late.
  if (last_decoded_frame_it_ != frames_.end() && key <= last_decoded_frame_it_->first) {
    if (IsNewerTimestamp(frame->timestamp, last_decoded_frame_timestamp_) &&
        frame->num_references == 0) {
      FB_LOG(kLogWarning) << "ssrc=" << ssrc_
                          << " A jump in picture id was detected, clearing buffer.";
      ClearFramesAndHistory();
      last_continuous = -1;
    } else {
      FB_LOG(kLogWarning) << "Frame ssrc=" << ssrc_ << " with (picture_id:spatial_id) ("
                          << key.picture_id << ":" << int{key.spatial_layer}
                          << ") inserted after frame (" << last_decoded_frame_it_->first.picture_id
                          << ":" << int{last_decoded_frame_it_->first.spatial_layer}
                          << ") was handed off for decoding, dropping frame.";
      return last_continuous;
    }
  }

  // In a consistent order no key is both before the first and after the last entry. With
  // wrap-around ids this happens when the new id is too far from the buffered range, and keeping
  // both would break the ordering the map depends on.
  if (!frames_.empty() && key < frames_.begin()->first && frames_.rbegin()->first < key) {
    FB_LOG(kLogWarning) << "ssrc=" << ssrc_
                        << " A jump in picture id was detected, clearing buffer.";
    ClearFramesAndHistory();
    last_continuous = -1;
  }

  // The entry may already exist without a frame, created as a placeholder when a dependent arrived
  // first. Its dependent list must survive, so only an entry that already holds a frame counts as
  // a duplicate.
  auto info = frames_.emplace(key, FrameInfo()).first;
  if (info->second.frame) {
    FB_LOG(kLogWarning) << "Frame ssrc=" << ssrc_ << " with (picture_id:spatial_id) ("
                        << key.picture_id << ":" << int{key.spatial_layer}
                        << ") already inserted, dropping frame.";
    return last_continuous;
  }

  ++frames_inserted_;
  frame->frame_index = frames_inserted_;
  if (frame->GetFrameType() == kVideoFrameKey) {
    ++key_frames_inserted_;
    frame->key_frame_index = key_frames_inserted_;
  }

  // On refusal the entry stays in the map without a frame, so a later frame with the same key can
  // still fill it.
  if (!UpdateFrameInfoWithIncomingFrame(*frame, info)) return last_continuous;

  last_inserted_frame_temporal_layer_ = temporal_group;
  last_inserted_frame_stream_id_ = key.spatial_layer;
  UpdatePlayoutDelays(*frame);

  if (stream_jitter_enabled_) stream_jitter_.Update(frame->picture_id, frame->timestamp);
  jitter_estimator_->SetExtraDelay(stream_jitter_.target_ms());

  // The frame is moved only now; everything above still reads it through the pointer.
  info->second.frame = std::move(frame);
  ++num_frames_buffered_;

  // With nothing missing, this frame may also complete frames that arrived before it, so the last
  // continuous id is read again after propagation.
  if (info->second.num_missing_continuous == 0) {
    info->second.continuous = true;
    PropagateContinuity(info);
    last_continuous = LastContinuousPictureId();
    new_continuous_frame_event_.Set();
  }
  return last_continuous;
}

// Sets up two counters for the new frame: references that are not yet continuous, and references
// not yet handed out for decoding. For a frame that refers to decoded frame 10 and to buffered,
// continuous frame 11, both start at 2; the first drops to 0 at once, the second to 1 until
// NextFrame hands out 11.
bool FrameBuffer::UpdateFrameInfoWithIncomingFrame(const FrameObject& frame,
                                                   FrameMap::iterator info) {
  RTC_TRACE_EVENT0("rtcore", "FrameBuffer::UpdateFrameInfoWithIncomingFrame");
  const FrameKey key{frame.picture_id, frame.spatial_layer};
  const bool has_decoded = last_decoded_frame_it_ != frames_.end();

  // Check everything before changing anything, so a refused frame leaves no half-made links.
  // A reference whose dependent list is full would silently lose this frame as a dependent,
  // and the frame would never become continuous: refuse it instead.
  struct Reference {
    FrameKey key;
    bool decoded;
  };
  // One place more than the maximum reference count, for the lower spatial layer of the same
  // picture.
  Reference refs[FrameObject::kMaxFrameReferences + 1];
  size_t num_refs = 0;
  for (size_t i = 0; i < frame.num_references; ++i) {
    const FrameKey ref_key{frame.references[i], frame.spatial_layer};
    const bool decoded = has_decoded && ref_key <= last_decoded_frame_it_->first;
    auto ref_info = frames_.find(ref_key);
    // AdvanceLastDecodedFrame erases the frames it skips and trims old history. A reference in the
    // decoded range without an entry was thus skipped or has aged out, and cannot be relied on.
    if (decoded && ref_info == frames_.end()) {
      FB_LOG(kLogWarning) << "Frame ssrc=" << ssrc_ << " with (picture_id:spatial_id) ("
                          << key.picture_id << ":" << int{key.spatial_layer}
                          << " depends on a non-decoded frame more previous than "
                          << "the last decoded frame, dropping frame.";
      return false;
    }
    refs[num_refs++] = {ref_key, decoded};
  }
  if (frame.inter_layer_predicted) {
    const FrameKey ref_key{frame.picture_id, static_cast<uint8_t>(frame.spatial_layer - 1)};
    // The lower layer sorts directly before this frame, so if it was decoded it has to be the very
    // last decoded one.
    const bool decoded = has_decoded && last_decoded_frame_it_->first == ref_key;
    refs[num_refs++] = {ref_key, decoded};
  }
  for (size_t i = 0; i < num_refs; ++i) {
    // Decoded references get no dependent link, so a full list does not matter for them.
    if (refs[i].decoded) continue;
    auto ref_info = frames_.find(refs[i].key);
    if (ref_info != frames_.end() &&
        ref_info->second.num_dependent_frames >= FrameInfo::kMaxNumDependentFrames) {
      FB_LOG(kLogWarning) << "Frame ssrc=" << ssrc_ << " with (picture_id:spatial_id) ("
                          << key.picture_id << ":" << int{key.spatial_layer}
                          << ") references frame (" << refs[i].key.picture_id << ":"
                          << int{refs[i].key.spatial_layer}
                          << ") that has too many dependent frames, dropping frame.";
      return false;
    }
  }

  FrameInfo& self = info->second;
  self.num_missing_continuous = num_refs;
  self.num_missing_decodable = num_refs;
  for (size_t i = 0; i < num_refs; ++i) {
    if (refs[i].decoded) {
      --self.num_missing_continuous;
      --self.num_missing_decodable;
      continue;
    }
    // Creates an empty placeholder if the reference has not arrived, so that the link is in place
    // when it does.
    FrameInfo& ref_info = frames_[refs[i].key];
    // A reference that is already continuous will not be propagated again, so it is deducted here.
    // The link is still needed for PropagateDecodability.
    if (ref_info.continuous) --self.num_missing_continuous;
    ref_info.AddDependent(key);
  }
  return true;
}

// Walks breadth first through the dependents and lowers their missing count by one for each
// reference that became continuous. If 13 refers to 12 and 14 to 13, a late 12 makes all three
// continuous and moves the last continuous frame to 14.
void FrameBuffer::PropagateContinuity(FrameMap::iterator start) {
  RTC_TRACE_EVENT0("rtcore", "FrameBuffer::PropagateContinuity");
  // end() has no key to compare with, so the first continuous frame serves as the starting point.
  if (last_continuous_frame_it_ == frames_.end()) last_continuous_frame_it_ = start;
  std::queue<FrameMap::iterator> continuous;
  continuous.push(start);
  while (!continuous.empty()) {
    auto frame = continuous.front();
    continuous.pop();
    if (last_continuous_frame_it_->first < frame->first) last_continuous_frame_it_ = frame;
    for (size_t d = 0; d < frame->second.num_dependent_frames; ++d) {
      auto dependent = frames_.find(frame->second.dependent_frames[d]);
      if (dependent == frames_.end()) continue;
      // The count reaches zero once, so a frame enters the queue a single time even with several
      // references.
      if (--dependent->second.num_missing_continuous == 0) {
        dependent->second.continuous = true;
        continuous.push(dependent);
      }
    }
  }
}

// Called when a frame is handed out. Unlike continuity this goes one level deep, because a
// dependent's own dependents have to wait until it is handed out itself.
void FrameBuffer::PropagateDecodability(const FrameInfo& info) {
  RTC_TRACE_EVENT0("rtcore", "FrameBuffer::PropagateDecodability");
  for (size_t d = 0; d < info.num_dependent_frames; ++d) {
    auto dependent = frames_.find(info.dependent_frames[d]);
    if (dependent != frames_.end() && dependent->second.num_missing_decodable > 0) {
      --dependent->second.num_missing_decodable;
    }
  }
}

// Moves the last decoded position to the given entry, which must lie after the current one, and
// keeps the frame counts in step. The entry itself remains as history, so later frames can find it
// as a reference.
void FrameBuffer::AdvanceLastDecodedFrame(FrameMap::iterator decoded) {
  RTC_TRACE_EVENT0("rtcore", "FrameBuffer::AdvanceLastDecodedFrame");
  if (last_decoded_frame_it_ == frames_.end()) {
    last_decoded_frame_it_ = frames_.begin();
  } else {
    ++last_decoded_frame_it_;
  }
  --num_frames_buffered_;
  ++num_frames_history_;
  // Frames skipped over will never be decoded.
  while (last_decoded_frame_it_ != decoded) {
    // Placeholders were never counted as buffered. With 10 decoded, 11 a placeholder and 12
    // buffered, handing out 13 erases 11 and 12 and lowers the count by two: 12 here, 13 above.
    if (last_decoded_frame_it_->second.frame) --num_frames_buffered_;
    last_decoded_frame_it_ = frames_.erase(last_decoded_frame_it_);
  }
  // History grows by one per call, so removing a single entry is enough. Iterators to that entry
  // must become end() before the erase invalidates them.
  if (static_cast<size_t>(num_frames_history_) > kMaxFramesHistory) {
    auto oldest = frames_.begin();
    if (last_continuous_frame_it_ == oldest) last_continuous_frame_it_ = frames_.end();
    if (last_decoded_frame_it_ == oldest) last_decoded_frame_it_ = frames_.end();
    frames_.erase(oldest);
    --num_frames_history_;
  }
}

// A negative limit means the frame does not set one, and the current value in the timing stays.
void FrameBuffer::UpdatePlayoutDelays(const FrameObject& frame) {
  RTC_TRACE_EVENT0("rtcore", "FrameBuffer::UpdatePlayoutDelays");
  const PlayoutDelay& delay = frame.GetPlayoutDelay();
  if (delay.min_ms >= 0) timing_->SetMinPlayoutDelay(delay.min_ms);
  if (delay.max_ms >= 0) timing_->SetMaxPlayoutDelay(delay.max_ms);
}

// Passes the current timings to the statistics callback and changes nothing. The locals are
// uninitialised, so they are read only when GetTimings reports success.
void FrameBuffer::UpdateJitterDelay() {
  RTC_TRACE_EVENT0("rtcore", "FrameBuffer::UpdateJitterDelay");
  if (!stats_callback_) return;
  int decode_ms, max_decode_ms, current_delay_ms, target_delay_ms, jitter_buffer_ms,
      min_playout_delay_ms, render_delay_ms;
  if (timing_->GetTimings(&decode_ms, &max_decode_ms, &current_delay_ms, &target_delay_ms,
                          &jitter_buffer_ms, &min_playout_delay_ms, &render_delay_ms)) {
    stats_callback_->OnTimings(decode_ms, max_decode_ms, current_delay_ms, target_delay_ms,
                               jitter_buffer_ms, min_playout_delay_ms, render_delay_ms);
  }
}

// Decides only whether the timing has to be reset; the caller does the reset. A negative render
// time, one too far from now in either direction, or an excessive target delay counts as bad.
bool FrameBuffer::HasBadRenderTiming(const FrameObject& frame, int64_t now_ms) {
  const int64_t render_time_ms = frame.RenderTimeMs();
  if (render_time_ms < 0) return true;
  const int64_t distance_ms = std::abs(render_time_ms - now_ms);
  if (distance_ms > kMaxVideoDelayMs) {
    FB_LOG(kLogWarning) << "A frame ssrc=" << ssrc_
                        << " about to be decoded is out of the configured "
                        << "delay bounds (" << distance_ms << " > " << kMaxVideoDelayMs
                        << "). Resetting the video jitter buffer.";
    return true;
  }
  if (timing_->TargetDelay() > kMaxVideoDelayMs) {
    FB_LOG(kLogWarning) << "The video ssrc=" << ssrc_ << " target delay has grown larger than "
                        << kMaxVideoDelayMs << " ms.";
    return true;
  }
  return false;
}

// Clearing the map invalidates the stored iterators, so they are reset in the same step. A search
// result held by NextFrame becomes "none" this way. Jitter estimator, timing and last decoded
// timestamp are kept, which suits a mere jump in picture ids.
void FrameBuffer::ClearFramesAndHistory() {
  RTC_TRACE_EVENT0("rtcore", "FrameBuffer::UpdateJitterDelay");
  frames_.clear();
  last_decoded_frame_it_ = frames_.end();
  last_continuous_frame_it_ = frames_.end();
  next_frame_it_ = frames_.end();
  num_frames_history_ = 0;
  num_frames_buffered_ = 0;
  stream_jitter_.ResetHistogram();
}

// Used for a full buffer or a stream switch, where the delays learned so far and the last
// timestamp are given up as well.
void FrameBuffer::ClearAndResetTiming() {
  ClearFramesAndHistory();
  jitter_estimator_->Reset();
  timing_->Reset();
  last_decoded_frame_timestamp_ = 0;
}

// The caller must hold crit_. Positions that point to no frame are printed as picture id 0.
void FrameBuffer::LogTimeout() {
  auto pic = [this](FrameMap::iterator it) -> int {
    return it == frames_.end() ? 0 : it->first.picture_id;
  };
  FB_LOG(kLogWarning) << "frame next timeout ssrc=" << ssrc_ << ", buffsize=" << frames_.size()
                      << ", buffed=" << num_frames_buffered_
                      << ", last_decode=" << pic(last_decoded_frame_it_)
                      << ", last_pic=" << stream_jitter_.last_picture_id()
                      << ", last_continuous=" << pic(last_continuous_frame_it_)
                      << ", buffer_begin_pic=" << pic(frames_.begin()) << ", buffer_end_pic="
                      << (frames_.empty() ? 0 : frames_.rbegin()->first.picture_id)
                      << ", last_ts=" << stream_jitter_.last_timestamp()
                      << ", last_decode_ts=" << last_decoded_frame_timestamp_;
}

// Does not sleep: it returns kNoFrameYet at once while a frame is missing or not yet due, and the
// caller has to poll. The start of the wait is kept across calls, so with a limit of 3000 ms the
// first poll that comes 3000 ms or more after the wait began returns kTimeout. Searching and
// handing out take the lock separately, and the loop repeats if the event was set in between.
FrameBuffer::ReturnReason FrameBuffer::NextFrame(int64_t max_wait_time_ms,
                                                 std::unique_ptr<FrameObject>* frame_out) {
  RTC_TRACE_EVENT0("rtcore", "FrameBuffer::NextFrame");
  const int64_t latest_return_time_ms = clock_->NowMillis() + max_wait_time_ms;
  int64_t wait_ms = max_wait_time_ms;
  int64_t now_ms = 0;
  do {
    now_ms = clock_->NowMillis();
    {
      rtc::ScopedCriticalSection lock(&crit_);
      if (now_ms - last_pull_log_ms_ > kPullLogIntervalMs) {
        FB_LOG(kLogInfo) << "frame pulled ssrc=" << ssrc_ << ", rcv_f_cnt=" << frames_inserted_
                         << ", rcv_keyf_cnt=" << key_frames_inserted_
                         << ", out_cnt=" << frames_output_ << ", decoded_cnt=" << decoded_count_;
        last_pull_log_ms_ = now_ms;
      }
      // Reset under the lock and before the search, so an insertion or Stop that follows the
      // search is still noticed by the Wait at the loop's end.
      new_continuous_frame_event_.Reset();
      if (stopped_) return kStopped;

      wait_ms = max_wait_time_ms;
      next_frame_it_ = frames_.end();
      // Candidates lie strictly after the last decoded frame and no further than the last
      // continuous one.
      auto it = last_decoded_frame_it_ == frames_.end() ? frames_.begin()
                                                        : std::next(last_decoded_frame_it_);
      auto continuous_end = last_continuous_frame_it_ == frames_.end()
                                ? frames_.end()
                                : std::next(last_continuous_frame_it_);
      for (; it != continuous_end && it != frames_.end(); ++it) {
        // Continuity alone is not enough: a reference may be buffered but not handed out yet. The
        // first match in key order is taken, even if a later frame is due earlier.
        if (!it->second.continuous || it->second.num_missing_decodable > 0 || !it->second.frame) {
          continue;
        }
        FrameObject* frame = it->second.frame.get();
        next_frame_it_ = it;
        // The render time is fixed on the first visit, so repeated polls wait for the same moment.
        if (frame->RenderTimeMs() == -1) {
          frame->SetRenderTime(
              timing_->RenderTimeMs(frame->timestamp, now_ms, num_frames_buffered_));
        }
        wait_ms = timing_->MaxWaitingTime(frame->RenderTimeMs(), now_ms);
        break;
      }
      // Zero means no wait is running, so polls after the first keep the original start time.
      if (wait_start_ms_ == 0) wait_start_ms_ = now_ms;
    }

    // A positive minimum means that there is time left in this call and that the frame, if found,
    // is not due yet.
    if (std::min<int64_t>(wait_ms, latest_return_time_ms - now_ms) > 0) {
      if (now_ms - wait_start_ms_ < max_wait_time_ms) return kNoFrameYet;
      wait_start_ms_ = 0;
      rtc::ScopedCriticalSection lock(&crit_);
      LogTimeout();
      return kTimeout;
    }
    wait_start_ms_ = 0;
  } while (new_continuous_frame_event_.Wait(0));

  rtc::ScopedCriticalSection lock(&crit_);
  now_ms = clock_->NowMillis();
  // Either no frame was found, or the buffer was cleared after the search released the lock. The
  // retry gets just the remaining time; it enters NextFrame with crit_ already held, so crit_ must
  // be re-entrant.
  if (next_frame_it_ == frames_.end()) {
    const int64_t remaining_ms = latest_return_time_ms - now_ms;
    return remaining_ms > 0 ? NextFrame(remaining_ms, frame_out) : kTimeout;
  }

  // Leaves an entry without a frame behind, which searches skip and which serves as decoding
  // history.
  std::unique_ptr<FrameObject> frame = std::move(next_frame_it_->second.frame);
  frame->SetPullTimeUs(rtc::WallClockMicros());

  // The arrival of a retransmitted frame includes the time for the resend, which would distort the
  // jitter estimate.
  if (!frame->IsRetransmitted()) {
    int64_t frame_delay_ms;
    if (inter_frame_delay_.CalculateDelay(frame->timestamp, frame->ReceivedTimeMs(),
                                          &frame_delay_ms)) {
      jitter_estimator_->UpdateEstimate(frame_delay_ms, static_cast<uint32_t>(frame->Length()));
    }
    const double rtt_multiplier = protection_mode_ == kDefaultProtectionMode ? 0.0 : 1.0;
    timing_->SetJitterDelay(jitter_estimator_->GetJitterEstimate(rtt_multiplier));
    timing_->SetExtraDelay(static_cast<int>(jitter_estimator_->ExtraDelay()));
    timing_->UpdateCurrentDelay(frame->RenderTimeMs(), now_ms);
  }

  // The frame is still handed out. Its render time is computed again after the reset, so that it
  // follows from the fresh timing state.
  if (HasBadRenderTiming(*frame, now_ms)) {
    jitter_estimator_->Reset();
    timing_->Reset();
    frame->SetRenderTime(timing_->RenderTimeMs(frame->timestamp, now_ms, num_frames_buffered_));
  }

  UpdateJitterDelay();
  // Has to run before the position advances, because that step erases entries and this one reads
  // the frame's dependent list.
  PropagateDecodability(next_frame_it_->second);

  // Warns about a frame whose timestamp is not newer than the last one but does not hold it back.
  // A higher spatial layer of the same picture shares the timestamp and is expected. The
  // comparison needs the old position and timestamp, so both are updated afterwards.
  if (last_decoded_frame_it_ != frames_.end() &&
      (last_decoded_frame_timestamp_ == frame->timestamp ||
       IsNewerTimestamp(last_decoded_frame_timestamp_, frame->timestamp))) {
    const FrameKey& last = last_decoded_frame_it_->first;
    const bool higher_layer_of_same_picture = last_decoded_frame_timestamp_ == frame->timestamp &&
                                              last.picture_id == frame->picture_id &&
                                              last.spatial_layer < frame->spatial_layer;
    if (!higher_layer_of_same_picture) {
      FB_LOG(kLogWarning) << "Frame ssrc=" << ssrc_ << " with (timestamp:picture_id:spatial_id) ("
                          << frame->timestamp << ":" << frame->picture_id << ":"
                          << int{frame->spatial_layer} << ")"
                          << " sent to decoder after frame with"
                          << " (timestamp:picture_id:spatial_id) (" << last_decoded_frame_timestamp_
                          << ":" << last.picture_id << ":" << int{last.spatial_layer} << ").";
    }
  }

  AdvanceLastDecodedFrame(next_frame_it_);
  last_decoded_frame_timestamp_ = frame->timestamp;

  if (frame->GetFrameType() == kVideoFrameKey) {
    FB_LOG(kLogInfo) << "[first_frame] keyframe recv ssrc=" << ssrc_
                     << ", info key_idx: " << key_frames_inserted_
                     << " all_idx: " << frames_inserted_ << " out_idx: " << frames_output_
                     << " picid: " << frame->picture_id << " ariv_tm: " << frame->ArrivalTimeMs()
                     << " recv_ms: " << (frame->ReceivedTimeMs() - frame->ArrivalTimeMs())
                     << " wait_ms: " << (now_ms - frame->ReceivedTimeMs());
  }

  ++frames_output_;
  if (stats_callback_) {
    stats_callback_->OnFrameBufferCounts(static_cast<int>(frames_output_),
                                         static_cast<int>(frames_inserted_));
  }
  *frame_out = std::move(frame);
  const int64_t output_ms = clock_->NowMillis();
  FB_LOG(kLogVerbose) << "video rend interval:" << (output_ms - last_output_ms_);
  last_output_ms_ = output_ms;
  return kFrameFound;
}

void FrameBuffer::SetProtectionMode(int mode) {
  RTC_TRACE_EVENT0("rtcore", "FrameBuffer::SetProtectionMode");
  rtc::ScopedCriticalSection lock(&crit_);
  protection_mode_ = mode;
  FB_LOG(kLogInfo) << "FrameBuffer::SetProtectionMode mode " << mode;
}

// Clears the flag alone; frames buffered before Stop are still there.
void FrameBuffer::Start() {
  RTC_TRACE_EVENT0("rtcore", "FrameBuffer::Start");
  rtc::ScopedCriticalSection lock(&crit_);
  stopped_ = false;
}

// Setting the event makes a NextFrame call that is past its search loop around once more, see the
// flag and return kStopped.
void FrameBuffer::Stop() {
  RTC_TRACE_EVENT0("rtcore", "FrameBuffer::Stop");
  rtc::ScopedCriticalSection lock(&crit_);
  stopped_ = true;
  new_continuous_frame_event_.Set();
}

void FrameBuffer::IncrementDecodedCount() {
  rtc::ScopedCriticalSection lock(&crit_);
  ++decoded_count_;
}

// Returns a copy made under the lock, so the caller does not see later updates.
StreamJitterEstimate FrameBuffer::StreamJitterForTest() const {
  rtc::ScopedCriticalSection lock(&crit_);
  return stream_jitter_;
}

size_t FrameBuffer::NumFramesInMapForTest() const {
  rtc::ScopedCriticalSection lock(&crit_);
  return frames_.size();
}

}  // namespace video_coding
}  // namespace rtcore_qos
