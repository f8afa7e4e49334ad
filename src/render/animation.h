// Time base of the canvas's animations: start, duration, repeats, ping-pong, hold time and
// easing. Times are wall-clock microseconds as the canvas passes them to the engine. Shared
// ownership: the engine holds an animation, the canvas's id map refers to it weakly.
// Stepping runs on the render thread.
#ifndef RENDER_ANIMATION_H_
#define RENDER_ANIMATION_H_

#include <cstdint>
#include <memory>

#include "render/render_id_map.h"

namespace avcore {

class Equation;
class View;

// Repeat modes besides a positive count of further cycles (0 or unknown values: one cycle).
constexpr int32_t kRepeatLoop = -6;          // forever, progress wrapped into [0, 1)
constexpr int32_t kRepeatPingPong = -7;      // forever, reversing every cycle
constexpr int32_t kRepeatPingPongOnce = -8;  // forward, backward once, then finish

// The fields of an animation request.
struct AnimationParams {
  int64_t start = 0;     // µs, first cycle
  int64_t duration = 0;  // µs per cycle; <= 0 runs without end with progress 0
  int32_t animation_id = 0;
  int32_t target_view_id = 0;
  int64_t interval = 0;  // µs between cycles
  int64_t hold = 0;      // µs kept after the last cycle
  int32_t repeat_mode = 0;
  int32_t easing_type = 0;
};

class Animation : public std::enable_shared_from_this<Animation> {
 public:
  virtual ~Animation();  // unregisters its id from the id map
  Animation(const Animation&) = delete;
  Animation& operator=(const Animation&) = delete;

  virtual void OnAttach(const std::shared_ptr<Animation>& /*self*/) {}
  virtual void OnCancel() {}
  virtual void OnFinish() {}
  virtual void Reset(const AnimationParams& /*params*/) {}
  virtual void OnUpdate(int64_t /*elapsed_us*/, float /*value*/) {}
  virtual void OnWait(int64_t /*now*/) {}
  virtual void OnRepeat() {}

  // last = start, then OnAttach.
  void Start();
  // Advances to `now`; false when the animation has ended and must be dropped.
  bool Step(int64_t now);
  // Cancels: start becomes -1 and OnCancel runs; the engine drops it at its next step.
  void Cancel();

  void SetView(std::weak_ptr<View> view) { view_ = std::move(view); }
  // Registers the id in `map`; the destructor removes it again.
  void SetIdMap(RenderIdMap<Animation>* map) { id_map_ = map; }
  void SetResetOnFinish(bool reset) { reset_on_finish_ = reset; }

  int32_t id() const { return id_; }
  int64_t start() const { return start_; }
  int64_t last() const { return last_; }
  int32_t repeat_mode() const { return repeat_mode_; }
  bool reversed() const { return reversed_; }
  const std::weak_ptr<View>& view() const { return view_; }

 protected:
  explicit Animation(const AnimationParams& params);

  int32_t id_;
  int64_t start_;
  int64_t last_ = -1;
  int64_t duration_;
  int64_t interval_;
  int64_t hold_;
  bool reset_on_finish_ = false;
  bool reversed_ = false;
  int32_t repeat_mode_;
  std::weak_ptr<View> view_;
  RenderIdMap<Animation>* id_map_ = nullptr;
  const Equation* equation_;
};

}  // namespace avcore

#endif  // RENDER_ANIMATION_H_
