// Stream-mode input: the host's raw video (blocks or pixel buffers) goes to the custom video
// plugin, its encoded video straight to the pusher, its PCM to the audio process plugin, every
// stamp moved from the host's clock onto the capture clock first. Owns that clock mapping and
// the mixer source of the host's audio.
//
// Ownership of the data: each input takes over what it is given (a malloc'ed block or a
// retained pixel buffer) and frees or releases it on every path.
// Threads: the inputs run on the host's threads, never together with the engine's stream
// initialisation or teardown; raw video blocks are delivered to the plugin from the engine
// queue. Every input is dropped unless the engine is initialised and previewing.
#ifndef ENGINE_PUSHER_STREAM_INPUT_H_
#define ENGINE_PUSHER_STREAM_INPUT_H_

#include <cstdint>
#include <mutex>

#include "common/rtcore/rtc_base/time_utils.h"
#include "engine/pusher/engine_parts.h"
#include "engine/pusher/host_clock_mapping.h"

namespace platform {
class PixelBuffer;
}  // namespace platform

namespace engine {

class StreamInput {
 public:
  explicit StreamInput(EngineParts* engine) : engine_(*engine) {}

  StreamInput(const StreamInput&) = delete;
  StreamInput& operator=(const StreamInput&) = delete;

  // Posted to the engine queue; a block the queue refuses is freed at once.
  void InputVideo(uint8_t* data, int32_t size, int64_t pts, int32_t width, int32_t height,
                  int32_t stride, int32_t rotation);
  void InputEncodedVideo(uint8_t* data, int32_t size, int64_t pts, int64_t dts, int32_t frame_type,
                         int32_t width, int32_t height);
  void InputPixelBuffer(platform::PixelBuffer* pixel_buffer, int32_t width, int32_t height,
                        const int32_t* plane_strides, int64_t pts, int32_t rotation);
  // True when the block reached the audio process plugin's queue.
  bool InputAudio(uint8_t* samples, int32_t size, int32_t sample_rate, int32_t channels,
                  int64_t pts);

  // Hands a host block of stream `video_id` (0 the main stream, else a mixed one) to the
  // custom video plugin; the record frees it if the plugin's queue refuses it. `local_clock`:
  // `pts` is on the capture clock already.
  void SendHostVideo(int32_t video_id, uint8_t* data, int32_t size, int64_t pts, int32_t width,
                     int32_t height, int32_t stride, int32_t rotation, bool local_clock = false);

  // The mixer source of the host's audio: -1 until the first block.
  int32_t external_audio_source() const {
    std::lock_guard<std::mutex> lock(audio_source_mu_);
    return external_audio_source_;
  }

 private:
  // The body of InputVideo, on the engine queue.
  void DeliverVideo(uint8_t* data, int32_t size, int64_t pts, int32_t width, int32_t height,
                    int32_t stride, int32_t rotation);

  EngineParts& engine_;
  // The host's stamps, audio and video alike, onto the capture clock.
  HostClockMapping host_clock_{[] { return rtc::WallClockMicros(); }};
  // PCM may come from several host threads at once: one of them adds the source.
  mutable std::mutex audio_source_mu_;
  int32_t external_audio_source_ = -1;
};

}  // namespace engine

#endif  // ENGINE_PUSHER_STREAM_INPUT_H_
