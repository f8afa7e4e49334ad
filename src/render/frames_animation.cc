/*
 * Turns the progress of an animation into the picture an image view shows. OnUpdate converts the
 * value to a time in the cycle, maps it to the package's own timeline if the durations differ,
 * looks up the frame and hands its image to the view, then may decode one image ahead. Take loads
 * a request into the members for both the constructor and Reset. The view is held weakly, so
 * frames also advance while there is none.
 */
#include "render/frames_animation.h"

#include <algorithm>

#include "logging/log_printf.h"
#include "render/png_reader.h"

namespace avcore {
namespace {

constexpr char kTag[] = "FramesAnimation";
// Requested and natural durations closer than this play the package as it is.
constexpr int64_t kRemapThreshold = 6;

// Demands a non-empty section inside the package, so its length can serve as a divisor.
bool ValidRange(const AdornmentTimeRange& r, int64_t natural) {
  return r.begin >= 0 && r.end > r.begin && r.end <= natural;
}

}  // namespace

FramesAnimation::FramesAnimation(const FramesAnimationParams& request) : Animation(request) {
  Take(request);
  // The size is set here and not in Take, which is why Reset leaves it as it was.
  width_ = request.width;
  height_ = request.height;
  depth_ = request.depth;
  VYX_LOG(rtc::kLogDebug, kTag, "gif pos before %f %f %f", request.x, request.y, request.z);
  VYX_LOG(rtc::kLogDebug, kTag, "gif pos after %f %f %f", position_.x, position_.y, position_.z);
  VYX_LOG(rtc::kLogDebug, kTag, "view frame new frame %p", static_cast<void*>(this));
}

FramesAnimation::~FramesAnimation() {
  for (size_t i = 0; i < cache_.size(); ++i) VYX_LOG(rtc::kLogDebug, kTag, "view bmp delete");
  VYX_LOG(rtc::kLogDebug, kTag, "view frame delete frame %p", static_cast<void*>(this));
}

// Leaves current_frame_ and initialised_ alone, so after a Reset a view that was already placed is
// not placed or mirrored again.
void FramesAnimation::Take(const FramesAnimationParams& request) {
  image_paths_ = request.image_paths;
  frame_images_ = request.frame_images;
  // Times and images are read pairwise: a frame without both is not played.
  frame_times_ = request.frame_times;
  const size_t frames = std::min(frame_images_.size(), frame_times_.size());
  frame_images_.resize(frames);
  frame_times_.resize(frames);
  frame_count_ = static_cast<int32_t>(frames);
  // Slots go by image number, not by path: resizing keeps the leading ones and drops those past
  // the new end.
  cache_.resize(image_paths_.size());
  cache_mode_ = request.cache_mode;
  // Counts the images still to be decoded ahead. Only a positive cache mode gives it work.
  preload_ = request.cache_mode;
  natural_duration_ = request.natural_duration;
  requested_duration_ = request.duration;
  duration_ = request.duration;
  time_ranges_ = request.time_ranges;
  // Fractions from the top left become coordinates from -1 to 1 with y pointing up: (0.25, 0.75)
  // becomes (-0.5, -0.5).
  position_ = {request.x * 2 - 1, 1 - request.y * 2, request.z};
  rotation_angle_ = request.rotation_angle;
  std::copy(request.rotation_axis, request.rotation_axis + 3, rotation_axis_);
  flip_ = request.flip;
}

void FramesAnimation::Reset(const FramesAnimationParams& request) { Take(request); }

std::shared_ptr<DrawBitmap> FramesAnimation::Decode(int32_t image) const {
  return PngReader(image_paths_[image]);
}

std::shared_ptr<DrawBitmap> FramesAnimation::ImageFor(int32_t image) {
  std::shared_ptr<DrawBitmap>& slot = cache_[image];
  if (cache_mode_ < 0) {
    if (!slot) slot = Decode(image);
    return slot;
  }
  // The positive mode follows. A picture decoded on the spot lowers preload_ and handing it out
  // raises it again, so the count is unchanged; one taken from the cache raises it by 1, which
  // makes OnUpdate decode one further ahead.
  if (cache_mode_ == 0) return Decode(image);
  if (!slot) {
    slot = Decode(image);
    --preload_;
  }
  // Moving empties the slot, so the cache no longer holds a picture once it is shown.
  std::shared_ptr<DrawBitmap> shown = std::move(slot);
  ++preload_;
  return shown;
}

// Needs ascending times. An empty list gives -1, so callers that index with the result must check
// for frames first.
int32_t FramesAnimation::FrameAt(const std::vector<int64_t>& times, int64_t t) {
  const int32_t n = static_cast<int32_t>(times.size());
  for (int32_t i = 0; i + 1 < n; ++i) {
    if (times[i + 1] > t) return i;
  }
  return n - 1;
}

int64_t FramesAnimation::PackageTime(int64_t t, int64_t requested, int64_t natural,
                                     const std::vector<AdornmentTimeRange>& ranges) {
  const int64_t extra = requested - natural;
  if (extra > 0) {
    for (const AdornmentTimeRange& r : ranges) {
      // The first valid section with maximum 0 takes all the extra time. With natural 1000,
      // requested 1500 and section 200 to 400, t = 450 gives 200 + 250 % 200 = 250, and from t =
      // 900 on the result is t - 500.
      if (r.max != 0 || !ValidRange(r, natural)) continue;
      if (t < r.begin) return t;
      if (t < r.end + extra) return r.begin + (t - r.begin) % (r.end - r.begin);
      return std::min(natural, t - extra);
    }
  } else if (extra < 0) {
    std::vector<AdornmentTimeRange> shrinkable;
    for (const AdornmentTimeRange& r : ranges) {
      if (r.shrink && ValidRange(r, natural)) shrinkable.push_back(r);
    }
    // The walk below moves forward through the sections, so they must be in order of their start.
    std::sort(
        shrinkable.begin(), shrinkable.end(),
        [](const AdornmentTimeRange& a, const AdornmentTimeRange& b) { return a.begin < b.begin; });
    double slack = 0;
    bool disjoint = true;
    for (size_t i = 0; i < shrinkable.size(); ++i) {
      const AdornmentTimeRange& r = shrinkable[i];
      slack +=
          static_cast<double>(r.end - r.begin - std::clamp<int64_t>(r.min, 0, r.end - r.begin));
      if (i > 0 && r.begin < shrinkable[i - 1].end) disjoint = false;
    }
    const double need = static_cast<double>(-extra);
    // Overlapping sections or too little slack fall through to plain scaling. Passing this test
    // also means slack is above 0, as need is.
    if (disjoint && slack >= need) {
      double played = 0;   // on the requested timeline
      int64_t cursor = 0;  // on the package timeline
      for (const AdornmentTimeRange& r : shrinkable) {
        const double gap = static_cast<double>(r.begin - cursor);
        if (t < played + gap) return cursor + static_cast<int64_t>(t - played);
        played += gap;
        const double length = static_cast<double>(r.end - r.begin);
        const double spare =
            length - static_cast<double>(std::clamp<int64_t>(r.min, 0, r.end - r.begin));
        // Each section gives up time in proportion to its spare. For 200 to 600 with minimum 100
        // and requested 800, spare is 300 and need 200, so 400 shrinks to 200 and t = 300 maps to
        // 200 + 100 * 400 / 200 = 400. A section shortened to 0 is passed over, since t is at
        // least played here, so the division below never meets 0.
        const double shortened = length - spare * need / slack;
        if (t < played + shortened) {
          return r.begin + static_cast<int64_t>((t - played) * length / shortened);
        }
        played += shortened;
        cursor = r.end;
      }
      return std::min(natural, cursor + static_cast<int64_t>(t - played));
    }
  }
  if (requested <= 0) return t;
  return static_cast<int64_t>(static_cast<double>(t) * natural / requested);
}

void FramesAnimation::OnUpdate(int64_t elapsed_us, float value) {
  int64_t t = static_cast<int64_t>(static_cast<float>(duration_) * value);
  std::shared_ptr<View> view = view_.lock();
  // Placement waits for the first step that has a view. It must run once only, since ToggleMirrorX
  // would undo itself on a second call.
  if (view && !initialised_) {
    VYX_LOG(rtc::kLogDebug, kTag, "gif init %p pos %f %f size %f %f r %f flip %d cur %ld",
            static_cast<void*>(view.get()), position_.x, position_.y, width_, height_,
            rotation_angle_, flip_ ? 1 : 0, static_cast<long>(t));
    VYX_LOG(rtc::kLogDebug, kTag, "gif init nomal %f dur %lld delta %ld", value,
            static_cast<long long>(duration_), static_cast<long>(elapsed_us));
    view->SetPosition(position_);
    view->SetRotation(rotation_axis_, nullptr, rotation_angle_);
    view->SetSize({width_, height_, view->size().z});
    if (flip_) view->ToggleMirrorX();
    initialised_ = true;
  }
  const int64_t gap = requested_duration_ - natural_duration_;
  if (requested_duration_ >= 1 && (gap >= kRemapThreshold || gap <= -kRemapThreshold)) {
    t = PackageTime(t, requested_duration_, natural_duration_, time_ranges_);
  }
  const int32_t n = frame_count_;
  if (n > 0) {
    const int32_t index = FrameAt(frame_times_, t);
    // The view gets a picture only when the frame changes. OnRepeat sets the index to -1, which
    // makes frame 0 count as new in the next cycle.
    if (index != current_frame_) {
      current_frame_ = index;
      const int32_t image = frame_images_[index];
      // An image number past the path list is skipped rather than indexing past it.
      if (ValidImage(image)) {
        std::shared_ptr<DrawBitmap> bitmap = ImageFor(image);
        if (view) view->SetBitmap(std::move(bitmap));
      }
    }
  }
  // Decode ahead, one image per step: frames current + 1 .. current + cache mode.
  if (preload_ > 0 && n > 0) {
    const int32_t r = preload_;
    preload_ = r - 1;
    // With mode 3 at frame 0, preload_ runs 3, 2, 1 and ahead 1, 2, 3. The double modulo wraps
    // past the last frame and keeps the index from going negative.
    const int64_t ahead = static_cast<int64_t>(current_frame_) + cache_mode_ + 1 - r;
    const int32_t j = static_cast<int32_t>(((ahead % n) + n) % n);
    const int32_t image = frame_images_[j];
    if (ValidImage(image)) cache_[image] = Decode(image);
  }
}

}  // namespace avcore
