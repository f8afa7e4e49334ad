/*
 * Sits between a video source and its linked destinations and shows raw frames to the host's
 * detector before sending them on. DataProcess lets only video frames through; AddVideoFrame then
 * settles the crop record, copies the detector and the destinations under lock_, calls the
 * detector and forwards the frame. Control calls change that shared state from another queue, so
 * the lock covers the copying, while host callbacks and sends run outside it. Frames over a pixel
 * buffer go through PackForDetector first, which fills the reused detector_pixels_.
 */
#include "plugins/video_detect_plugin.h"

#include <algorithm>
#include <cstring>

#include "common/pusher_records/media_frame.h"
#include "core/consume_notifier.h"
#include "core/serial_task_queue.h"
#include "core/task_queue_monitor.h"
#include "logging/log_printf.h"
#include "platform/video/pixel_buffer.h"
#include "plugins/custom_detector.h"

namespace avcore {
namespace {
constexpr char kTag[] = "VideoDet";
constexpr char kFile[] = "video_detect_plugin";
constexpr int kCropScaleLine = 85;
constexpr int kBacklogLine = 97;
}  // namespace

VideoDetectPlugin::VideoDetectPlugin(MicroCoreHandler* core, int32_t id)
    : PluginInterface(core, id, "VideoDet", "vd", nullptr, avcore::kPluginThreadModeFixed) {}

VideoDetectPlugin::~VideoDetectPlugin() {
  std::lock_guard<std::mutex> lock(lock_);
  detector_.reset();  // without the host's destroy callback
  destinations_.clear();
}

int32_t VideoDetectPlugin::LinkProcess(const std::shared_ptr<PluginLinkInfo>& link) {
  if (!link) return 0;
  std::lock_guard<std::mutex> lock(lock_);
  // Duplicates are kept: a link added twice gets each frame twice, and UnlinkProcess removes one
  // entry per call.
  destinations_.push_back(link);
  return 0;
}

int32_t VideoDetectPlugin::UnlinkProcess(const std::shared_ptr<PluginLinkInfo>& link) {
  if (!link) return 0;
  std::lock_guard<std::mutex> lock(lock_);
  auto it = std::find(destinations_.begin(), destinations_.end(), link);
  if (it != destinations_.end()) destinations_.erase(it);
  return 0;
}

int32_t VideoDetectPlugin::SetDetector(std::shared_ptr<CustomDetector> detector, int32_t width,
                                       int32_t height) {
  // Carries the detector still owed an OnDestroy out of the locked block. lock_ is not recursive,
  // so a host callback that called back into a setter or GetCropScale under it would deadlock.
  std::shared_ptr<CustomDetector> created;
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (detector_created_) created = detector_;
    detector_ = detector;
    detector_created_ = detector != nullptr;
    output_width_ = width;
    output_height_ = height;
  }
  // The host's detector being replaced is destroyed: it was created and would never be.
  if (created) created->OnDestroy();
  // Create follows destroy, which matters when the same detector is set again: it sees OnDestroy,
  // then OnCreate, and ends up created. A null detector only destroys the old one.
  if (detector) detector->OnCreate();
  return 0;
}

int32_t VideoDetectPlugin::ReleaseDetector() {
  std::shared_ptr<CustomDetector> created;
  {
    std::lock_guard<std::mutex> lock(lock_);
    // Once per create: a second release would destroy the host's detector twice.
    if (detector_created_) created = detector_;
    // detector_ itself stays set. With the flag cleared, a later SetDetector finds nothing left to
    // destroy.
    detector_created_ = false;
  }
  if (created) created->OnDestroy();
  return 0;
}

int32_t VideoDetectPlugin::UpdateResolution(int32_t width, int32_t height) {
  std::lock_guard<std::mutex> lock(lock_);
  // Negative deletes mark the record as not computed, so the next frame fills it in again; an
  // unchanged size keeps it.
  if (width != output_width_ || height != output_height_) {
    crop_scale_.deleteX = -1;
    crop_scale_.deleteY = -1;
  }
  output_width_ = width;
  output_height_ = height;
  return 0;
}

VideoDetectPlugin::CropScale VideoDetectPlugin::GetCropScale() {
  std::lock_guard<std::mutex> lock(lock_);
  return crop_scale_;
}

int32_t VideoDetectPlugin::DataProcess(const std::shared_ptr<PluginData>& data,
                                       const std::shared_ptr<PluginLinkInfo>&) {
  auto frame = std::dynamic_pointer_cast<vyx::VideoFrame>(data);
  if (frame) AddVideoFrame(frame);
  return 0;
}

