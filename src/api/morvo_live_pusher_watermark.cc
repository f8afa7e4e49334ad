// Watermarks over the pushed picture (still ones from the configuration, from picture
// fractions and from preview points; animated ones) and snapshots, which MorvoSnapshotDelivery
// hands to the snapshot delegate as images on a background thread of the pusher. Interactive
// mode, which would hand these to the interactive pusher, is refused when the pusher is built.
#include <sys/time.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <utility>

#include "api/morvo_live_pusher_core.h"
#include "api/morvo_live_pusher_log.h"
#include "api/services/morvo_live_assist_tools.h"
#include "common/pusher_records/media_frame.h"
#include "engine/pusher/native_live_pusher.h"
#include "morvo/morvo_image.h"
#include "morvo/morvo_live_push_config.h"

namespace {

constexpr int32_t kOk = 0;
constexpr int32_t kRefused = -1;
constexpr int32_t kMaxWatermarks = 3;
constexpr int64_t kMaxDynamicWatermarks = 3;
constexpr size_t kRgbaBytes = 4;

// Wall-clock microseconds, the start time of an animated image.
int64_t WallClockUs() {
  timeval now{};
  gettimeofday(&now, nullptr);
  return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_usec;
}

}  // namespace

// ---- still watermarks ----

void MorvoLivePusherCore::getAllWatermarks() {
  if (!config_) return;
  const std::vector<MorvoLiveWatermark> list = config_->getAllWatermarks();
  watermark_count_ = static_cast<int32_t>(list.size());
  for (const MorvoLiveWatermark& mark : list) {
    addWaterMarkImageDataWithPath(mark.watermarkPath, static_cast<float>(mark.watermarkCoordX),
                                  static_cast<float>(mark.watermarkCoordY),
                                  static_cast<float>(mark.watermarkWidth), 0);
  }
}

int32_t MorvoLivePusherCore::addWatermarkWithPath(const std::string& path, double x, double y,
                                                  double width) {
  if (watermark_count_ >= kMaxWatermarks) return kRefused;
  if (!PlaceWatermarkImage(path, x, y, width, 0)) return kRefused;
  ++watermark_count_;
  return kOk;
}

void MorvoLivePusherCore::addWaterMarkImageDataWithPath(const std::string& path, double x, double y,
                                                        double w, double h) {
  PlaceWatermarkImage(path, x, y, w, h);
}

bool MorvoLivePusherCore::PlaceWatermarkImage(const std::string& path, double x, double y, double w,
                                              double h) {
  if (config_->audioOnly) {
    LOG_DEBUG("addWaterMarkImageDataWithPath audio only");
    return true;
  }
  if (!native_pusher_) return true;
  // A place that is not a number, or a width of zero or less, shows nothing: refused, so that
  // it uses up none of the three places. A height of zero or less means "from the image".
  if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(w) || !(w > 0) ||
      !std::isfinite(h)) {
    LOG_ERROR("addWaterMarkImageDataWithPath invalid place");
    return false;
  }
  const MorvoImage image = MorvoImage::ImageWithContentsOfFile(path);
  // An unreadable image has no size: every fraction below would divide by zero.
  if (image.empty()) {
    LOG_ERROR("addWaterMarkImageDataWithPath image unreadable");
    return false;
  }
  const int32_t iw = image.width;
  const int32_t ih = image.height;
  const MorvoSize push = config_->getPushResolution();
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

void MorvoLivePusherCore::addWaterMarkWithPath(const std::string& path, double x, double y,
                                               double w, double h) {
  if (config_->audioOnly) {
    LOG_DEBUG("addWaterMarkWithPath audio only");
    return;
  }
  if (h <= 0) h = getWatermarkHeightWithPath(path, w);
  if (!native_pusher_) return;
  const double vw = display_view_ ? display_view_->frame().width : 0;
  const double vh = display_view_ ? display_view_->frame().height : 0;
  // A height from an unreadable image, or a preview without a size, would divide by zero; a
  // place that is not a number shows nothing.
  if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(w) || !(w > 0) ||
      !std::isfinite(h) || !(h > 0) || !(vw > 0) || !(vh > 0)) {
    LOG_ERROR("addWaterMarkWithPath no image or preview size");
    return;
  }
  const float wf = static_cast<float>(w / vw);
  const float hf = static_cast<float>(h / vh);
  native_pusher_->AddWaterMark(path.c_str(), wf, hf, static_cast<float>(x / vw) + wf / 2,
                               static_cast<float>(y / vh) + hf / 2);
}

double MorvoLivePusherCore::getWatermarkHeightWithPath(const std::string& path, double width) {
  const MorvoImage image = MorvoImage::ImageWithContentsOfFile(path);
  if (image.empty()) {
    LOG_ERROR("getWatermarkHeightWithPath image unreadable");
    return 0;
  }
  return image.height * (width / image.width);
}

void MorvoLivePusherCore::setWatermarkVisible(bool visible) {
  if (watermark_count_ > 0 && native_pusher_) native_pusher_->SetWaterMarkVisible(visible);
}

// ---- animated watermarks ----

int32_t MorvoLivePusherCore::addDynamicWaterMarkImageDataWithPath(const std::string& path, float x,
                                                                  float y, float w, float h) {
  if (dynamic_watermark_count_ >= kMaxDynamicWatermarks || !native_pusher_) return kRefused;
  const int32_t id =
      native_pusher_->AddAnimatedImages(path.c_str(), WallClockUs(), 0, 0, false, x, y, w, h);
  // Only placed images count: refusals would otherwise use up the three places for good.
  if (id >= 0) ++dynamic_watermark_count_;
  return id;
}

void MorvoLivePusherCore::removeDynamicWaterMark(int32_t id) {
  if (dynamic_watermark_count_ == 0 || !native_pusher_) return;
  native_pusher_->RemoveAnimatedImages(id);
  --dynamic_watermark_count_;
}

// ---- snapshots ----

void MorvoLivePusherCore::snapshot(int32_t count, int32_t interval_ms) {
  if (count <= 0 || !native_pusher_) return;
  native_pusher_->SetSnapshotCallback(&MorvoLivePusherCore::SnapshotReceived, gate_.get());
  native_pusher_->Snapshot(count, interval_ms);
}

void MorvoLivePusherCore::OnSnapshotPicture(std::unique_ptr<vyx::VideoFrame> picture) {
  if (!snapshot_delegate_.load()) return;  // released here, no image built
  snapshots_.Post(std::move(picture));
}

void MorvoLivePusherCore::StopSnapshots() { snapshots_.Stop(); }
