/*
 * Takes frames in DataProcess, turns those with a luma plane into a sharpened copy and sends the
 * result to the linked destination. SharpenPixelBuffer and SharpenBlock make the copy, one for
 * each kind of storage, and return null when a step fails; DataProcess then sends the original, so
 * a failure costs the sharpness and not the frame. Linking, unlinking and data share destination_
 * without a lock, because these calls are bound to the plugin's task queue.
 */
#include "plugins/video_sharp_process_plugin.h"

#include <cstdlib>
#include <cstring>

#include "common/pusher_records/media_frame.h"
#include "common/rtcore/rtc_base/thread_checker.h"
#include "core/serial_task_queue.h"
#include "kesh/cas.h"
#include "logging/log_printf.h"
#include "platform/video/pixel_buffer.h"

// The line number is passed by hand and not taken from __LINE__, so moving a call leaves its log
// output as it was.
#define VS_LOG(sev, line, ...) LogPrintf(rtc::sev, "VideoSharp", kFile, line, __VA_ARGS__)

namespace avcore {
namespace {

constexpr char kFile[] = "video_sharp_process_plugin.cc";

// The 4:2:0 formats whose first plane is the full-resolution luma plane.
bool HasLumaPlane(int32_t format) {
  return format == kImageFormatI420 || format == kImageFormatNV21 || format == kImageFormatNV12;
}

// Everything but the picture's storage and layout.
void CopyFrameFields(const vyx::VideoFrame& from, vyx::VideoFrame* to) {
  std::memcpy(to->sideData, from.sideData, sizeof(to->sideData));
  to->hasSideData = from.hasSideData;
  to->captureTimeMs = from.captureTimeMs;
  to->renderStartMs = from.renderStartMs;
  to->renderEndMs = from.renderEndMs;
  to->sourcePluginId = from.sourcePluginId;
  to->streamKind = from.streamKind;
  to->streamId = from.streamId;
  to->isTextureInput = from.isTextureInput;
}

// Holds a pixel-buffer lock for a scope.
class ScopedLock {
 public:
  ScopedLock(platform::PixelBuffer* buffer, uint32_t flags)
      : buffer_(buffer), flags_(flags), locked_(buffer->Lock(flags) == platform::kPixelBufferOk) {}
  ~ScopedLock() {
    if (locked_) buffer_->Unlock(flags_);
  }
  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;
  bool locked() const { return locked_; }

