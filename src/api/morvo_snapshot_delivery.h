// Hands the engine's snapshot pictures to the host as images, one at a time, on a background
// thread of its own ("pusher_snapshot"), made at the first picture. Stop drops what is queued
// and waits for a delivery in progress, unless called from that delivery.
//
// Threads: Post and Stop may be called from any thread; the sink runs on the delivery thread.
#ifndef API_MORVO_SNAPSHOT_DELIVERY_H_
#define API_MORVO_SNAPSHOT_DELIVERY_H_

#include <functional>
#include <memory>
#include <mutex>

#include "morvo/morvo_image.h"

namespace vyx {
class VideoFrame;
}

class MorvoSnapshotWorker;

class MorvoSnapshotDelivery {
 public:
  using Sink = std::function<void(const MorvoImage& image)>;

  explicit MorvoSnapshotDelivery(Sink sink);
  ~MorvoSnapshotDelivery();
  MorvoSnapshotDelivery(const MorvoSnapshotDelivery&) = delete;
  MorvoSnapshotDelivery& operator=(const MorvoSnapshotDelivery&) = delete;

  // Queues the picture (RGBA, premultiplied, top row first); the delivery thread turns it into
  // an image with straight alpha and hands it to the sink. A picture that makes no image (none,
  // of no size, or shorter than its size) is logged there and reaches the sink as an empty
  // image, so that the host hears of every snapshot it asked for.
  void Post(std::unique_ptr<vyx::VideoFrame> picture);
  void Stop();

  // The image of a picture; empty when the picture does not hold the rows its size claims.
  static MorvoImage ImageFromPicture(const vyx::VideoFrame& picture);

 private:
  const Sink sink_;
  std::mutex mu_;  // the worker is made on the engine's thread and stopped by the host's
  std::shared_ptr<MorvoSnapshotWorker> worker_;
};

#endif  // API_MORVO_SNAPSHOT_DELIVERY_H_
