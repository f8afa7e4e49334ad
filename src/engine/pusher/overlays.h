// Pictures over the pushed video and data inside it: still watermarks from a file or from the
// host's pixels, their visibility, animated adornments, the images shown while the push is
// paused or the network is poor, SEI user data, and picture snapshots with the host's callback.
// Each checks that the engine previews and hands a request to the render plugin, or the SEI
// data to the pusher plugin of the current push. Owns the snapshot callback bridge, which the
// engine gives to every render it sets up. Changes no engine state.
//
// Threads: the caller's thread, only while previewing; AddPushImage alone runs its body on the
// engine queue. The snapshot callback may be set from any thread, also while a series runs.
#ifndef ENGINE_PUSHER_OVERLAYS_H_
#define ENGINE_PUSHER_OVERLAYS_H_

#include <cstdint>
#include <memory>

#include "engine/pusher/engine_parts.h"
#include "engine/pusher/snapshot_callback.h"

namespace engine {

class Overlays {
 public:
  explicit Overlays(EngineParts* engine)
      : engine_(*engine), snapshot_callback_(std::make_shared<SnapshotCallback>()) {}

  Overlays(const Overlays&) = delete;
  Overlays& operator=(const Overlays&) = delete;

  void SetWaterMarkVisible(bool visible);
  // Placements are fractions of the pushed picture: x, y the centre, then the size.
  void AddWaterMark(const char* path, float width, float height, float x, float y);
  // The host's RGBA pixels (stride in pixels) are copied before the call returns.
  void AddWaterMarkBuffer(const uint8_t* buffer, int32_t width, int32_t height, int32_t stride,
                          float x, float y, float w, float h);
  // The adornment's id, or -1.
  int32_t AddAnimatedImages(const char* path, int64_t start_time_us, int64_t duration,
                            int32_t rotation, bool flip, float x, float y, float w, float h);
  void RemoveAnimatedImages(int32_t id);
  // The images shown while paused and while the network is poor: malloc'ed RGBA blocks taken
  // over (either may be null) and freed on every path.
  void AddPushImage(uint8_t* pause_image, int32_t width, int32_t height, int32_t stride,
                    uint8_t* poor_network_image, int32_t width1, int32_t height1, int32_t stride1);
  // Copies `size` bytes for the pusher of the current push.
  void AddSeiInfo(const uint8_t* info, int32_t size, int32_t repeat, int32_t delay,
                  bool key_frame_only, bool is_g_delay);

  // Asks the render for `count` pictures `interval_ms` apart, only while previewing.
  void Snapshot(int32_t count, int32_t interval_ms);
  // Applies at once, also to a series under way; always 0.
  int32_t SetSnapshotCallback(SnapshotCallback::Callback callback, void* user);
  // The bridge the render delivers snapshots to.
  const std::shared_ptr<SnapshotCallback>& snapshot_callback() const { return snapshot_callback_; }

 private:
  // The rule of the overlay operations, logging `failure`: previewing (with a render plugin
  // when `need_render`); false also, silently, for an audio-only engine.
  bool Allowed(const char* failure, bool need_render);

  EngineParts& engine_;
  const std::shared_ptr<SnapshotCallback> snapshot_callback_;
};

}  // namespace engine

#endif  // ENGINE_PUSHER_OVERLAYS_H_
