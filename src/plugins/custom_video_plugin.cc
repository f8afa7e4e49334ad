/*
 * Turns host frames of registered streams into outgoing frames and sends them on. DataProcess
 * finds the stream by the frame's video id, puts the pts on the local clock, lets BuildFrame check
 * and wrap the payload, and passes the result to the linked destination. BuildFrame gives up the
 * host's pointers only once the new frame exists, and a scope guard in DataProcess frees whatever
 * is left. A stream must be registered with InitReq before its frames are accepted. The stream
 * table, destination and rate window have no lock, because the code touching them runs on the
 * plugin's queue.
 */
#include "plugins/custom_video_plugin.h"

#include <cstdlib>

#include "common/pusher_records/custom_video_frame.h"
#include "common/pusher_records/media_frame.h"
#include "common/rtcore/rtc_base/thread_checker.h"
#include "common/rtcore/rtc_base/time_utils.h"
#include "core/consume_notifier.h"
#include "core/serial_task_queue.h"
#include "logging/log_printf.h"
#include "platform/video/pixel_buffer.h"

// kFile is looked up where the macro is expanded, so it may be defined further down.
#define CV_LOG(sev, line, ...) LogPrintf(rtc::sev, "CustomVideo", kFile, line, __VA_ARGS__)

namespace avcore {
namespace {

constexpr char kFile[] = "custom_video_plugin.cc";
constexpr int64_t kRateWindowUs = 1000000;

// Releases what the host frame still holds once it is done with, rather than when the last
// reference to the record goes.
class HostFrameRelease {
 public:
  explicit HostFrameRelease(vyx::CustomVideoFrame* host) : host_(host) {}
  ~HostFrameRelease() {
    // Pointers that BuildFrame has already released are null by now, so these resets free only
    // what no outgoing frame took over.
    host_->data.reset();
    host_->pixelBuffer.reset();
  }
  HostFrameRelease(const HostFrameRelease&) = delete;
  HostFrameRelease& operator=(const HostFrameRelease&) = delete;

