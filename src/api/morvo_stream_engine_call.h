// One call of the pusher's stream mode into the engine, as a test sees it in the engine's
// place (MorvoLivePusherCore::SetStreamEngineTapForTesting).
#ifndef API_MORVO_STREAM_ENGINE_CALL_H_
#define API_MORVO_STREAM_ENGINE_CALL_H_

#include <cstdint>
#include <string>
#include <utility>

namespace platform {
class PixelBuffer;
}

struct MorvoStreamEngineCall {
  explicit MorvoStreamEngineCall(std::string name = std::string()) : op(std::move(name)) {}

  std::string op;                 // the engine operation's name, e.g. "InputStreamPixelBuffer"
  const uint8_t* data = nullptr;  // the bytes handed over, if any; valid during the call
  int32_t size = 0;
  platform::PixelBuffer* pixel_buffer = nullptr;
  int32_t width = 0;
  int32_t height = 0;
  int32_t strides[4] = {0, 0, 0, 0};
  int32_t rotation = 0;
  int32_t sample_rate = 0;
  int32_t channels = 0;
  int32_t handle = 0;  // mixed audio input
  int64_t pts = 0;     // as the engine takes it
};

#endif  // API_MORVO_STREAM_ENGINE_CALL_H_
