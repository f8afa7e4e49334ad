/*
 * Turns the time of each frame into an eased value and carries one animation through its cycles.
 * Start sets the reference for elapsed time, then Step is called until it returns false. A start_
 * of -1 marks an ended or cancelled animation.
 */
#include "render/animation.h"

#include <algorithm>
#include <cmath>

#include "render/equation.h"

namespace avcore {

Animation::Animation(const AnimationParams& params)
    : id_(params.animation_id),
      start_(params.start),
      duration_(params.duration),
      interval_(params.interval),
      hold_(params.hold),
      repeat_mode_(params.repeat_mode),
      equation_(GetEquation(params.easing_type)) {}

Animation::~Animation() {
  // The map is a raw pointer, so it must outlive the animation.
  if (id_ != 0 && id_map_) id_map_->Remove(id_);
}

void Animation::Start() {
  last_ = start_;
  // shared_from_this requires that a shared_ptr already owns the object, so a constructor cannot
  // call Start.
  OnAttach(shared_from_this());
}

void Animation::Cancel() {
  start_ = -1;
  OnCancel();
}

bool Animation::Step(int64_t now) {
  if (start_ == -1) return false;
  if (view_.expired()) return false;  // the view's removal ends its animations
  if (now < start_) {
    OnWait(now);
    return true;
  }
  float value = 0.0f;
  if (duration_ > 0) {
    float progress = static_cast<float>(now - start_) / static_cast<float>(duration_);
    if (repeat_mode_ == kRepeatLoop) progress -= std::floor(progress);
    value = equation_->Calc(std::min(1.0f, progress));
    if (reversed_) value = 1.0f - value;
  }
  OnUpdate(now - last_, value);
  last_ = now;
  if (duration_ <= 0) return true;

  const int64_t end = start_ + duration_;
  if (now < end) return true;
  // One step closes at most one cycle, however late the frame is.
  switch (repeat_mode_) {
    case kRepeatPingPongOnce:
      repeat_mode_ = 0;
      reversed_ = !reversed_;
      break;
    case kRepeatPingPong:
      reversed_ = !reversed_;
      break;
    case kRepeatLoop:
      break;
    default:
      if (repeat_mode_ > 0) {
        --repeat_mode_;
        break;
      }
      // During the hold, updates continue with progress clamped to 1.
      if (now < end + hold_) return true;
      start_ = -1;
      if (reset_on_finish_) OnUpdate(0, 0.0f);
      OnFinish();
      return false;
  }
  // The next cycle starts from the planned end, so a late frame does not make it drift.
  start_ = end + interval_;
  OnRepeat();
  return true;
}

}  // namespace avcore