 private:
  // Not owned: the host frame must outlive this guard.
  vyx::CustomVideoFrame* host_;
};

enum class RawLayout {
  kRefused,  // a format raw frames cannot have
  kNone,     // strides 0: the planes are not described
  kPlanes,
};

// Strides of a raw frame of `format` whose first plane has stride `s`.
RawLayout RawStrides(int32_t format, int32_t s, int32_t strides[4]) {
  // Cleared first, so planes a format does not use, and layouts other than kPlanes, report stride
  // 0.
  for (int i = 0; i < 4; ++i) strides[i] = 0;
  switch (format) {
    case -1:
    case kImageFormatTextureOES:
      return RawLayout::kRefused;
    case kImageFormatARGB:
    case kImageFormatABGR:
      for (int i = 0; i < 4; ++i) strides[i] = s;  // in pixels: four planes of s x height
      return RawLayout::kPlanes;
    case kImageFormatI420:
      strides[0] = s;
      // A stride of 640 gives 640, 320, 320 and 0.
      strides[1] = strides[2] = s / 2;
      return RawLayout::kPlanes;
    case kImageFormatNV21:
    case kImageFormatNV12:
      // The interleaved chroma rows are as long as the luma rows: half the stride would
      // describe half the chroma plane to every consumer.
      strides[0] = s;
      strides[1] = s;
      return RawLayout::kPlanes;
    default:
      // Other formats go on with zero strides; RawFrameFits then checks only that there is a block
      // and a size of at least 1x1.
      return RawLayout::kNone;
  }
}

// A raw frame's planes must lie inside the host's block, and a row inside its stride.
bool RawFrameFits(const vyx::CustomVideoFrame& host, int32_t format, int32_t width, int32_t height,
                  const int32_t strides[4], RawLayout layout) {
  if (!host.data || host.size <= 0 || width < 1 || height < 1) return false;
  if (layout == RawLayout::kNone) return true;
  // Width is at least 1 here, so this also refuses a zero or negative first stride.
  if (strides[0] < width) return false;
  int32_t sizes[4];
  ComputePlaneSizes(format, strides, height, sizes);
  // Summed in 64 bits, since four 32-bit plane sizes can add up to more than an int32_t holds. An
  // I420 frame of stride 640 and height 480 needs 307200 + 2 * 76800 = 460800 bytes.
  int64_t total = 0;
  for (int32_t size : sizes) total += size;
  return total > 0 && total <= host.size;
}

// The host's size and strides must describe the pixel buffer it sent, not a larger one.
bool PixelBufferFits(const vyx::CustomVideoFrame& host) {
  // The caller must have checked that the pixel buffer is not null.
  const platform::PixelBuffer& buffer = *host.pixelBuffer;
  if (host.width < 1 || host.height < 1 || host.width > buffer.Width() ||
      host.height > buffer.Height()) {
    return false;
  }
  for (int i = 0; i < 4; ++i) {
    // A plane the buffer does not have gets limit 0, so its stride must be 0: for a two-plane
    // buffer, strides 2 and 3 have to be zero.
    const int64_t limit = i < buffer.PlaneCount() ? static_cast<int64_t>(buffer.BytesPerRow(i)) : 0;
    if (host.planeStrides[i] < 0 || host.planeStrides[i] > limit) return false;
  }
  return true;
}

}  // namespace

CustomVideoPlugin::CustomVideoPlugin(MicroCoreHandler* core, int32_t id)
    : PluginInterface(core, id, "CustomVideo", "cv", nullptr, kPluginThreadModeFixed) {}

CustomVideoPlugin::~CustomVideoPlugin() {
  CV_LOG(kLogDebug, 23, "release custome plugin=%s, obj=%p", name().c_str(),
         static_cast<void*>(this));
}

int32_t CustomVideoPlugin::InitReq(int32_t stream_id, const CustomVideoStreamInfo& info) {
  // Preset to failure and captured by reference: it becomes 0 only if the queue really runs the
  // step. The other stream operations report a stopped queue in the same way.
  int32_t result = kCustomVideoErrFailed;
  GetTaskQueue()->InvokeInternal(rtc::Location("InitReq", "custom_video_plugin.cc:195"), [&] {
    CV_LOG(kLogDebug, 190, "CaptureInit()");
    // emplace leaves an existing entry alone, its aligner included, and the result is still 0. New
    // settings for a known id need UnInitReq first, or UpdateResolution for the size.
    streams_.emplace(stream_id, Stream{info, rtc::TimestampAligner()});
    CV_LOG(kLogDebug, 192, "CaptureInit() return MORVO_COMMON_RETURN_SUCCESS");
    result = 0;
  });
  return result;
}

int32_t CustomVideoPlugin::UpdateResolution(int32_t stream_id, int32_t width, int32_t height) {
  int32_t result = kCustomVideoErrFailed;
  GetTaskQueue()->InvokeInternal(rtc::Location("UpdateResolution", "custom_video_plugin.cc:210"),
                                 [&] {
                                   CV_LOG(kLogDebug, 200, "UpdateResolution()");
                                   auto it = streams_.find(stream_id);
                                   if (it == streams_.end()) return;
                                   // Only the size changes; the aligner keeps its state, so the
                                   // stream's timestamps run on.
                                   it->second.info.width = width;
                                   it->second.info.height = height;
                                   result = 0;
                                 });
  return result;
}

int32_t CustomVideoPlugin::UnInitReq(int32_t stream_id) {
  int32_t result = kCustomVideoErrFailed;
  GetTaskQueue()->InvokeInternal(rtc::Location("UnInitReq", "custom_video_plugin.cc:226"), [&] {
    CV_LOG(kLogDebug, 217, "CaptureDestory()");
    // The aligner goes with the entry, so a stream registered again under this id starts its clock
    // translation afresh.
    if (streams_.erase(stream_id) > 0) {
      CV_LOG(kLogDebug, 223, "CaptureDestory() return MORVO_COMMON_RETURN_SUCCESS");
    }
    result = 0;
  });
  return result;
}

int32_t CustomVideoPlugin::GetTextureId(int32_t stream_id) {
  int32_t texture = 0;
  GetTaskQueue()->InvokeInternal(rtc::Location("GetTextureId", "custom_video_plugin.cc:183"), [&] {
    auto it = streams_.find(stream_id);
    if (it != streams_.end()) texture = it->second.info.textureId;
  });
  return texture;
}

int32_t CustomVideoPlugin::MsgProcess(const std::shared_ptr<PluginMsg>&) {
  CV_LOG(kLogDebug, 132, "plugin a msg process");
  return 0;
}

int32_t CustomVideoPlugin::LinkProcess(const std::shared_ptr<PluginLinkInfo>& link) {
  RTC_DCHECK_RUN_ON(GetTaskQueue());
  CV_LOG(kLogDebug, 150, "plugin a link process");
  // There is one destination: a later link replaces the earlier one.
  if (link) destination_ = link;
  return 0;
}

int32_t CustomVideoPlugin::UnlinkProcess(const std::shared_ptr<PluginLinkInfo>& link) {
  RTC_DCHECK_RUN_ON(GetTaskQueue());
  CV_LOG(kLogDebug, 159, "plugin a unlink process");
  if (link) destination_.reset();
  return 0;
}

// Takes the host's own pts, before translation. In a window opened by an earlier close, frames
// 40000 us apart reach the 1000000 us limit on the 25th, which logs 25 * 1000000 / 1000000 = 25
// fps.
void CustomVideoPlugin::CountFrame(int64_t pts) {
  ++window_frames_;
  if (window_start_pts_ == 0) {
    window_start_pts_ = pts;
  } else if (pts - window_start_pts_ >= kRateWindowUs) {
    // The difference is at least kRateWindowUs here, so the divisor is never zero and the unsigned
    // casts lose no sign. A pts that jumps back only keeps the window open longer.
    const auto fps = static_cast<int32_t>(static_cast<uint64_t>(window_frames_) * kRateWindowUs /
                                          static_cast<uint64_t>(pts - window_start_pts_));
    window_start_pts_ = pts;
    window_frames_ = 0;
    CV_LOG(kLogDebug, 62, "Custom Capture video fps %d", fps);
  }
}

// The payload is chosen in a fixed order: pixel buffer, then texture, then raw block. A null
// return leaves the host's pointers in place for the guard in DataProcess to free.
std::shared_ptr<vyx::VideoFrame> CustomVideoPlugin::BuildFrame(vyx::CustomVideoFrame* host,
                                                               const CustomVideoStreamInfo& info,
                                                               int64_t pts) {
  if (host->pixelBuffer) {
    if (!PixelBufferFits(*host)) {
      CV_LOG(kLogWarning, __LINE__,
             "drop video %dx%d: size or strides exceed its pixel buffer %dx%d", host->width,
             host->height, host->pixelBuffer->Width(), host->pixelBuffer->Height());
      return nullptr;
    }
    auto frame =
        std::make_shared<vyx::VideoFrame>(host->pixelBuffer.get(), host->width, host->height,
                                          info.format, host->planeStrides, pts, host->rotation);
    // Has to follow the construction above, which reads the pointer; release gives it up without
    // dropping the reference.
    host->pixelBuffer.release();  // the frame holds the reference now
    return frame;
  }
  // Nothing is taken from the host on this path, so a data block sent along with the texture is
  // freed by the guard. The format is fixed here instead of coming from the stream's
  // configuration.
  if (host->textureId >= 1) {
    auto frame =
        std::make_shared<vyx::VideoFrame>(static_cast<uint32_t>(host->textureId), host->width,
                                          host->height, kImageFormatTexture2D, pts);
    frame->isTextureInput = true;
    frame->sourcePluginId = id();
    return frame;
  }
  // Frames flagged noRender take the size set by InitReq or UpdateResolution, so a stale stream
  // size makes the fit check below measure the wrong planes.
  const int32_t width = host->noRender ? info.width : host->width;
  const int32_t height = host->noRender ? info.height : host->height;
  int32_t strides[4];
  const RawLayout layout = RawStrides(info.format, host->stride, strides);
  if (layout == RawLayout::kRefused) return nullptr;
  if (!RawFrameFits(*host, info.format, width, height, strides, layout)) {
    CV_LOG(kLogWarning, __LINE__, "drop video %dx%d format %d stride %d: %d bytes do not hold it",
           width, height, info.format, host->stride, host->size);
    return nullptr;
  }
  auto frame = std::make_shared<vyx::VideoFrame>(host->data.get(), host->size, width, height,
                                                 strides, info.format, pts, host->rotation);
  // Without this the guard would free a block that the new frame owns.
  host->data.release();  // the frame owns the block now
  return frame;
}

int32_t CustomVideoPlugin::DataProcess(const std::shared_ptr<PluginData>& data,
                                       const std::shared_ptr<PluginLinkInfo>&) {
  RTC_DCHECK_RUN_ON(GetTaskQueue());
  // Declared before the guard and therefore destroyed after it: the host's leftovers are gone by
  // the time the notifier leaves scope.
  ConsumeNotifier notifier(MonitorConsumeCallback(GetTaskQueue(), kPluginDataRawVideo));
  // The cast gives null both for empty data and for data of another type.
  auto* host = dynamic_cast<vyx::CustomVideoFrame*>(data.get());
  if (!host) {
    CV_LOG(kLogInfo, 35, "data process a empty video data=%p, plugin=%p",
           static_cast<void*>(data.get()), static_cast<void*>(this));
    return 0;
  }
  // Set up before the stream lookup, so frames of unknown streams are freed as well.
  HostFrameRelease release(host);
  auto it = streams_.find(host->videoId);
  if (it == streams_.end()) {
    CV_LOG(kLogDebug, 41, "data process a unint src.id=%d video data=%p, plugin=%p", host->videoId,
           static_cast<void*>(host), static_cast<void*>(this));
    return 0;
  }
  // Counted before the fit checks, so the logged rate includes frames that BuildFrame drops, but
  // not those of unknown streams.
  CountFrame(host->pts);
  // Stamps the engine put on the capture clock stay: the host's audio carries the same clock.
  const int64_t pts = host->localClock
                          ? host->pts
                          : it->second.aligner.Translate(host->pts, rtc::MonotonicMicros());
  std::shared_ptr<vyx::VideoFrame> frame = BuildFrame(host, it->second.info, pts);
  // Returning before SetState is what reports the frame as not taken; the return value is 0 either
  // way.
  if (!frame) return 0;
  if (destination_) {
    frame->streamId = host->videoId;
    destination_->SendData(frame);
  }
  // Also reached without a destination: the frame is then discarded here and still counts as
  // taken.
  notifier.SetState(kConsumeTaken);
  return 0;
}

}  // namespace avcore
