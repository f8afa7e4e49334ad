// Stream-mode input: the host's raw video (blocks or pixel buffers) goes to the custom video
// plugin, its encoded video straight to the pusher, its PCM to the audio process plugin. Every
// input is dropped unless the engine is initialised and in state 3. Blocks and pixel buffers
// travel inside their records without a copy; once in a record, the record frees or releases
// them whatever becomes of the delivery.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/pusher_records/custom_video_frame.h"
#include "common/pusher_records/live_pusher_config.h"
#include "common/pusher_records/packet.h"
#include "common/pusher_records/vyx_frames.h"
#include "common/pusher_support/engine_utils.h"
#include "common/rtcore/rtc_base/audio_frame.h"
#include "core/core_task.h"
#include "core/serial_task_queue.h"
#include "engine/pusher/extern_video_packet_info.h"
#include "engine/pusher/native_live_pusher.h"
#include "engine/pusher/native_live_pusher_internal.h"
#include "logging/log_printf.h"
#include "platform/video/pixel_buffer.h"
#include "plugins/audio_process_plugin2.h"
#include "plugins/custom_video_plugin.h"
#include "plugins/lumo_pusher_plugin.h"
#include "plugins/rtmp_pusher_plugin.h"
#include "plugins/video_render_plugin.h"

