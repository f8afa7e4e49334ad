// Reads arbitrary bytes as a PNG image.
#include <cstddef>
#include <cstdint>

#include "morvo/morvo_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const MorvoImage image = MorvoImage::ImageWithPngData(data, size);
  // A non-empty result must hold exactly bytesPerRow x height bytes; a mismatch traps, which the
  // fuzzer records as a crash.
  if (!image.empty() &&
      image.pixels.size() != static_cast<size_t>(image.bytesPerRow) * image.height) {
    __builtin_trap();
  }
  return 0;
}
