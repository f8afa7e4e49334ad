/*
 * Set replaces the function and its user pointer as one pair, and OnSnapshot delivers through a
 * copy of that pair.
 */
#include "engine/pusher/snapshot_callback.h"

#include "common/pusher_records/media_frame.h"

namespace engine {

void SnapshotCallback::Set(Callback callback, void* user) {
  std::lock_guard<std::mutex> lock(lock_);
  callback_ = callback;
  user_ = user;
}

void SnapshotCallback::OnSnapshot(std::unique_ptr<vyx::VideoFrame> image) {
  Callback callback;
  void* user;
  {
    std::lock_guard<std::mutex> lock(lock_);
    callback = callback_;
    user = user_;
  }
  // A Set that lands after the copy was taken applies from the next image on.
  if (callback) callback(std::move(image), user);
}

}  // namespace engine
