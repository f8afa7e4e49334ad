/*
 * Feeds arbitrary bytes to the WAV parser, ignoring its verdict and the parsed output.
 */
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/audio/audio_io.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<int16_t> samples;
  int channels = 0;
  int rate = 0;
  platform::ParseWav(data, size, &samples, &channels, &rate);
  return 0;
}
