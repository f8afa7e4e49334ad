// Pictures over the pushed video and data inside it: still watermarks from a file or from the
// host's pixels, their visibility, animated adornments, the images shown while the push is
// paused or the network is poor, and SEI user data. Each checks that the engine previews and
// hands a request to the render plugin, or the SEI data to the pusher plugin; AddPushImage
// alone runs its body on the engine queue. None changes engine state.
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>

#include "common/pusher_records/live_pusher_config.h"
#include "common/pusher_records/pusher_add_sei_info_req.h"
#include "common/pusher_records/render_requests.h"
#include "core/core_task.h"
#include "core/serial_task_queue.h"
#include "engine/pusher/native_live_pusher.h"
#include "engine/pusher/native_live_pusher_internal.h"
#include "logging/log_printf.h"
#include "plugins/lumo_pusher_plugin.h"
#include "plugins/rtmp_pusher_plugin.h"
#include "plugins/video_render_plugin.h"

namespace engine {
namespace {

using internal::kEngineFile;
using internal::kEngineTag;

constexpr int kWatermarkLine = 4120;
constexpr int kAdornmentLine = 4210;
constexpr int kPushImageLine = 4290;
constexpr int kSeiLine = 4360;
constexpr char kPushImageLocation[] = "native_live_pusher.cpp:4301";
constexpr int32_t kRgbaBytes = 4;

struct FreeDeleter {
  void operator()(uint8_t* p) const { std::free(p); }
};
using Pixels = std::unique_ptr<uint8_t, FreeDeleter>;

// The two push images, owned until the render plugin takes them; freed with the task when it
// never runs (a stopped engine queue).
struct PushImages {
  Pixels pause;
  Pixels poor_network;
};

avcore::RenderImage Image(Pixels* pixels, int32_t width, int32_t height, int32_t stride) {
  avcore::RenderImage image;
  image.pixels = pixels->release();
  image.width = width;
  image.height = height;
  image.stride = stride;
  return image;
}

}  // namespace

bool NativeLivePusher::OverlayAllowed(const char* failure, bool need_render) {
  if (!IsPreviewing() || (need_render && !video_render_)) {
    LogPrintf(rtc::kLogError, kEngineTag, kEngineFile, kWatermarkLine, "%s", failure);
    return false;
  }
  return !config_->audioOnly;
}

void NativeLivePusher::SetWaterMarkVisible(bool visible) {
  if (!OverlayAllowed("SetWaterMarkVisible invalid state", false)) return;
  if (video_render_) video_render_->SetWaterMarkVisible(visible);
  LogPrintf(rtc::kLogInfo, kEngineTag, kEngineFile, kWatermarkLine,
            "SetWaterMarkVisible visible %d", visible);
}

void NativeLivePusher::AddWaterMark(const char* path, float width, float height, float x, float y) {
  if (!OverlayAllowed("AddWaterMark invalid state", true)) return;
  if (!path) {
    LogPrintf(rtc::kLogError, kEngineTag, kEngineFile, kWatermarkLine,
              "AddWaterMark watermark path is null");
    return;
  }
  auto request = std::make_shared<avcore::RenderAddWatermarkReq>();
  request->path = path;
  request->x = x;
  request->y = y;
  request->width = width;
  request->height = height;
  LogPrintf(rtc::kLogInfo, kEngineTag, kEngineFile, kWatermarkLine,
            "AddWaterMark addr=%s, width=%f, height=%f, x=%f, y=%f", path, width, height, x, y);
  video_render_->AddWatermark(std::move(request));
}

void NativeLivePusher::AddWaterMarkBuffer(const uint8_t* buffer, int32_t width, int32_t height,
                                          int32_t stride, float x, float y, float w, float h) {
  if (!OverlayAllowed("AddWaterMarkBuffer() invalid state", true)) return;
  if (!buffer) {
    LogPrintf(rtc::kLogError, kEngineTag, kEngineFile, kWatermarkLine,
              "AddWaterMarkBuffer() watermark buffer is null");
    return;
  }
  // The sizes say how much of the host's memory is read: they must describe a real picture.
  if (width <= 0 || height <= 0 || stride < width ||
      stride > std::numeric_limits<int32_t>::max() / kRgbaBytes / height) {
    LogPrintf(rtc::kLogError, kEngineTag, kEngineFile, kWatermarkLine,
              "AddWaterMarkBuffer() invalid size %dx%d, stride=%d", width, height, stride);
    return;
  }
  // The render plugin reads the pixels later on its own queue: it gets a copy of its own, so
  // the host may reuse its buffer as soon as the call returns. The last row is read only up to
  // its width, which is where the host's buffer may end.
  const size_t row_bytes = static_cast<size_t>(stride) * kRgbaBytes;
  auto* copy = static_cast<uint8_t*>(std::calloc(row_bytes, height));
  if (!copy) return;
  std::memcpy(copy, buffer, row_bytes * (height - 1) + static_cast<size_t>(width) * kRgbaBytes);
  auto request = std::make_shared<avcore::RenderAddWatermarkByBufferReq>();
  request->pixels = copy;
  request->pixelWidth = width;
  request->pixelHeight = height;
  request->rowLength = stride;
  request->x = x;
  request->y = y;
  request->width = w;
  request->height = h;
  LogPrintf(rtc::kLogInfo, kEngineTag, kEngineFile, kWatermarkLine,
            "AddWaterMarkBuffer() buff=%p, width=%d, height=%d, stride=%d, x=%f, y=%f, w=%f, "
            "h=%f",
            static_cast<const void*>(buffer), width, height, stride, x, y, w, h);
  video_render_->AddWatermarkByBuffer(std::move(request));  // frees the copy on every path
}

int32_t NativeLivePusher::AddAnimatedImages(const char* path, int64_t start_time_us,
                                            int64_t duration, int32_t rotation, bool flip, float x,
                                            float y, float w, float h) {
  LogPrintf(rtc::kLogInfo, kEngineTag, kEngineFile, kAdornmentLine,
            "AddAnimatedImages() addr=%s, startTime=%lld, duration=%lld, x=%f, y=%f, w=%f, h=%f, "
            "rotation=%d, flip=%d",
            path ? path : "(null)", static_cast<long long>(start_time_us),
            static_cast<long long>(duration), x, y, w, h, rotation, flip);
  if (!OverlayAllowed("AddAnimatedImages invalid state", true)) return -1;
  if (!path) {
    LogPrintf(rtc::kLogError, kEngineTag, kEngineFile, kAdornmentLine,
              "AddAnimatedImages watermark buffer is null");
    return -1;
  }
  auto request = std::make_shared<avcore::RenderAddDynamicAdonsReq>();
  request->path = path;
  request->x = x;
  request->y = y;
  request->w = w;
  request->h = h;
  request->duration = duration;
  request->startTime = start_time_us;
  request->flip = flip ? 1 : 0;
  request->rotation = rotation;
  int32_t id = -1;
  const int32_t result = video_render_->AddDynamicAdons(request, &id);
  LogPrintf(rtc::kLogVerbose, kEngineTag, kEngineFile, kAdornmentLine,
            "AddAnimatedImages result %d", result);
  return result != 0 ? -1 : id;
}

void NativeLivePusher::RemoveAnimatedImages(int32_t id) {
  LogPrintf(rtc::kLogInfo, kEngineTag, kEngineFile, kAdornmentLine, "RemoveAnimatedImages() vid=%d",
            id);
  if (!OverlayAllowed("RemoveAnimatedImages invalid state", true)) return;
  video_render_->RemoveDynamicAdons(id);
  LogPrintf(rtc::kLogVerbose, kEngineTag, kEngineFile, kAdornmentLine, "RemoveAnimatedImages end");
}

void NativeLivePusher::AddPushImage(uint8_t* pause_image, int32_t width, int32_t height,
                                    int32_t stride, uint8_t* poor_network_image, int32_t width1,
                                    int32_t height1, int32_t stride1) {
  LogPrintf(rtc::kLogVerbose, kEngineTag, kEngineFile, kPushImageLine,
            "AddPushImage buffer=%p, width=%d, height=%d, stride=%d, buffer1=%p, width1=%d, "
            "height1=%d, stride1=%d",
            static_cast<void*>(pause_image), width, height, stride,
            static_cast<void*>(poor_network_image), width1, height1, stride1);
  if (!pause_image && !poor_network_image) {
    LogPrintf(rtc::kLogError, kEngineTag, kEngineFile, kPushImageLine,
              "AddPushImage image buffer is null");
    return;
  }
  auto images = std::make_shared<PushImages>();
  images->pause.reset(pause_image);
  images->poor_network.reset(poor_network_image);
  task_queue_->PostTask(avcore::CoreTask::create(
      rtc::Location("AddPushImage", kPushImageLocation), "NativeLivePusher", avcore::kTaskCommand,
      [this, images, width, height, stride, width1, height1, stride1] {
        if (!IsPreviewing() || !video_render_) {
          LogPrintf(rtc::kLogError, kEngineTag, kEngineFile, kPushImageLine,
                    "AddPushImage invalid state");
          return;  // the images go with the task
        }
        if (config_->audioOnly) return;
        auto request = std::make_shared<avcore::RenderSetImageReq>();
        request->pauseImage = Image(&images->pause, width, height, stride);
        request->poorNetworkImage = Image(&images->poor_network, width1, height1, stride1);
        // From here the render plugin owns both blocks, whatever it answers.
        const int32_t result = video_render_->SetImage(std::move(request));
        LogPrintf(rtc::kLogVerbose, kEngineTag, kEngineFile, kPushImageLine,
                  "AddPushImage result %d", result);
      }));
}

void NativeLivePusher::AddSeiInfo(const uint8_t* info, int32_t size, int32_t repeat, int32_t delay,
                                  bool key_frame_only, bool is_g_delay) {
  LogPrintf(rtc::kLogVerbose, kEngineTag, kEngineFile, kSeiLine,
            "AddSeiInfo info=%.*s, size=%d, repeat=%d, delay=%d, keyFrameOnly=%d, GDelay=%d",
            info ? (size > 0 ? size : 0) : 0, info ? reinterpret_cast<const char*>(info) : "", size,
            repeat, delay, key_frame_only, is_g_delay);
  if (!IsPreviewing() || config_->audioOnly) {
    LogPrintf(rtc::kLogError, kEngineTag, kEngineFile, kSeiLine, "AddSeiInfo invalid state");
    return;
  }
  if (!info || size <= 0) {
    LogPrintf(rtc::kLogError, kEngineTag, kEngineFile, kSeiLine, "AddSeiInfo SEI info is null");
    return;
  }
  // Only the pusher of the current push takes the data; it owns its copy, so a refusal frees
  // it and nothing is handed twice.
  avcore::PusherAddSeiInfoReq request;
  request.data.assign(info, info + size);
  request.repeat = repeat;
  request.delay_ms = delay;
  request.key_frame_only = key_frame_only;
  request.g_delay = is_g_delay;
  if (internal::HasScheme(push_url_, internal::kSchemeRtmp) && rtmp_pusher_) {
    rtmp_pusher_->AddSeiInfo(std::move(request));
  } else if (internal::HasScheme(push_url_, internal::kSchemeLumo) && lumo_pusher_ && !is_g_delay) {
    // The delay-measurement unit is the RTMP pusher's own: a lumo push sends nothing for it.
    lumo_pusher_->AddSeiInfo(request);
  }
}

}  // namespace engine
