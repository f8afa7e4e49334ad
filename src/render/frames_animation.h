// Plays an adornment package on an image view: places, sizes, turns and mirrors the view
// once, then on every step shows the PNG image of the frame whose start time has been
// reached. Images are decoded on demand; the cache mode keeps them all (< 0), keeps none
// (0) or decodes up to n frames ahead and releases each once shown (n > 0), one image per
// step. Runs on the render thread.
#ifndef RENDER_FRAMES_ANIMATION_H_
#define RENDER_FRAMES_ANIMATION_H_

#include <memory>
#include <string>
#include <vector>

#include "render/adornment_package.h"
#include "render/animation.h"
#include "render/draw_bitmap.h"
#include "render/view.h"

namespace avcore {

struct FramesAnimationParams : AnimationParams {
  int32_t cache_mode = 0;
  int64_t natural_duration = 0;  // µs, the package's own cycle
  std::vector<std::string> image_paths;
  std::vector<int32_t> frame_images;  // image number of each frame
  std::vector<int64_t> frame_times;   // µs, ascending, as many as frame_images
  std::vector<AdornmentTimeRange> time_ranges;
  float x = 0, y = 0, z = 0;  // x and y: fractions of the canvas from the top left
  float width = 0, height = 0, depth = 0;
  float rotation_angle = 0;
  float rotation_axis[3] = {0, 0, 1};
  bool flip = false;
};

class FramesAnimation : public Animation {
 public:
  explicit FramesAnimation(const FramesAnimationParams& request);
  ~FramesAnimation() override;

  // Takes everything but the size from a new request; decoded images of slots that remain
  // are kept.
  using Animation::Reset;
  void Reset(const FramesAnimationParams& request);
  void OnUpdate(int64_t elapsed_us, float value) override;
  void OnRepeat() override { current_frame_ = -1; }

  // Index of the frame shown at `t`: the last one whose start time has been reached (frame
  // 0 before the first start).
  static int32_t FrameAt(const std::vector<int64_t>& times, int64_t t);
  // Position on the package timeline (0 .. natural) of `t` in a cycle of `requested`:
  // extra time repeats the section whose maximum is 0; missing time shrinks the sections
  // marked so, each at most to its minimum; otherwise the timeline is scaled.
  static int64_t PackageTime(int64_t t, int64_t requested, int64_t natural,
                             const std::vector<AdornmentTimeRange>& ranges);

  int32_t current_frame() const { return current_frame_; }
  const std::shared_ptr<DrawBitmap>& cached(size_t image) const { return cache_[image]; }

 private:
  void Take(const FramesAnimationParams& request);
  std::shared_ptr<DrawBitmap> Decode(int32_t image) const;
  // The image to show for a valid image number, by cache mode.
  std::shared_ptr<DrawBitmap> ImageFor(int32_t image);
  bool ValidImage(int32_t image) const {
    return image >= 0 && static_cast<size_t>(image) < image_paths_.size();
  }

  std::vector<std::string> image_paths_;
  std::vector<int32_t> frame_images_;
  std::vector<int64_t> frame_times_;
  std::vector<std::shared_ptr<DrawBitmap>> cache_;  // one slot per image path
  int32_t current_frame_ = -1;
  int32_t frame_count_ = 0;
  int32_t cache_mode_ = 0;
  int32_t preload_ = 0;
  int64_t natural_duration_ = 0;
  int64_t requested_duration_ = 0;
  std::vector<AdornmentTimeRange> time_ranges_;
  Vec3 position_{0, 0, 0};
  float width_ = 0;
  float height_ = 0;
  float depth_ = 0;
  float rotation_angle_ = 0;
  float rotation_axis_[3] = {0, 0, 1};
  bool flip_ = false;
  bool initialised_ = false;
};

}  // namespace avcore

#endif  // RENDER_FRAMES_ANIMATION_H_
