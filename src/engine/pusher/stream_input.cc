// Stream-mode input: the host's blocks, pixel buffers, encoded units and PCM into the graph.
// Blocks and pixel buffers travel inside their records without a copy; once in a record, the
// record frees or releases them whatever becomes of the delivery.
#include "engine/pusher/stream_input.h"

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
#include "common/rtcore/rtc_base/thread_checker.h"
#include "core/core_task.h"
#include "core/micro_core.h"
#include "core/serial_task_queue.h"
#include "engine/pusher/extern_video_packet_info.h"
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

void StreamInput::InputVideo(uint8_t* data, int32_t size, int64_t host_pts, int32_t width,
                             int32_t height, int32_t stride, int32_t rotation) {
  const int64_t pts = host_clock_.ToLocal(host_pts);
  const int32_t posted = engine_.Queue()->PostTask(avcore::CoreTask::create(
      rtc::Location("InputStreamVideoData", kVideoLocation), "InputStreamVideoData",
      avcore::kTaskCommand, [this, data, size, pts, width, height, stride, rotation] {
        DeliverVideo(data, size, pts, width, height, stride, rotation);
      }));
  // A task that was not queued never runs: the block is still the engine's.
  if (posted != 0) std::free(data);
}

void StreamInput::DeliverVideo(uint8_t* data, int32_t size, int64_t pts, int32_t width,
                               int32_t height, int32_t stride, int32_t rotation) {
  RTC_DCHECK_RUN_ON(engine_.Queue());
  if (!engine_.CustomVideo() || !engine_.IsPreviewing()) {
    LogError(kVideoLine, "InputStreamVideoData return invalid state");
    std::free(data);
    return;
  }
  const avcore::LivePusherConfig& config = engine_.EngineConfig();
  if (config.audioOnly || (!engine_.VideoRender() && (width != config.videoEncodingWidht ||
                                                      height != config.videoEncodingHeight))) {
    std::free(data);
    return;
  }
  SendHostVideo(kMainStreamId, data, size, pts, width, height, stride, rotation, true);
}

void StreamInput::SendHostVideo(int32_t video_id, uint8_t* data, int32_t size, int64_t pts,
                                int32_t width, int32_t height, int32_t stride, int32_t rotation,
                                bool local_clock) {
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
  frame->noRender = engine_.VideoRender() ? 0 : 1;
  // A refused frame frees the block with the record.
  engine_.Core().SendData(engine_.CustomVideo(), frame);
}

void StreamInput::InputEncodedVideo(uint8_t* data, int32_t size, int64_t pts, int64_t dts,
                                    int32_t frame_type, int32_t width, int32_t height) {
  // Copied into the packet, so the host's block is always freed here.
  std::unique_ptr<uint8_t, decltype(&std::free)> block(data, &std::free);
  // The RTMP pusher when one is held, else the lumo pusher.
  std::shared_ptr<avcore::PluginInterface> pusher = engine_.RtmpPusher();
  if (!pusher) pusher = engine_.LumoPusher();
  if (!engine_.IsPreviewing() || !pusher) {
    LogError(kEncodedLine, "InputEncodedVideoData return invalid state");
    return;
  }
  if (engine_.EngineConfig().audioOnly) return;
  // The copy below reads `size` bytes of the host's block.
  if (!data || size < 0) {
    LogError(kEncodedLine, "InputEncodedVideoData return invalid param");
    return;
  }
  if (const std::shared_ptr<avcore::ExternVideoPacketInfo> info = engine_.ExternVideoInfo()) {
    info->OnEncodedFrame(size, width, height, pts / 1000, frame_type);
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
  packet->pts_ms = pts / 1000;
  packet->capture_time_ms = pts / 1000;
  const int64_t arrival_ms = avcore::GetTimeMs();
  packet->encoder_input_time = arrival_ms;
  packet->encoder_output_time = arrival_ms;
  // Nothing rendered the picture: the field carries how long after its pts it arrived.
  packet->render_end_ms = arrival_ms - pts / 1000;
  engine_.Core().SendData(pusher, packet);
}

void StreamInput::InputPixelBuffer(platform::PixelBuffer* pixel_buffer, int32_t width,
                                   int32_t height, const int32_t* plane_strides, int64_t pts,
                                   int32_t rotation) {
  const std::shared_ptr<avcore::CustomVideoPlugin> custom = engine_.CustomVideo();
  const bool render = engine_.VideoRender() != nullptr;
  if (!custom || !engine_.IsPreviewing()) {
    LogError(kPixelBufferLine, "InputStreamPixelBuffer return invalid state");
    if (pixel_buffer) pixel_buffer->Release();
    return;
  }
  const avcore::LivePusherConfig& config = engine_.EngineConfig();
  // Without a render plugin nothing can turn a picture by other than a multiple of 90 degrees.
  if (config.audioOnly || (!render && std::make_pair(height, width) == engine_.EncodingSize() &&
                           rotation % 90 != 0)) {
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
  engine_.Core().SendData(custom, frame);
}

bool StreamInput::InputAudio(uint8_t* samples, int32_t size, int32_t sample_rate, int32_t channels,
                             int64_t pts) {
  const std::shared_ptr<avcore::AudioProcessPlugin2> process = engine_.AudioProcess();
  if (!engine_.IsPreviewing()) {
    LogError(kAudioLine, "InputStreamAudioData return invalid state");
    std::free(samples);
    return false;
  }
  const avcore::LivePusherConfig& config = engine_.EngineConfig();
  if (config.videoOnly || !process) {
    std::free(samples);
    return false;
  }
  int32_t source;
  {
    std::lock_guard<std::mutex> lock(audio_source_mu_);
    if (external_audio_source_ == -1) {
      // The host's sound paces the mix: a mixed stream added before it, which need not sound
      // all the time, would otherwise hold the host's sound back until its buffer overflowed.
      external_audio_source_ =
          process->AddAudioSource(kExternalAudioSourceType, config.audioScene, true);
    }
    source = external_audio_source_;
  }
  const int32_t count = channels < 1 ? 0 : size / 2 / channels;
  LogPrintf(rtc::kLogVerbose, kEngineTag, kEngineFile, kAudioLine,
            "audioFrame: len:%d, sampleRate:%d, channels:%d, sampleCount:%d, pts:%lld", size,
            sample_rate, channels, count, static_cast<long long>(pts));
  // From here the frame owns the block, also when the delivery is refused.
  const int64_t local = host_clock_.ToLocal(pts);
  auto audio = std::make_shared<avbase::AudioFrame>(samples, size, avbase::kAudioFormatS16,
                                                    channels, sample_rate, count,
                                                    source, local, local, local);
  return engine_.Core().SendData(process, std::make_shared<vyx::VYXAudioFrame>(audio)) == 0;
}

}  // namespace engine
