// The snapshot bridge: the render plugin hands each snapshot image here, and this object hands
// it on to the host's callback with the host's user pointer. The engine keeps one for its whole
// life and gives it to the render plugin, so a callback set later applies at once. The host
// sets it from its own thread while the render thread may be delivering: both sides take the
// lock, the callback runs outside it.
#ifndef ENGINE_PUSHER_SNAPSHOT_CALLBACK_H_
#define ENGINE_PUSHER_SNAPSHOT_CALLBACK_H_

#include <memory>
#include <mutex>

#include "common/pusher_records/render_requests.h"

namespace engine {

class SnapshotCallback : public avcore::ISnapshotCallback {
 public:
  // Receives the image with its ownership.
  using Callback = void (*)(std::unique_ptr<vyx::VideoFrame> image, void* user);

  void Set(Callback callback, void* user);
  // Calls the stored callback; without one the image is released here.
  void OnSnapshot(std::unique_ptr<vyx::VideoFrame> image) override;

 private:
  std::mutex lock_;
  Callback callback_ = nullptr;
  void* user_ = nullptr;
};

}  // namespace engine

#endif  // ENGINE_PUSHER_SNAPSHOT_CALLBACK_H_
