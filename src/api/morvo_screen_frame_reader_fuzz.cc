// Reads arbitrary bytes as the extension's video package and audio frame files.
#include <cstddef>
#include <cstdint>
#include <string>

#include "api/morvo_screen_frame_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  MorvoScreenVideoPackage package;
  ReadScreenVideoPackage(text, &package);
  const int32_t length = UsableScreenPackageLength(package);
  // What is handed on must lie inside the data that was read.
  if (length < 0 || static_cast<size_t>(length) > package.data.size()) __builtin_trap();
  MorvoScreenAudioFrame frame;
  ReadScreenAudioFrame(text, &frame);
  const int32_t audio = UsableScreenAudioSize(frame);
  if (audio < 0 || static_cast<size_t>(audio) > frame.data.size() || audio % 2) __builtin_trap();
  MorvoScreenRawFrame raw;
  ReadScreenRawFrame(text, &raw);
  if (UsableScreenRawFrame(raw) &&
      raw.data.size() < static_cast<size_t>(raw.yStride) * raw.height) {
    __builtin_trap();
  }
  return 0;
}
