#include "render/anim_engine_sync.h"

#include "render/animation.h"

namespace avcore {

AnimEngineSync::~AnimEngineSync() {
  std::unique_ptr<PendingNode> node(pending_.exchange(nullptr));
  while (node) node.reset(node->next);
  scheduled_.clear();
}

void AnimEngineSync::AddAnimation(const std::shared_ptr<Animation>& animation) {
  if (!animation) return;
  animation->Start();
  auto node = std::make_unique<PendingNode>();
  node->animation = animation;
  node->next = pending_.load(std::memory_order_relaxed);
  PendingNode* raw = node.release();  // the stack owns it from here
  while (!pending_.compare_exchange_weak(raw->next, raw, std::memory_order_release,
                                         std::memory_order_relaxed)) {
  }
}

void AnimEngineSync::Request(int64_t now_us) {
  if (!enabled_.load()) return;
  // Newest first; what is added meanwhile waits for the next call.
  std::unique_ptr<PendingNode> node(pending_.exchange(nullptr, std::memory_order_acquire));
  while (node) {
    scheduled_.push_back(std::move(node->animation));
    node.reset(node->next);
  }
  for (auto it = scheduled_.begin(); it != scheduled_.end();) {
    std::shared_ptr<Animation> animation = *it;  // keeps it alive while it steps
    if (animation->start() != -1 && animation->Step(now_us)) {
      ++it;
    } else {
      it = scheduled_.erase(it);
    }
  }
}

}  // namespace avcore
