// Scheduler of the canvas's animations. AddAnimation may be called from any thread: it only
// pushes onto a lock-free stack. Request, called by the canvas once per frame on the render
// thread, moves what was added into the schedule and steps every animation.
#ifndef RENDER_ANIM_ENGINE_SYNC_H_
#define RENDER_ANIM_ENGINE_SYNC_H_

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>

namespace avcore {

class Animation;

class AnimEngine {
 public:
  virtual ~AnimEngine() = default;
  virtual void Request(int64_t now_us) = 0;
  virtual void DisableEngine() = 0;
  virtual void EnableEngine() = 0;
};

class AnimEngineSync : public AnimEngine {
 public:
  AnimEngineSync() = default;
  ~AnimEngineSync() override;  // drops every scheduled and pending animation
  AnimEngineSync(const AnimEngineSync&) = delete;
  AnimEngineSync& operator=(const AnimEngineSync&) = delete;

  // Starts the animation and queues it for the next Request. Any thread.
  void AddAnimation(const std::shared_ptr<Animation>& animation);

  // Does nothing while disabled (as built).
  void Request(int64_t now_us) override;
  void DisableEngine() override { enabled_.store(false); }
  void EnableEngine() override { enabled_.store(true); }

  size_t scheduled_count() const { return scheduled_.size(); }

 private:
  struct PendingNode {
    std::shared_ptr<Animation> animation;
    PendingNode* next;
  };

  std::list<std::shared_ptr<Animation>> scheduled_;
  std::atomic<PendingNode*> pending_{nullptr};  // owns the nodes it links
  std::atomic<bool> enabled_{false};
};

}  // namespace avcore

#endif  // RENDER_ANIM_ENGINE_SYNC_H_