// Call with lock_ held.
void VideoDetectPlugin::UpdateCropScale(const vyx::VideoFrame& frame) {
  const int32_t out_w = output_width_;
  const int32_t out_h = output_height_;
  // Computed once: both deletes come out as 0 or more, so later frames stop here until
  // UpdateResolution puts -1 back. An output size of 0 stops here too, which keeps zero out of the
  // divisors below.
  if (out_w == 0 || out_h == 0 || crop_scale_.deleteX >= 0 || crop_scale_.deleteY >= 0) return;
  const int32_t w = frame.width;
  const int32_t h = frame.height;
  CropScale& r = crop_scale_;
  if (frame.rotation % 180 == 0) {
    // Finds the part of the frame with the output's aspect ratio. For 1280x720 to 720x1280, 720 *
    // 720 / 1280 = 405 columns fit, so deleteX is 875; deleteY is 720 - 2275.6, clamped to 0; both
    // scales are about 1.78 (720 / 405 and 1280 / 720).
    r.deleteX = std::max(0.0f, static_cast<float>(w) - static_cast<float>(h * out_w) / out_h);
    r.deleteY = std::max(0.0f, static_cast<float>(h) - static_cast<float>(w * out_h) / out_w);
    r.scaleX = static_cast<float>(out_w) / (static_cast<float>(w) - r.deleteX);
    r.scaleY = static_cast<float>(out_h) / (static_cast<float>(h) - r.deleteY);
  } else {
    r.deleteX = std::max(0.0f, static_cast<float>(h) - static_cast<float>(w * out_w) / out_h);
    r.deleteY = std::max(0.0f, static_cast<float>(w) - static_cast<float>(h * out_h) / out_w);
    r.scaleX = static_cast<float>(out_h) / (static_cast<float>(w) - r.deleteX);
    r.scaleY = static_cast<float>(out_w) / (static_cast<float>(h) - r.deleteY);
  }
  LogPrintf(rtc::kLogDebug, kTag, kFile, kCropScaleLine,
            "DetectFaceAndLandmark detect face, deleteX %f, deleteY %f, scaleX %f, scaleY %f",
            r.deleteX, r.deleteY, r.scaleX, r.scaleY);
}

uint8_t* VideoDetectPlugin::PackForDetector(const vyx::VideoFrame& frame) {
  platform::PixelBuffer* buffer = frame.pixelBuffer;
  const int32_t w = frame.width;
  const int32_t h = frame.height;
  // The picture may be smaller than its buffer but not larger, since the copy reads w by h pixels
  // from it.
  if (w < 1 || h < 1 || w > buffer->Width() || h > buffer->Height()) return nullptr;
  const bool nv12 = buffer->PlaneCount() == 2;
  if (!nv12 && buffer->Format() != platform::PixelFormat::kBGRA) return nullptr;
  // The layout of the camera's NV12 blocks: luma rows w long, then (h+1)/2 chroma rows of
  // whole U/V pairs.
  const size_t luma_row = static_cast<size_t>(nv12 ? w : w * 4);
  // Rounded up to whole U/V pairs, so an odd last column keeps its chroma. A 7x5 NV12 frame takes
  // 7 * 5 = 35 luma bytes and 3 rows of 8 chroma bytes, 59 in all. For BGRA chroma_rows is 0 and
  // only the first plane counts.
  const size_t chroma_row = static_cast<size_t>((w + 1) / 2 * 2);
  const size_t chroma_stride = std::max(luma_row, chroma_row);
  const size_t chroma_rows = nv12 ? static_cast<size_t>((h + 1) / 2) : 0;
  detector_pixels_.resize(luma_row * h + chroma_stride * chroma_rows);
  if (buffer->Lock(platform::kPixelBufferLockReadOnly) != platform::kPixelBufferOk) return nullptr;
  uint8_t* out = detector_pixels_.data();
  const uint8_t* luma = buffer->BaseAddress(0);
  for (int32_t y = 0; y < h; ++y) {
    std::memcpy(out + y * luma_row, luma + y * buffer->BytesPerRow(0), luma_row);
  }
  if (nv12) {
    const uint8_t* chroma = buffer->BaseAddress(1);
    uint8_t* uv = out + luma_row * h;
    for (size_t y = 0; y < chroma_rows; ++y) {
      std::memcpy(uv + y * chroma_stride, chroma + y * buffer->BytesPerRow(1), chroma_row);
    }
  }
  buffer->Unlock(platform::kPixelBufferLockReadOnly);
  // Points into detector_pixels_, so it holds this picture only until the next call.
  return out;
}

void VideoDetectPlugin::AddVideoFrame(const std::shared_ptr<vyx::VideoFrame>& frame) {
  ConsumeNotifier notifier(MonitorConsumeCallback(GetTaskQueue(), frame->type));
  std::shared_ptr<CustomDetector> detector;
  std::vector<std::shared_ptr<PluginLinkInfo>> destinations;
  {
    std::lock_guard<std::mutex> lock(lock_);
    UpdateCropScale(*frame);
    detector = detector_;
    // The copied shared pointers keep the detector and the links alive for this frame even if a
    // control call replaces them meanwhile.
    destinations = destinations_;
  }
  const bool texture =
      frame->format == kImageFormatTexture2D || frame->format == kImageFormatTextureOES;
  if (!texture && (frame->data || frame->pixelBuffer) && detector) {
    const int64_t remain = GetTaskQueue()->monitor()->GetPending(
        IsVideoDataType(frame->type) ? kTaskRowVideo : kTaskRowAudio);
    // With 5 pending the frame is still processed, with 6 it is dropped, and the return skips the
    // destinations as well.
    if (remain > kMaxRemainCount) {
      LogPrintf(rtc::kLogError, kTag, kFile, kBacklogLine,
                "Video Remain Count: %lld > maxCount %d, ignore this frame",
                static_cast<long long>(remain), static_cast<int>(kMaxRemainCount));
      return;
    }
    // Reported before the detector runs: time in the host callback is not waiting time.
    notifier.SetState(kConsumeTaken);
    notifier.Notify();
    // A pixel buffer's rows are padded: the host gets them packed, and only when it will
    // look at them.
    uint8_t* pixels = frame->data;
    // A null result from PackForDetector skips the detector only; the frame is still forwarded
    // below.
    if (!pixels && detector->CanProcess()) pixels = PackForDetector(*frame);
    if (pixels) {
      detector->OnProcess(pixels, static_cast<uint32_t>(frame->width),
                          static_cast<uint32_t>(frame->height), frame->rotation, 0, nullptr);
    }
  }
  for (const auto& link : destinations) link->SendData(frame);
}

}  // namespace avcore
