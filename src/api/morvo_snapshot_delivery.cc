/*
 * Converts premultiplied RGBA pictures into straight-alpha images and passes them to a sink on a
 * worker thread. Post wraps the picture in a task and queues it on a worker created on demand; the
 * worker's loop runs tasks in order, without its lock. Stop detaches the worker from the delivery
 * object first and then shuts it down, so a later Post starts a new one.
 */
#include "api/morvo_snapshot_delivery.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <thread>
#include <utility>

#include "api/morvo_live_pusher_log.h"
#include "common/pusher_records/media_frame.h"

namespace {

constexpr size_t kRgbaBytes = 4;
// Linux limits a thread name to 15 characters plus the terminator, and this one uses all 15.
constexpr char kSnapshotThreadName[] = "pusher_snapshot";

}  // namespace

// The background thread that builds snapshot images and calls the delegate, one picture at a
// time. Stop drops what is queued and waits for a delivery in progress, unless called from it.
class MorvoSnapshotWorker {
 public:
  MorvoSnapshotWorker() : state_(std::make_shared<State>()) {
    // The thread captures the shared state and not the worker, because a detached thread may
    // outlive the worker.
    thread_ = std::thread([state = state_] {
      pthread_setname_np(pthread_self(), kSnapshotThreadName);
      std::unique_lock<std::mutex> lock(state->mu);
      for (;;) {
        state->cv.wait(lock, [&] { return state->stop || !state->tasks.empty(); });
        // Checked before the queue, so nothing queued runs once stop is set.
        if (state->stop) return;
        std::function<void()> task = std::move(state->tasks.front());
        state->tasks.pop_front();
        lock.unlock();
        task();
        // Releases the picture before the lock is retaken; otherwise it would be freed at the end
        // of the iteration with the lock held.
        task = nullptr;
        lock.lock();
      }
    });
  }
  ~MorvoSnapshotWorker() { Stop(); }

  void Post(std::function<void()> task) {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (!state_->stop) state_->tasks.push_back(std::move(task));
    state_->cv.notify_all();
  }

  void Stop() {
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard<std::mutex> lock(state_->mu);
      state_->stop = true;
      dropped.swap(state_->tasks);
    }
    state_->cv.notify_all();
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();  // destory from the delegate: the thread ends after it returns
    } else {
      thread_.join();
    }
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> tasks;
    bool stop = false;
  };
  std::shared_ptr<State> state_;
  std::thread thread_;
};

MorvoSnapshotDelivery::MorvoSnapshotDelivery(Sink sink) : sink_(std::move(sink)) {}

MorvoSnapshotDelivery::~MorvoSnapshotDelivery() { Stop(); }

void MorvoSnapshotDelivery::Post(std::unique_ptr<vyx::VideoFrame> picture) {
  std::shared_ptr<MorvoSnapshotWorker> worker;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!worker_) worker_ = std::make_shared<MorvoSnapshotWorker>();
    worker = worker_;
  }
  // std::function needs a copyable callable, which a captured unique_ptr would prevent.
  std::shared_ptr<vyx::VideoFrame> held(std::move(picture));
  worker->Post([this, held] {
    const MorvoImage image = held ? ImageFromPicture(*held) : MorvoImage();
    // The host still hears of the snapshot: dropped here, it waited for a picture forever.
    if (image.empty()) LOG_ERROR("snapshot picture shorter than its size");
    sink_(image);
  });
}

void MorvoSnapshotDelivery::Stop() {
  std::shared_ptr<MorvoSnapshotWorker> worker;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Moved out so that the wait happens without mu_: a sink calling Post needs mu_, and joining
    // its thread while holding it would deadlock.
    worker = std::move(worker_);
  }
  if (worker) worker->Stop();
}

MorvoImage MorvoSnapshotDelivery::ImageFromPicture(const vyx::VideoFrame& picture) {
  const int32_t width = picture.width;
  const int32_t height = picture.height;
  const int32_t row = picture.strides[0];
  // The stride may exceed the pixels, and the last row must be present in full: 2 x 2 with a
  // stride of 12 needs 24 bytes, although its pixels end at byte 20.
  if (!picture.data || width <= 0 || height <= 0 || width > kMorvoImageMaxSide ||
      height > kMorvoImageMaxSide || row < width * static_cast<int32_t>(kRgbaBytes) ||
      picture.dataSize < 0 ||
      static_cast<size_t>(picture.dataSize) < static_cast<size_t>(row) * height) {
    return MorvoImage();
  }
  MorvoImage image = MorvoImage::Blank(width, height);
  for (int32_t y = 0; y < height; ++y) {
    const uint8_t* src = picture.data + static_cast<size_t>(y) * row;
    uint8_t* dst = &image.pixels[static_cast<size_t>(y) * image.bytesPerRow];
    for (int32_t x = 0; x < width * 4; x += 4) {
      const uint8_t alpha = src[x + 3];
      for (int c = 0; c < 3; ++c) {
        // Undoes the premultiplication with rounding: 64 at alpha 128 gives (16320 + 64) / 128 =
        // 128. Alpha 0 is copied to avoid dividing by zero, and a color above its alpha is capped
        // at 255.
        dst[x + c] =
            alpha == 255 || alpha == 0
                ? src[x + c]
                : static_cast<uint8_t>(std::min(255, (src[x + c] * 255 + alpha / 2) / alpha));
      }
      dst[x + 3] = alpha;
    }
  }
  return image;
}