namespace engine {
namespace {

using internal::kEngineFile;
using internal::kEngineTag;

constexpr int kVideoLine = 5229;
constexpr char kVideoLocation[] = "native_live_pusher.cpp:5229";
constexpr int kEncodedLine = 5260;
constexpr int kPixelBufferLine = 5300;
constexpr int kAudioLine = 5340;
constexpr int32_t kMainStreamId = 0;
// The mixer source type of audio the host supplies.
constexpr int32_t kExternalAudioSourceType = 2;

void LogError(int line, const char* text) {
  LogPrintf(rtc::kLogError, kEngineTag, kEngineFile, line, "%s", text);
}

}  // namespace

void NativeLivePusher::InputStreamVideoData(uint8_t* data, int32_t size, int64_t host_pts,
                                            int32_t width, int32_t height, int32_t stride,
                                            int32_t rotation) {
  const int64_t pts = host_clock_.ToLocal(host_pts);
  const int32_t posted = task_queue_->PostTask(avcore::CoreTask::create(
      rtc::Location("InputStreamVideoData", kVideoLocation), "InputStreamVideoData",
      avcore::kTaskCommand, [this, data, size, pts, width, height, stride, rotation] {
        DeliverStreamVideo(data, size, pts, width, height, stride, rotation);
      }));
  // A task that was not queued never runs: the block is still the engine's.
  if (posted != 0) std::free(data);
}

void NativeLivePusher::DeliverStreamVideo(uint8_t* data, int32_t size, int64_t pts, int32_t width,
                                          int32_t height, int32_t stride, int32_t rotation) {
  if (!initialized_ || !custom_video_ || state_ != kStatePreviewing) {
    LogError(kVideoLine, "InputStreamVideoData return invalid state");
    std::free(data);
    return;
  }
  if (config_->audioOnly || (!video_render_ && (width != config_->videoEncodingWidht ||
                                                height != config_->videoEncodingHeight))) {
    std::free(data);
    return;
  }
  SendHostVideo(kMainStreamId, data, size, pts, width, height, stride, rotation, true);
}

void NativeLivePusher::SendHostVideo(int32_t video_id, uint8_t* data, int32_t size, int64_t pts,
                                     int32_t width, int32_t height, int32_t stride,
                                     int32_t rotation, bool local_clock) {
  auto frame = std::make_shared<vyx::CustomVideoFrame>();
  frame->data.reset(data);
  frame->size = size;
  frame->width = width;
  frame->height = height;
  frame->stride = stride;
  frame->rotation = rotation;
  frame->pts = pts;
  frame->videoId = video_id;
  frame->localClock = local_clock;
  frame->noRender = video_render_ ? 0 : 1;
  // A refused frame frees the block with the record.
  micro_core_.SendData(custom_video_, frame);
}

void NativeLivePusher::InputEncodedVideoData(uint8_t* data, int32_t size, int64_t pts, int64_t dts,
                                             int32_t frame_type, int32_t width, int32_t height) {
  // Copied into the packet, so the host's block is always freed here.
  std::unique_ptr<uint8_t, decltype(&std::free)> block(data, &std::free);
  // The RTMP pusher when one is held, else the lumo pusher.
  std::shared_ptr<avcore::PluginInterface> pusher = std::atomic_load(&rtmp_pusher_);
  if (!pusher) pusher = std::atomic_load(&lumo_pusher_);
  if (!initialized_ || state_ != kStatePreviewing || !pusher) {
    LogError(kEncodedLine, "InputEncodedVideoData return invalid state");
    return;
  }
  if (config_->audioOnly) return;
  // The copy below reads `size` bytes of the host's block.
  if (!data || size < 0) {
    LogError(kEncodedLine, "InputEncodedVideoData return invalid param");
    return;
  }
  if (extern_video_info_) {
    extern_video_info_->OnEncodedFrame(size, width, height, pts / 1000, frame_type);
  }
  auto packet = std::make_shared<avcore::VideoPacket>(size);
  if (!packet->payload) return;
  std::memcpy(packet->payload, data, static_cast<size_t>(size));
  // On the clock of the host's PCM, which the audio path carries as capture times.
  const int64_t local_dts = host_clock_.ToLocal(dts);
  pts += local_dts - dts;
  dts = local_dts;
  packet->timestamp = dts;
  packet->dts = dts;
  packet->cts = (pts - dts) / 1000;
  packet->kind = frame_type;
  packet->width = width;
  packet->height = height;
  packet->picture_time = pts / 1000;
  packet->start_time = pts / 1000;
  const int64_t arrival_ms = avcore::GetTimeMs();
  packet->encoder_input_time = arrival_ms;
  packet->encoder_output_time = arrival_ms;
  packet->second_side_time = arrival_ms - pts / 1000;
  micro_core_.SendData(pusher, packet);
}

void NativeLivePusher::InputStreamPixelBuffer(platform::PixelBuffer* pixel_buffer, int32_t width,
                                              int32_t height, const int32_t* plane_strides,
                                              int64_t pts, int32_t rotation) {
  const std::shared_ptr<avcore::CustomVideoPlugin> custom = std::atomic_load(&custom_video_);
  const bool render = std::atomic_load(&video_render_) != nullptr;
  if (!initialized_ || !custom || state_ != kStatePreviewing) {
    LogError(kPixelBufferLine, "InputStreamPixelBuffer return invalid state");
    if (pixel_buffer) pixel_buffer->Release();
    return;
  }
  // Without a render plugin nothing can turn a picture by other than a multiple of 90 degrees.
  if (config_->audioOnly || (!render && width == config_->videoEncodingHeight &&
                             height == config_->videoEncodingWidht && rotation % 90 != 0)) {
    if (pixel_buffer) pixel_buffer->Release();
    return;
  }
  auto frame = std::make_shared<vyx::CustomVideoFrame>();
  frame->pixelBuffer.reset(pixel_buffer);
  frame->width = width;
  frame->height = height;
  if (plane_strides) {
    for (int i = 0; i < 4; ++i) frame->planeStrides[i] = plane_strides[i];
  }
  frame->rotation = rotation;
  frame->pts = host_clock_.ToLocal(pts);
  frame->localClock = true;
  frame->videoId = kMainStreamId;
  micro_core_.SendData(custom, frame);
}

bool NativeLivePusher::InputStreamAudioData(uint8_t* samples, int32_t size, int32_t sample_rate,
                                            int32_t channels, int64_t pts) {
  const std::shared_ptr<avcore::AudioProcessPlugin2> process = std::atomic_load(&audio_process_);
  if (!initialized_ || state_ != kStatePreviewing) {
    LogError(kAudioLine, "InputStreamAudioData return invalid state");
    std::free(samples);
    return false;
  }
  if (config_->videoOnly || !process) {
    std::free(samples);
    return false;
  }
  if (external_audio_source_ == -1) {
    external_audio_source_ = process->AddAudioSource(kExternalAudioSourceType, config_->audioScene);
  }
  const int32_t count = channels < 1 ? 0 : size / 2 / channels;
  LogPrintf(rtc::kLogVerbose, kEngineTag, kEngineFile, kAudioLine,
            "audioFrame: len:%d, sampleRate:%d, channels:%d, sampleCount:%d, pts:%lld", size,
            sample_rate, channels, count, static_cast<long long>(pts));
  // From here the frame owns the block, also when the delivery is refused.
  const int64_t local = host_clock_.ToLocal(pts);
  auto audio = std::make_shared<avbase::AudioFrame>(samples, size, avbase::kAudioFormatS16,
                                                    channels, sample_rate, count,
                                                    external_audio_source_, local, local, local);
  return micro_core_.SendData(process, std::make_shared<vyx::VYXAudioFrame>(audio)) == 0;
}

}  // namespace engine
