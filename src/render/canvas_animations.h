// The two animations the canvas builds besides frames animations. Both act on their target
// view, held weakly; once the view is gone they do nothing. Run on the render thread.
//  - DelAnimation freezes the view's layout when it finishes.
//  - DisplayAnimation shows the view only while it runs: hidden before its start time and
//    once its eased value reaches 1.
#ifndef RENDER_CANVAS_ANIMATIONS_H_
#define RENDER_CANVAS_ANIMATIONS_H_

#include "render/animation.h"
#include "render/view.h"

namespace avcore {

class DelAnimation : public Animation {
 public:
  explicit DelAnimation(const AnimationParams& params) : Animation(params) {}
  void OnFinish() override {
    if (auto view = view_.lock()) view->SetLayoutState(View::kLayoutFrozen);
  }
};

class DisplayAnimation : public Animation {
 public:
  explicit DisplayAnimation(const AnimationParams& params) : Animation(params) {}
  void OnWait(int64_t /*now*/) override {
    if (auto view = view_.lock()) view->SetAnimationShown(false);
  }
  void OnUpdate(int64_t /*elapsed_us*/, float value) override {
    if (auto view = view_.lock()) view->SetAnimationShown(value < 1.0f);
  }
};

}  // namespace avcore

#endif  // RENDER_CANVAS_ANIMATIONS_H_
