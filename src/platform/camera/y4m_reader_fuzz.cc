/*
 * Feeds the input to the header parser directly, then through a temporary file to both frame
 * reads, packed I420 and strided NV12, each with its own reader so that both start at the first
 * frame.
 */
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/camera/y4m_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int width = 0;
  int height = 0;
  platform::ParseY4mHeader(std::string(reinterpret_cast<const char*>(data), size), &width, &height);
  char path[] = "/tmp/y4m_fuzz_XXXXXX";
  FILE* file = fdopen(mkstemp(path), "wb");
  if (!file) return 0;
  fwrite(data, 1, size, file);
  fclose(file);
  if (std::unique_ptr<platform::Y4mReader> reader = platform::Y4mReader::Open(path)) {
    std::vector<uint8_t> frame;
    // Frames of large headers are not read: the fuzzer's inputs are small.
    if (static_cast<int64_t>(reader->width()) * reader->height() <= 1 << 20) {
      // A regular file wraps at its end, so an input holding one whole frame also covers the
      // restart.
      for (int i = 0; i < 3 && reader->ReadFrame(&frame); ++i) {
      }
    }
  }
  // The camera's read: luma rows straight into a padded picture, chroma interleaved.
  if (std::unique_ptr<platform::Y4mReader> reader = platform::Y4mReader::Open(path)) {
    const int w = reader->width();
    const int h = reader->height();
    if (static_cast<int64_t>(w) * h <= 1 << 20) {
      // Strides wider than the rows make the luma land row by row: a width of 5 gives 21 here and
      // 3 * 2 + 16 = 22 for the chroma.
      const int y_stride = w + 16;
      const int uv_stride = (w + 1) / 2 * 2 + 16;
      std::vector<uint8_t> y(static_cast<size_t>(y_stride) * h);
      std::vector<uint8_t> uv(static_cast<size_t>(uv_stride) * ((h + 1) / 2));
      std::vector<uint8_t> chroma;
      for (int i = 0; i < 3; ++i) {
        if (!reader->ReadFrameNv12(y.data(), y_stride, uv.data(), uv_stride, &chroma)) break;
      }
    }
  }
  std::remove(path);
  return 0;
}
