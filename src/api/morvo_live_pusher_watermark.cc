// Watermarks over the pushed picture (still ones from the configuration, from picture
// fractions and from preview points; animated ones) and snapshots handed to the snapshot
// delegate as images on a background thread of the pusher. Interactive mode, which would hand
// these to the interactive pusher, is refused when the pusher is built.
#include <pthread.h>
#include <sys/time.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "api/morvo_live_push_config.h"
#include "api/morvo_live_pusher.h"
#include "api/morvo_live_pusher_log.h"
#include "api/services/morvo_image.h"
#include "api/services/morvo_live_assist_tools.h"
#include "common/pusher_records/media_frame.h"
#include "engine/pusher/native_live_pusher.h"

namespace {

constexpr int32_t kOk = 0;
constexpr int32_t kRefused = -1;
constexpr int32_t kMaxWatermarks = 3;
constexpr int64_t kMaxDynamicWatermarks = 3;
constexpr size_t kRgbaBytes = 4;
constexpr char kSnapshotThreadName[] = "pusher_snapshot";

// Wall-clock microseconds, the start time of an animated image.
int64_t WallClockUs() {
  timeval now{};
  gettimeofday(&now, nullptr);
  return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_usec;
}

// An image with straight alpha from a snapshot picture (RGBA, premultiplied, top row first, as
// the image is); empty when the picture does not hold the rows its size claims.
MorvoImage ImageFromSnapshot(const vyx::VideoFrame& picture) {
  const int32_t width = picture.width;
  const int32_t height = picture.height;
  const int32_t row = picture.strides[0];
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

}  // namespace

// The background thread that builds snapshot images and calls the delegate, one picture at a
// time. Stop drops what is queued and waits for a delivery in progress, unless called from it.
class MorvoPusherSnapshotWorker {
 public:
  MorvoPusherSnapshotWorker() : state_(std::make_shared<State>()) {
    thread_ = std::thread([state = state_] {
      pthread_setname_np(pthread_self(), kSnapshotThreadName);
      std::unique_lock<std::mutex> lock(state->mu);
      for (;;) {
        state->cv.wait(lock, [&] { return state->stop || !state->tasks.empty(); });
        if (state->stop) return;
        std::function<void()> task = std::move(state->tasks.front());
        state->tasks.pop_front();
        lock.unlock();
        task();
        task = nullptr;
        lock.lock();
      }
    });
  }
  ~MorvoPusherSnapshotWorker() { Stop(); }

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

// ---- still watermarks ----

void MorvoLivePusher::getAllWatermarks() {
  if (!config_) return;
  const std::vector<MorvoLiveWatermark> list = config_->getAllWatermarks();
  watermark_count_ = static_cast<int32_t>(list.size());
  for (const MorvoLiveWatermark& mark : list) {
    addWaterMarkImageDataWithPath(mark.watermarkPath, static_cast<float>(mark.watermarkCoordX),
                                  static_cast<float>(mark.watermarkCoordY),
                                  static_cast<float>(mark.watermarkWidth), 0);
  }
}

int32_t MorvoLivePusher::addWatermarkWithPath(const std::string& path, double x, double y,
                                              double width) {
  if (watermark_count_ >= kMaxWatermarks) return kRefused;
  if (!PlaceWatermarkImage(path, x, y, width, 0)) return kRefused;
  ++watermark_count_;
  return kOk;
}

void MorvoLivePusher::addWaterMarkImageDataWithPath(const std::string& path, double x, double y,
                                                    double w, double h) {
  PlaceWatermarkImage(path, x, y, w, h);
}

bool MorvoLivePusher::PlaceWatermarkImage(const std::string& path, double x, double y, double w,
                                          double h) {
  if (config_->audioOnly) {
    LOG_DEBUG("addWaterMarkImageDataWithPath audio only");
    return true;
  }
  if (!native_pusher_) return true;
  const MorvoImage image = MorvoImage::ImageWithContentsOfFile(path);
  // An unreadable image has no size: every fraction below would divide by zero.
  if (image.empty()) {
    LOG_ERROR("addWaterMarkImageDataWithPath image unreadable");
    return false;
  }
  const int32_t iw = image.width;
  const int32_t ih = image.height;
  const platform::Size push = config_->getPushResolution();
  if (h <= 0) h = (ih * w / iw) * push.width / push.height;
  size_t length = 0;
  MorvoMallocedBytes pixels = MorvoLiveAssistTools::dataFromImage(image, &length);
  // The engine reads width x height pixels with the width as the row length.
  if (!pixels || length < static_cast<size_t>(iw) * ih * kRgbaBytes) return false;
  // The image's alpha is straight; the render blends watermarks as premultiplied (ONE,
  // ONE_MINUS_SRC_ALPHA), so straight colour would add over the picture and look too bright.
  uint8_t* p = pixels.get();
  for (size_t i = 0; i < static_cast<size_t>(iw) * ih; ++i, p += kRgbaBytes) {
    for (int c = 0; c < 3; ++c) p[c] = static_cast<uint8_t>((p[c] * p[3] + 127) / 255);
  }
  native_pusher_->AddWaterMarkBuffer(pixels.get(), iw, ih, iw, static_cast<float>(x + w / 2),
                                     static_cast<float>(y + h / 2), static_cast<float>(w),
                                     static_cast<float>(h));
  return true;
}

void MorvoLivePusher::addWaterMarkWithPath(const std::string& path, double x, double y, double w,
                                           double h) {
  if (config_->audioOnly) {
    LOG_DEBUG("addWaterMarkWithPath audio only");
    return;
  }
  if (h <= 0) h = getWatermarkHeightWithPath(path, w);
  if (!native_pusher_) return;
  const double vw = display_view_ ? display_view_->frame().width : 0;
  const double vh = display_view_ ? display_view_->frame().height : 0;
  // A height from an unreadable image, or a preview without a size, would divide by zero.
  if (!(h > 0) || !(vw > 0) || !(vh > 0)) {
    LOG_ERROR("addWaterMarkWithPath no image or preview size");
    return;
  }
  const float wf = static_cast<float>(w / vw);
  const float hf = static_cast<float>(h / vh);
  native_pusher_->AddWaterMark(path.c_str(), wf, hf, static_cast<float>(x / vw) + wf / 2,
                               static_cast<float>(y / vh) + hf / 2);
}

double MorvoLivePusher::getWatermarkHeightWithPath(const std::string& path, double width) {
  const MorvoImage image = MorvoImage::ImageWithContentsOfFile(path);
  if (image.empty()) {
    LOG_ERROR("getWatermarkHeightWithPath image unreadable");
    return 0;
  }
  return image.height * (width / image.width);
}

void MorvoLivePusher::setWatermarkVisible(bool visible) {
  if (watermark_count_ > 0 && native_pusher_) native_pusher_->SetWaterMarkVisible(visible);
}

// ---- animated watermarks ----

int32_t MorvoLivePusher::addDynamicWaterMarkImageDataWithPath(const std::string& path, float x,
                                                              float y, float w, float h) {
  if (dynamic_watermark_count_ >= kMaxDynamicWatermarks || !native_pusher_) return kRefused;
  const int32_t id =
      native_pusher_->AddAnimatedImages(path.c_str(), WallClockUs(), 0, 0, false, x, y, w, h);
  // Only placed images count: refusals would otherwise use up the three places for good.
  if (id >= 0) ++dynamic_watermark_count_;
  return id;
}

void MorvoLivePusher::removeDynamicWaterMark(int32_t id) {
  if (dynamic_watermark_count_ == 0 || !native_pusher_) return;
  native_pusher_->RemoveAnimatedImages(id);
  --dynamic_watermark_count_;
}

// ---- snapshots ----

void MorvoLivePusher::snapshot(int32_t count, int32_t interval_ms) {
  if (count <= 0 || !native_pusher_) return;
  native_pusher_->SetSnapshotCallback(&MorvoLivePusher::SnapshotReceived, gate_.get());
  native_pusher_->Snapshot(count, interval_ms);
}

void MorvoLivePusher::OnSnapshotPicture(std::unique_ptr<vyx::VideoFrame> picture) {
  if (!snapshot_delegate_.load()) return;  // released here, no image built
  std::shared_ptr<MorvoPusherSnapshotWorker> worker;
  {
    std::lock_guard<std::mutex> lock(snapshot_mu_);
    if (!snapshot_worker_) snapshot_worker_ = std::make_shared<MorvoPusherSnapshotWorker>();
    worker = snapshot_worker_;
  }
  std::shared_ptr<vyx::VideoFrame> held(std::move(picture));
  worker->Post([this, held] {
    const MorvoImage image = ImageFromSnapshot(*held);
    if (image.empty()) {
      LOG_ERROR("snapshot picture shorter than its size");
      return;
    }
    if (MorvoLivePusherSnapshotDelegate* delegate = snapshot_delegate_.load()) {
      delegate->onSnapshot(this, image);
    }
  });
}

void MorvoLivePusher::StopSnapshots() {
  std::shared_ptr<MorvoPusherSnapshotWorker> worker;
  {
    std::lock_guard<std::mutex> lock(snapshot_mu_);
    worker = std::move(snapshot_worker_);
  }
  if (worker) worker->Stop();
}
