// SID payloads arrive from the network.
#include <cstddef>
#include <cstdint>

#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/comfort_noise_decoder.h"

// Feeds arbitrary bytes to a fresh decoder as one SID payload, then generates a maximum-length
// first block and a 160-sample follow-up, covering both smoothing speeds.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rtcore_qos::ComfortNoiseDecoder decoder;
  decoder.UpdateSid(data, size);
  int16_t output[rtcore_qos::ComfortNoiseDecoder::kMaxGenerateSamples];
  decoder.Generate(output, sizeof(output) / sizeof(output[0]), true);
  decoder.Generate(output, 160, false);
  return 0;
}
