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
      for (int i = 0; i < 3 && reader->ReadFrame(&frame); ++i) {
      }
    }
  }
  std::remove(path);
  return 0;
}
