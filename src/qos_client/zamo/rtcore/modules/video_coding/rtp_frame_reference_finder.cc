/*
 * Decides whether assembled video frames can go on to the frame callback, and fills in their
 * picture_id and references. ManageFrame takes a frame, ManageFrameInternal reaches a verdict from
 * codec type and header fields, and the frame is handed off, kept in stashed_frames_ or dropped. A
 * hand-off or newly received padding can supply what a stashed frame waits for, so both lead to
 * RetryStashedFrames. ManageFrame, PaddingReceived and ClearTo take crit_; the private steps
 * behind them rely on that lock, and the callback runs while it is held.
 */
#include "qos_client/zamo/rtcore/modules/video_coding/rtp_frame_reference_finder.h"

#include <algorithm>
#include <optional>

#include "common/rtcore/rtc_base/clock.h"
#include "qos_client/zamo/rtcore/common_types/wrap_around.h"
#include "qos_client/zamo/rtcore/common_types/zamo_log.h"
#include "qos_client/zamo/rtcore/modules/video_coding/frame_object.h"

namespace rtcore_qos {
namespace video_coding {
namespace {

constexpr uint16_t kPicIdLength = 1 << 15;
constexpr uint16_t kHalfPicId = 1 << 14;
constexpr int64_t kIdleFlushMs = 50000;
constexpr size_t kMaxStashedFrames = 50;
constexpr uint16_t kMaxClearedAge = 999;
constexpr uint16_t kMaxPaddingAge = 100;
constexpr uint16_t kMaxNotYetReceivedAge = 100;
constexpr uint16_t kMaxGopAge = 100;
constexpr int kMaxGopKeyDistance = 10000;

// Steps from b up to a on the 15-bit circle; 5 and 32767 give 6. Both arguments must be below
// kPicIdLength, otherwise the sum can turn negative before the modulo.
uint16_t PicIdForward(uint16_t a, uint16_t b) { return (a - b + kPicIdLength) % kPicIdLength; }

// The 15-bit relation: a is newer than b.
bool AheadOfPicId(uint16_t a, uint16_t b) {
  if (a == b) return false;
  const uint16_t forward = PicIdForward(a, b);
  const uint16_t backward = PicIdForward(b, a);
  // At a distance of exactly 16384 both directions are equally long. The larger value then counts
  // as newer, so that 16384 is ahead of 0 but 0 is not ahead of 16384.
  if (std::min(forward, backward) == kHalfPicId) return a > b;
  return forward <= kHalfPicId;
}

uint16_t AddPicId(uint16_t a, int delta) {
  // The second modulo brings negative sums back into range: 3 with delta -100 gives -97 and then
  // 32671.
  return static_cast<uint16_t>(((a + delta) % kPicIdLength + kPicIdLength) % kPicIdLength);
}

}  // namespace

// Sorts older ids first across the wrap, so 32767 comes before 2. This holds as long as the ids
// compared lie within half the circle.
bool PictureIdOlderThan::operator()(uint16_t a, uint16_t b) const { return AheadOfPicId(b, a); }

// A null clock selects the system clock. frame_callback is used without a null check and must stay
// valid while frames or padding come in.
RtpFrameReferenceFinder::RtpFrameReferenceFinder(uint32_t ssrc,
                                                 OnCompleteFrameCallback* frame_callback,
                                                 rtcore::Clock* clock)
    : clock_(clock ? clock : rtcore::Clock::SystemClock()),
      ssrc_(ssrc),
      frame_callback_(frame_callback) {}

RtpFrameReferenceFinder::~RtpFrameReferenceFinder() = default;

// Stashed frames are discarded without a hand-off. The GoP map, the stored padding and the clear
// mark are kept, which is why the idle flush lifts the mark itself.
void RtpFrameReferenceFinder::Reset() {
  stashed_frames_.clear();
  not_yet_received_frames_.clear();
  unwrap_state_ = -1;
  last_picture_id_ = -1;
}

void RtpFrameReferenceFinder::ManageFrame(std::unique_ptr<RtpFrameObject> frame) {
  rtc::ScopedCriticalSection lock(&crit_);
  const int64_t now_ms = clock_->NowMillis();
  if (last_managed_ms_ != -1 && now_ms - last_managed_ms_ > kIdleFlushMs) {
    cleared_to_seq_num_ = -1;
    Reset();
    ZAMO_LOG(kLogWarning) << "ManageFrame havenot any packet too long ,flush all buffer ssrc="
                          << ssrc_;
  }
  if (cleared_to_seq_num_ != -1) {
    const uint16_t cleared = static_cast<uint16_t>(cleared_to_seq_num_);
    const uint16_t first = frame->first_seq_num();
    // Drops frames that start before the mark, but at most 999 numbers back: with a mark of 2000,
    // 1001 to 1999 are dropped and 1000 passes. The 16-bit cast keeps the distance right across
    // the wrap.
    if (first != cleared && IsNewerSequenceNumber(cleared, first) &&
        static_cast<uint16_t>(cleared - first) <= kMaxClearedAge) {
      ZAMO_LOG(kLogWarning) << "Seq drop frame clear_seq=" << cleared_to_seq_num_
                            << ", frame_seq=" << first;
      return;
    }
  }
  // Frames dropped above do not get here, so they do not postpone the idle flush. After more than
  // 50 seconds of nothing else, the flush lifts the clear mark and such frames pass again.
  last_managed_ms_ = now_ms;
  const FrameDecision decision = ManageFrameInternal(frame.get());
  LogFrame("ManageFrame", *frame, decision);

  const std::optional<RtpVideoHeaderH264> header = frame->GetCodecHeader();
  if (header && header->temporal_id >= 0) {
    // The modulo keeps the index within the four counters. Frames are counted once on arrival,
    // whatever the verdict, and not again on a retry.
    ++managed_frames_[header->temporal_id % 4];
    frame->temporal_layer = static_cast<uint16_t>(header->temporal_id);
  }
  ZAMO_LOG(kLogVerbose) << "ManageFrame mgt_frames_n " << managed_frames_[0] << " "
                        << managed_frames_[1] << " " << managed_frames_[2] << " "
                        << managed_frames_[3];

  switch (decision) {
    case kHandOff:
      frame_callback_->OnCompleteFrame(std::move(frame));
      // The frame just released may be what a stashed one was waiting for.
      RetryStashedFrames();
      break;
    case kStash:
      // New frames go in at the front, so the back holds the one stashed longest. The check runs
      // before the insertion, so the list can reach 51 entries.
      if (stashed_frames_.size() > kMaxStashedFrames) {
        ZAMO_LOG(kLogWarning) << "Max drop frame picture_id=" << stashed_frames_.back()->picture_id
                              << " ssrc=" << ssrc_;
        stashed_frames_.pop_back();
      }
      stashed_frames_.push_front(std::move(frame));
      break;
    case kDrop:
      ZAMO_LOG(kLogWarning) << "Decision drop frame picture_id=" << frame->picture_id
                            << " ssrc=" << ssrc_;
      break;
  }
}

// Repeats until a pass hands nothing off, because a release can unblock a frame already passed
// over. With packet ranges 13 and 12 stashed in that order behind 11, the first pass releases 12
// and the second 13. Repeated passes end because the one before removed at least one frame.
void RtpFrameReferenceFinder::RetryStashedFrames() {
  bool complete_frame;
  do {
    complete_frame = false;
    for (auto it = stashed_frames_.begin(); it != stashed_frames_.end();) {
      const FrameDecision decision = ManageFrameInternal(it->get());
      LogFrame("RetryStashedFrames ", **it, decision);
      if (decision == kStash) {
        ++it;
      } else if (decision == kHandOff) {
        complete_frame = true;
        frame_callback_->OnCompleteFrame(std::move(*it));
        it = stashed_frames_.erase(it);
      } else {
        ZAMO_LOG(kLogWarning) << "Retry drop frame picture_id=" << (*it)->picture_id
                              << " ssrc=" << ssrc_;
        it = stashed_frames_.erase(it);
      }
    }
  } while (complete_frame);
}

RtpFrameReferenceFinder::FrameDecision RtpFrameReferenceFinder::ManageFrameInternal(
    RtpFrameObject* frame) {
  switch (frame->codec_type()) {
    case kVcmCodecH264:
    case kVcmCodecHevc:
    case 4:
    case 8:
    case kVcmCodecUnknown:
      return ManageFrameH264(frame);
    default:
      return kDrop;
  }
}

RtpFrameReferenceFinder::FrameDecision RtpFrameReferenceFinder::ManageFrameH264(
    RtpFrameObject* frame) {
  const std::optional<RtpVideoHeaderH264> header = frame->GetCodecHeader();
  if (!header) return kDrop;
  // Without both a picture id and a reference delta the reference cannot be computed, so the
  // generic rules apply.
  if (header->picture_id == -1 || header->ref_pic_id_delta == -1) {
    return ManageFrameGeneric(frame, header->picture_id);
  }
  const bool key = frame->frame_type() == kVideoFrameKey;
  // Without a stream id, three temporal ids in a row stand for one stream: 0 to 2 give index 0, 3
  // to 5 give index 1.
  const int stream_index = header->temporal_id / 3;
  const bool stream_switch = header->stream_id_present
                                 ? last_stream_id_ != 0 && last_stream_id_ != header->stream_id
                                 : last_stream_index_ != -1 && last_stream_index_ != stream_index;
  if (stream_switch) {
    // Ids and stashed frames belong to the previous stream, so a real switch clears them. A late
    // delta frame of the other stream is dropped instead, or it would wipe the state of the
    // current one.
    if (IsNewerSequenceNumber(frame->first_seq_num(), last_seq_num_) || key) {
      Reset();
      ZAMO_LOG(kLogInfo) << " Simulcast camera stream, big&small switch happend ssrc=" << ssrc_;
    } else {
      ZAMO_LOG(kLogWarning)
          << " Current frame's seqnum is older than last,it is reorder frame,drop it"
          << "  current_sn " << frame->first_seq_num() << "  last_seq_num_ " << last_seq_num_
          << " ssrc=" << ssrc_;
      return kDrop;
    }
  }
  last_stream_index_ = stream_index;
  last_stream_id_ = header->stream_id;
  frame->spatial_layer = header->stream_id_present ? header->stream_id : 0;
  const uint16_t picture_id = static_cast<uint16_t>(header->picture_id) % kPicIdLength;
  frame->picture_id = picture_id;

  // The first frame after a reset becomes the starting point, so no ids before it are recorded as
  // missing.
  if (unwrap_state_ == -1) unwrap_state_ = picture_id;
  if (last_picture_id_ == -1) last_picture_id_ = picture_id;
  // ManageFrameGeneric stores a 16-bit sequence number in this field, so it can exceed the 15 bits
  // that AheadOfPicId requires.
  if (last_picture_id_ >= kPicIdLength) {
    ZAMO_LOG(kLogError) << " last_picture_id should not be lagger than 1 << 15 ssrc=" << ssrc_;
    last_picture_id_ %= kPicIdLength;
  }
  // Records the ids skipped over: after 10, picture 13 adds 11 and 12. If 11 arrives later, it
  // leaves the newest id at 13 and is just taken out of the set below.
  if (AheadOfPicId(picture_id, static_cast<uint16_t>(last_picture_id_))) {
    uint16_t id = AddPicId(static_cast<uint16_t>(last_picture_id_), 1);
    for (; id != picture_id; id = AddPicId(id, 1)) not_yet_received_frames_.insert(id);
    last_picture_id_ = picture_id;
  }
  not_yet_received_frames_.erase(picture_id);
  // Ids more than 100 behind are given up, so picture 500 keeps 400 and later. A frame that refers
  // to a removed id no longer waits for it.
  const uint16_t oldest_kept = AddPicId(picture_id, -kMaxNotYetReceivedAge);
  while (!not_yet_received_frames_.empty() &&
         AheadOfPicId(oldest_kept, *not_yet_received_frames_.begin())) {
    not_yet_received_frames_.erase(not_yet_received_frames_.begin());
  }
  last_seq_num_ = frame->first_seq_num();

  if (key) {
    frame->num_references = 0;
    ZAMO_LOG(kLogInfo) << "handoff a key picid=" << picture_id << " refno " << 0 << " refto "
                       << frame->references[0] << " tid " << header->temporal_id << " ref_id "
                       << header->ref_pic_id_delta << " first_seq " << frame->first_seq_num()
                       << " ssrc=" << ssrc_;
  } else {
    const uint16_t reference = AddPicId(picture_id, -header->ref_pic_id_delta);
    // Waits just for ids that have not arrived. If 10 is missing, 11 referring to 10 is stashed,
    // but 12 referring to 11 goes on, since 11 left the set on arrival.
    if (not_yet_received_frames_.count(reference)) return kStash;
    frame->num_references = 1;
    frame->references[0] = reference;
    if (header->ref_pic_id_delta == 0) {
      // Predicted from a long-term reference, which the frame buffer does not track.
      frame->num_references = 0;
      ZAMO_LOG(kLogInfo) << "handoff a ltr picid=" << picture_id << ", ssrc=" << ssrc_;
    }
  }
  // Unwrapping waits until the hand-off is certain, so a stashed frame leaves unwrap_state_ alone.
  // The picture id comes last, which leaves the state at this picture and not at its reference.
  for (size_t i = 0; i < frame->num_references; ++i) {
    frame->references[i] = UnwrapPictureId(frame->references[i]);
  }
  frame->picture_id = UnwrapPictureId(frame->picture_id);
  ZAMO_LOG(kLogVerbose) << "ManageFrameH264 handoff picid " << frame->picture_id << " refno "
                        << frame->num_references << " refto " << frame->references[0] << " tid "
                        << header->temporal_id << " ref_id " << header->ref_pic_id_delta
                        << " ssrc=" << ssrc_;
  return kHandOff;
}

RtpFrameReferenceFinder::FrameDecision RtpFrameReferenceFinder::ManageFrameGeneric(
    RtpFrameObject* frame, int picture_id) {
  const bool key = frame->frame_type() == kVideoFrameKey;
  if (picture_id != -1) {
    if (unwrap_state_ == -1) unwrap_state_ = picture_id;
    frame->picture_id = UnwrapPictureId(static_cast<uint16_t>(picture_id) % kPicIdLength);
    frame->num_references = key ? 0 : 1;
    // With an id but no delta, the preceding picture is taken as the reference. It is not checked
    // for arrival, and a key frame ignores it through its count of 0.
    frame->references[0] = static_cast<uint16_t>(frame->picture_id - 1);
    return kHandOff;
  }

  const uint16_t last_seq = frame->last_seq_num();
  // From here on, sequence numbers stand in for picture ids. The map is keyed by the last packet
  // of a key frame; the pair holds the last packet of the newest frame and the last continuous
  // packet including padding. insert leaves an existing entry untouched if the key frame comes
  // again.
  if (key) last_seq_num_gop_.insert({last_seq, {last_seq, last_seq}});
  if (last_seq_num_gop_.empty()) return kStash;

  const uint16_t oldest_gop = static_cast<uint16_t>(last_seq - kMaxGopAge);
  // Old GoPs go once they lie more than 100 numbers back, but one entry must remain for a long GoP
  // to continue.
  while (last_seq_num_gop_.size() > 1 &&
         IsNewerSequenceNumber(oldest_gop, last_seq_num_gop_.begin()->first)) {
    last_seq_num_gop_.erase(last_seq_num_gop_.begin());
  }
  // Finds the latest GoP that starts at or before this frame: with keys at 100 and 200, a frame
  // ending at 150 belongs to 100.
  auto gop = last_seq_num_gop_.upper_bound(last_seq);
  if (gop == last_seq_num_gop_.begin()) {
    ZAMO_LOG(kLogWarning) << "Generic frame with packet range [" << frame->first_seq_num() << ", "
                          << last_seq << "] has no GoP, dropping frame ssrc=" << ssrc_;
    return kDrop;
  }
  --gop;
  // A delta frame must follow the last continuous packet directly. If the pair is {110, 112}, a
  // frame starting at 113 fits and refers to 110, since 111 and 112 were padding.
  if (frame->frame_type() == kVideoFrameDelta &&
      static_cast<uint16_t>(frame->first_seq_num() - 1) != gop->second.second) {
    return kStash;
  }
  frame->picture_id = last_seq;
  frame->num_references = frame->frame_type() == kVideoFrameDelta ? 1 : 0;
  frame->references[0] = gop->second.first;
  if (IsNewerSequenceNumber(frame->picture_id, gop->second.first)) {
    gop->second = {frame->picture_id, frame->picture_id};
  }
  last_picture_id_ = frame->picture_id;
  UpdateLastPictureIdWithPadding(frame->picture_id);
  return kHandOff;
}

void RtpFrameReferenceFinder::UpdateLastPictureIdWithPadding(uint16_t seq_num) {
  auto gop = last_seq_num_gop_.upper_bound(seq_num);
  if (gop == last_seq_num_gop_.begin()) return;
  --gop;
  // Takes over stored padding as far as it is continuous: from 112, stored 113, 114 and 116 move
  // the end to 114, and 116 stays until 115 is there.
  uint16_t next = static_cast<uint16_t>(gop->second.second + 1);
  for (auto padding = stashed_padding_.find(next); padding != stashed_padding_.end();
       padding = stashed_padding_.find(next)) {
    gop->second.second = next++;
    stashed_padding_.erase(padding);
  }
  // Moves the entry to a newer key before the distance nears half the 16-bit range, where the
  // comparison would reverse. A key of 100 is replaced by 10101 when that number arrives. The
  // values are copied first because erase destroys them.
  if (static_cast<uint16_t>(seq_num - gop->first) > kMaxGopKeyDistance) {
    const auto values = gop->second;
    last_seq_num_gop_.erase(gop);
    last_seq_num_gop_[seq_num] = values;
  }
}

void RtpFrameReferenceFinder::PaddingReceived(uint16_t seq_num) {
  rtc::ScopedCriticalSection lock(&crit_);
  const uint16_t oldest = static_cast<uint16_t>(seq_num - kMaxPaddingAge);
  while (!stashed_padding_.empty() && IsNewerSequenceNumber(oldest, *stashed_padding_.begin())) {
    stashed_padding_.erase(stashed_padding_.begin());
  }
  // Must be stored before the update, which takes padding from this set. The extended end can then
  // connect a stashed frame.
  stashed_padding_.insert(seq_num);
  UpdateLastPictureIdWithPadding(seq_num);
  RetryStashedFrames();
}

void RtpFrameReferenceFinder::ClearTo(uint16_t seq_num) {
  rtc::ScopedCriticalSection lock(&crit_);
  cleared_to_seq_num_ = seq_num;
  for (auto it = stashed_frames_.begin(); it != stashed_frames_.end();) {
    // A frame starting exactly at seq_num stays, in line with the check in ManageFrame that uses
    // the mark for later arrivals.
    if (IsNewerSequenceNumber(seq_num, (*it)->first_seq_num())) {
      it = stashed_frames_.erase(it);
    } else {
      ++it;
    }
  }
}

// Extends a 15-bit id to a running 16-bit one by moving the state the shorter way round. From
// state 32767, id 0 gives 32768; from there, id 32767 leads back to 32767. The state must have
// been seeded, as -1 is not a valid position.
uint16_t RtpFrameReferenceFinder::UnwrapPictureId(uint16_t picture_id) {
  const uint16_t current = static_cast<uint16_t>(unwrap_state_ % kPicIdLength);
  if (picture_id != current) {
    const int distance =
        std::min(PicIdForward(picture_id, current), PicIdForward(current, picture_id));
    const int step = AheadOfPicId(picture_id, current) ? distance : -distance;
    unwrap_state_ = static_cast<uint16_t>(unwrap_state_ + step);
  }
  return static_cast<uint16_t>(unwrap_state_);
}

uint16_t RtpFrameReferenceFinder::UnwrapPictureIdForTest(uint16_t picture_id, int32_t state) {
  rtc::ScopedCriticalSection lock(&crit_);
  // Replaces the running state for good, so later frames are unwrapped from here.
  unwrap_state_ = state;
  return UnwrapPictureId(picture_id);
}

void RtpFrameReferenceFinder::LogFrame(const char* word, const RtpFrameObject& frame,
                                       FrameDecision decision) const {
  if (!rtc::LogLine::IsEnabled(rtc::kLogVerbose)) return;
  const std::optional<RtpVideoHeaderH264> header = frame.GetCodecHeader();
  int picture_id = 0;
  // Shows the 15-bit id from the header, not the unwrapped one; -1 means no header or no id, and
  // other codecs show 0.
  if (frame.codec_type() == kVcmCodecH264) {
    picture_id = header ? header->picture_id % kPicIdLength : -1;
  }
  ZAMO_LOG(kLogVerbose) << word << " frame[" << frame.first_seq_num() << ", "
                        << frame.last_seq_num() << "]"
                        << " size " << frame.Length() << " length " << frame.Length()
                        << " times_nacked " << frame.times_nacked() << " frame_type "
                        << frame.frame_type() << " codec_type " << frame.codec_type()
                        << " timestamp " << frame.RtpTimestamp() << " received_time "
                        << frame.ReceivedTimeMs() << " render_time " << frame.RenderTimeMs()
                        << " delayed_by_rtx " << frame.IsRetransmitted() << " picture_id "
                        << picture_id << " tid " << (header ? header->temporal_id : -1)
                        << " rpicdelta " << (header ? header->ref_pic_id_delta : -1) << " decision "
                        << decision;
}

}  // namespace video_coding
}  // namespace rtcore_qos