 private:
  platform::PixelBuffer* buffer_;
  uint32_t flags_;
  bool locked_;
};

}  // namespace

// What cas_create returned must go back through cas_destroy and not through delete. The unique_ptr
// skips this call when it holds null.
void VideoSharpProcessPlugin::CasDeleter::operator()(kesh::Cas* cas) const {
  kesh::cas_destroy(cas);
}

VideoSharpProcessPlugin::VideoSharpProcessPlugin(MicroCoreHandler* core, int32_t id)
    : PluginInterface(core, id, "VideoSharp", "vs", nullptr, kPluginThreadModeFixed),
      sharpener_(kesh::cas_create(1, 1, kVideoSharpStrength)) {
  VS_LOG(kLogInfo, 19, "screen video sharp open this=%p, ins=%p", static_cast<void*>(this),
         static_cast<void*>(sharpener_.get()));
}

VideoSharpProcessPlugin::~VideoSharpProcessPlugin() = default;

int32_t VideoSharpProcessPlugin::LinkProcess(const std::shared_ptr<PluginLinkInfo>& link) {
  RTC_DCHECK_RUN_ON(GetTaskQueue());
  VS_LOG(kLogDebug, 75, "plugin a link process");
  // A null link is ignored and leaves the present destination in place.
  if (link) destination_ = link;
  return 0;
}

int32_t VideoSharpProcessPlugin::UnlinkProcess(const std::shared_ptr<PluginLinkInfo>& link) {
  RTC_DCHECK_RUN_ON(GetTaskQueue());
  VS_LOG(kLogDebug, 84, "plugin a unlink process");
  if (link) destination_.reset();
  return 0;
}

std::shared_ptr<vyx::VideoFrame> VideoSharpProcessPlugin::SharpenPixelBuffer(
    const vyx::VideoFrame& frame) {
  platform::PixelBuffer* in = frame.pixelBuffer;
  // DataProcess has only checked the format the frame claims. The buffer itself may still be a
  // packed one, such as BGRA, with no luma plane to work on.
  if (!in->IsPlanar()) return nullptr;
  platform::PixelBufferPtr out(
      platform::PixelBuffer::Create(in->Format(), in->Width(), in->Height()));
  if (!out) return nullptr;
  // Both locks are declared after out, so on an early return they are released before the new
  // buffer goes away.
  ScopedLock in_lock(in, platform::kPixelBufferLockReadOnly);
  ScopedLock out_lock(out.get(), platform::kPixelBufferLockReadWrite);
  if (!in_lock.locked() || !out_lock.locked()) return nullptr;
  // The sharpener writes every luma pixel; the chroma planes are copied as they are.
  for (int plane = 1; plane < in->PlaneCount(); ++plane) {
    // Copied row by row over the visible bytes only, since the two buffers may pad their rows
    // differently.
    const size_t row_bytes =
        static_cast<size_t>(in->PlaneWidth(plane)) * static_cast<size_t>(in->BytesPerSample(plane));
    for (int y = 0; y < in->PlaneHeight(plane); ++y) {
      std::memcpy(out->BaseAddress(plane) + y * out->BytesPerRow(plane),
                  in->BaseAddress(plane) + y * in->BytesPerRow(plane), row_bytes);
    }
  }
  if (kesh::cas_process_luma(sharpener_.get(), in->BaseAddress(0),
                             static_cast<int32_t>(in->BytesPerRow(0)), out->BaseAddress(0),
                             static_cast<int32_t>(out->BytesPerRow(0)), in->Width(),
                             in->Height()) != kesh::kCasOk) {
    return nullptr;
  }
  // Strides are read from the new buffer, whose rows may be longer or shorter than those in
  // frame.strides, and before release() empties out.
  int32_t strides[4] = {0, 0, 0, 0};
  for (int plane = 0; plane < out->PlaneCount(); ++plane) {
    strides[plane] = static_cast<int32_t>(out->BytesPerRow(plane));
  }
  // The frame takes over the buffer here. out_lock still unlocks it on return, which works because
  // the returned frame keeps it alive.
  auto sharp = std::make_shared<vyx::VideoFrame>(out.release(), frame.width, frame.height,
                                                 frame.format, strides, frame.pts, frame.rotation);
  CopyFrameFields(frame, sharp.get());
  return sharp;
}

std::shared_ptr<vyx::VideoFrame> VideoSharpProcessPlugin::SharpenBlock(
    const vyx::VideoFrame& frame) {
  // The product is taken in 64 bits so that a huge stride cannot wrap and pass the size check.
  // With stride 64 and height 16 the block needs 1024 bytes; 1023 are refused.
  const int32_t stride = frame.strides[0];
  // The sharpener reads stride x height bytes of the luma plane.
  if (!frame.data || frame.width < 1 || frame.height < 1 || stride < frame.width ||
      static_cast<int64_t>(stride) * frame.height > frame.dataSize) {
    return nullptr;
  }
  auto* block = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(frame.dataSize)));
  if (!block) return nullptr;
  // The whole block is copied first, which brings over the chroma and the row padding; the
  // sharpener then overwrites the luma.
  std::memcpy(block, frame.data, static_cast<size_t>(frame.dataSize));
  if (kesh::cas_process_luma(sharpener_.get(), frame.data, stride, block, stride, frame.width,
                             frame.height) != kesh::kCasOk) {
    // No frame holds the block yet, so it has to be freed by hand on this path.
    std::free(block);
    return nullptr;
  }
  auto sharp =
      std::make_shared<vyx::VideoFrame>(block, frame.dataSize, frame.width, frame.height,
                                        frame.strides, frame.format, frame.pts, frame.rotation);
  CopyFrameFields(frame, sharp.get());
  return sharp;
}

int32_t VideoSharpProcessPlugin::DataProcess(const std::shared_ptr<PluginData>& data,
                                             const std::shared_ptr<PluginLinkInfo>&) {
  RTC_DCHECK_RUN_ON(GetTaskQueue());
  std::shared_ptr<PluginData> out = data;
  // The cast gives null both for data of another type and for an empty pointer, so either one
  // skips the sharpening and goes on as out.
  const auto* frame = dynamic_cast<const vyx::VideoFrame*>(data.get());
  if (frame && sharpener_ && HasLumaPlane(frame->format)) {
    std::shared_ptr<vyx::VideoFrame> sharp =
        frame->pixelBuffer ? SharpenPixelBuffer(*frame) : SharpenBlock(*frame);
    if (sharp) out = sharp;
  }
  if (destination_) destination_->SendData(out);
  return 0;
}

}  // namespace avcore
