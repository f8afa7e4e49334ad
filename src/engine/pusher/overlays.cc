// Watermarks, adornments, push images, SEI and snapshots: requests to the render plugin and the
// pusher plugin of the current push.
#include "engine/pusher/overlays.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "common/pusher_records/live_pusher_config.h"
#include "common/pusher_records/pusher_add_sei_info_req.h"
#include "common/pusher_records/render_requests.h"
#include "core/core_task.h"
#include "core/serial_task_queue.h"
#include "engine/pusher/native_live_pusher_internal.h"
#include "logging/log_printf.h"
#include "plugins/lumo_pusher_plugin.h"
#include "plugins/rtmp_pusher_plugin.h"
#include "plugins/video_render_plugin.h"

namespace engine {
namespace {

using internal::kEngineFile;
using internal::kEngineTag;

// These values are passed to the log as line numbers and are shared by groups of calls, so the
// message text is what tells one call from another.
constexpr int kWatermarkLine = 4120;
constexpr int kAdornmentLine = 4210;
constexpr int kPushImageLine = 4290;
constexpr int kSeiLine = 4360;
constexpr char kPushImageLocation[] = "native_live_pusher.cpp:4301";
constexpr int kSnapshotLine = 5380;
// Strides and widths here count pixels; this factor turns them into bytes.
constexpr int32_t kRgbaBytes = 4;

// Blocks given to AddPushImage end up here or with the render plugin, so the host must allocate
// them with malloc or calloc.
struct FreeDeleter {
  void operator()(uint8_t* p) const { std::free(p); }
};
using Pixels = std::unique_ptr<uint8_t, FreeDeleter>;

// The two push images, owned until the render plugin takes them; freed with the task when it
// never runs (a stopped engine queue).
struct PushImages {
  // Either image may be null, but AddPushImage refuses the call when both are.
  Pixels pause;
  Pixels poor_network;
};

// Moves ownership out: release() leaves the holder empty, so the task's end does not free the
// block a second time. An empty holder gives an image with null pixels.
avcore::RenderImage Image(Pixels* pixels, int32_t width, int32_t height, int32_t stride) {
  avcore::RenderImage image;
  image.pixels = pixels->release();
  image.width = width;
  image.height = height;
  image.stride = stride;
  return image;
}

}  // namespace

// Refuses in two ways: a wrong state, or a missing render plugin when one is needed, logs the
// caller's text, while an audio-only engine gets false with no log. Callers that pass true for
// need_render use the plugin afterwards without a null check of their own.
bool Overlays::Allowed(const char* failure, bool need_render) {
  if (!engine_.IsPreviewing() || (need_render && !engine_.VideoRender())) {
    LogPrintf(rtc::kLogError, kEngineTag, kEngineFile, kWatermarkLine, "%s", failure);
    return false;
  }
  return !engine_.EngineConfig().audioOnly;
}

// Passes false for need_render, so a missing render plugin is not an error: the call is skipped
// and the info line is still written.
void Overlays::SetWaterMarkVisible(bool visible) {
  if (!Allowed("SetWaterMarkVisible invalid state", false)) return;
  if (const auto render = engine_.VideoRender()) render->SetWaterMarkVisible(visible);
  LogPrintf(rtc::kLogInfo, kEngineTag, kEngineFile, kWatermarkLine,
            "SetWaterMarkVisible visible %d", visible);
}

// Size comes before position in this parameter list, the reverse of AddWaterMarkBuffer and
// AddAnimatedImages. All four are floats, so the compiler will not catch a swap.
void Overlays::AddWaterMark(const char* path, float width, float height, float x, float y) {
  if (!Allowed("AddWaterMark invalid state", true)) return;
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
  engine_.VideoRender()->AddWatermark(std::move(request));
}

// Width, height and stride describe the source picture in pixels; x, y, w and h are its placement.
// The stride limit is found by division so that the check itself cannot overflow: for height 2 it
// is 2147483647 / 4 / 2 = 268435455. Height is tested for being positive first, which also rules
// out a division by zero.
void Overlays::AddWaterMarkBuffer(const uint8_t* buffer, int32_t width, int32_t height,
                                  int32_t stride, float x, float y, float w, float h) {
  if (!Allowed("AddWaterMarkBuffer() invalid state", true)) return;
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
  // Zeroed memory matters for the end of the last row, which the copy below leaves out. With width
  // 2, height 2 and stride 3, 24 bytes are allocated, 20 are copied and the last 4 stay zero.
  auto* copy = static_cast<uint8_t*>(std::calloc(row_bytes, height));
  // Running out of memory drops the watermark without a log line.
  if (!copy) return;
  std::memcpy(copy, buffer, row_bytes * (height - 1) + static_cast<size_t>(width) * kRgbaBytes);
  auto request = std::make_shared<avcore::RenderAddWatermarkByBufferReq>();
  request->pixels = copy;
  request->pixelWidth = width;
  request->pixelHeight = height;
  // In pixels, not bytes, unlike row_bytes above.
  request->rowLength = stride;
  request->x = x;
  request->y = y;
  request->width = w;
  request->height = h;
  LogPrintf(rtc::kLogInfo, kEngineTag, kEngineFile, kWatermarkLine,
            "AddWaterMarkBuffer() buff=%p, width=%d, height=%d, stride=%d, x=%f, y=%f, w=%f, "
            "h=%f",
            static_cast<const void*>(buffer), width, height, stride, x, y, w, h);
  engine_.VideoRender()->AddWatermarkByBuffer(std::move(request));  // frees the copy on every path
}

// Returns the id to pass to RemoveAnimatedImages, or -1 for a refusal of any kind. The arguments
// are logged before the checks, so a refused call leaves a trace too; that is why a null path is
// replaced for the log.
int32_t Overlays::AddAnimatedImages(const char* path, int64_t start_time_us, int64_t duration,
                                    int32_t rotation, bool flip, float x, float y, float w,
                                    float h) {
  LogPrintf(rtc::kLogInfo, kEngineTag, kEngineFile, kAdornmentLine,
            "AddAnimatedImages() addr=%s, startTime=%lld, duration=%lld, x=%f, y=%f, w=%f, h=%f, "
            "rotation=%d, flip=%d",
            path ? path : "(null)", static_cast<long long>(start_time_us),
            static_cast<long long>(duration), x, y, w, h, rotation, flip);
  if (!Allowed("AddAnimatedImages invalid state", true)) return -1;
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
  // The id is a local variable, so the plugin has to fill it in before this call returns, not
  // later from its queue.
  const int32_t result = engine_.VideoRender()->AddDynamicAdons(request, &id);
  LogPrintf(rtc::kLogVerbose, kEngineTag, kEngineFile, kAdornmentLine,
            "AddAnimatedImages result %d", result);
  // A nonzero result wins over the id, even if the plugin had already written one.
  return result != 0 ? -1 : id;
}

// The id is passed on as given, including a -1 from a failed AddAnimatedImages.
void Overlays::RemoveAnimatedImages(int32_t id) {
  LogPrintf(rtc::kLogInfo, kEngineTag, kEngineFile, kAdornmentLine, "RemoveAnimatedImages() vid=%d",
            id);
  if (!Allowed("RemoveAnimatedImages invalid state", true)) return;
  engine_.VideoRender()->RemoveDynamicAdons(id);
  LogPrintf(rtc::kLogVerbose, kEngineTag, kEngineFile, kAdornmentLine, "RemoveAnimatedImages end");
}

// Takes over both blocks as soon as one of them is not null; the host must not free or reuse them
// afterwards. Only the both-null error is found during the call. State and audio-only are checked
// when the task runs, so they reflect the engine at that moment and the host gets no answer.
void Overlays::AddPushImage(uint8_t* pause_image, int32_t width, int32_t height, int32_t stride,
                            uint8_t* poor_network_image, int32_t width1, int32_t height1,
                            int32_t stride1) {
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
  // Shared ownership keeps the lambda copyable; capturing the unique_ptr members directly would
  // make it move-only.
  auto images = std::make_shared<PushImages>();
  images->pause.reset(pause_image);
  images->poor_network.reset(poor_network_image);
  engine_.Queue()->PostTask(avcore::CoreTask::create(
      rtc::Location("AddPushImage", kPushImageLocation), "NativeLivePusher", avcore::kTaskCommand,
      [this, images, width, height, stride, width1, height1, stride1] {
        // Taken once, so the null check and the call use the same plugin and the reference keeps
        // it alive until SetImage returns.
        const std::shared_ptr<avcore::VideoRenderPlugin> render = engine_.VideoRender();
        if (!engine_.IsPreviewing() || !render) {
          LogPrintf(rtc::kLogError, kEngineTag, kEngineFile, kPushImageLine,
                    "AddPushImage invalid state");
          return;  // the images go with the task
        }
        // The images have not been released yet, so this path frees them along with the task.
        if (engine_.EngineConfig().audioOnly) return;
        auto request = std::make_shared<avcore::RenderSetImageReq>();
        request->pauseImage = Image(&images->pause, width, height, stride);
        request->poorNetworkImage = Image(&images->poor_network, width1, height1, stride1);
        // From here the render plugin owns both blocks, whatever it answers.
        const int32_t result = render->SetImage(std::move(request));
        LogPrintf(rtc::kLogVerbose, kEngineTag, kEngineFile, kPushImageLine,
                  "AddPushImage result %d", result);
      }));
}

// The data need not end in a zero: the log limits the text to size characters, and a null pointer
// or negative size prints nothing.
void Overlays::AddSeiInfo(const uint8_t* info, int32_t size, int32_t repeat, int32_t delay,
                          bool key_frame_only, bool is_g_delay) {
  LogPrintf(rtc::kLogVerbose, kEngineTag, kEngineFile, kSeiLine,
            "AddSeiInfo info=%.*s, size=%d, repeat=%d, delay=%d, keyFrameOnly=%d, GDelay=%d",
            info ? (size > 0 ? size : 0) : 0, info ? reinterpret_cast<const char*>(info) : "", size,
            repeat, delay, key_frame_only, is_g_delay);
  // Does not use Allowed: the render plugin plays no part here, and an audio-only engine is logged
  // as an error.
  if (!engine_.IsPreviewing() || engine_.EngineConfig().audioOnly) {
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
  // The size is known to be positive here; a negative one would give a range that ends before it
  // starts.
  request.data.assign(info, info + size);
  request.repeat = repeat;
  request.delay_ms = delay;
  request.key_frame_only = key_frame_only;
  request.g_delay = is_g_delay;
  const std::string& url = engine_.PushUrl();
  const std::shared_ptr<avcore::RtmpPusherPlugin> rtmp = engine_.RtmpPusher();
  const std::shared_ptr<avcore::LumoPusherPlugin> lumo = engine_.LumoPusher();
  // The URL scheme picks the pusher and the matching plugin must exist. With an rtmp URL and no
  // RTMP pusher the second test fails on the scheme, so the data is dropped without a log line.
  if (internal::HasScheme(url, internal::kSchemeRtmp) && rtmp) {
    rtmp->AddSeiInfo(std::move(request));
  } else if (internal::HasScheme(url, internal::kSchemeLumo) && lumo && !is_g_delay) {
    // The delay-measurement unit is the RTMP pusher's own: a lumo push sends nothing for it.
    lumo->AddSeiInfo(request);
  }
}

// Runs directly on the caller's thread and needs both an initialized engine and the previewing
// state. The first group of refusals is logged as info, a wrong state as a warning. Count and
// interval go to the render plugin unchecked.
void Overlays::Snapshot(int32_t count, int32_t interval_ms) {
  const std::shared_ptr<avcore::VideoRenderPlugin> render = engine_.VideoRender();
  if (!engine_.IsInitialized() || engine_.EngineConfig().audioOnly || !render) {
    LogPrintf(rtc::kLogInfo, kEngineTag, kEngineFile, kSnapshotLine, "Snapshot invalid state");
    return;
  }
  if (engine_.EngineState() != kStatePreviewing) {
    LogPrintf(rtc::kLogWarning, kEngineTag, kEngineFile, kSnapshotLine,
              "Snapshot return invalid state");
    return;
  }
  LogPrintf(rtc::kLogInfo, kEngineTag, kEngineFile, kSnapshotLine,
            "Snapshot() count %d, interval %d", count, interval_ms);
  render->Snapshot(count, interval_ms);
}

// Checks no engine state, so the callback can be set before the preview starts. The function and
// its user pointer are handed over in one call, and the result is always 0.
int32_t Overlays::SetSnapshotCallback(SnapshotCallback::Callback callback, void* user) {
  snapshot_callback_->Set(callback, user);
  return 0;
}

}  // namespace engine
