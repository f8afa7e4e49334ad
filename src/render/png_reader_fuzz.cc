// Feeds arbitrary files to the PNG reader.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "render/png_reader.h"

// PngReader takes a path, so each input goes through its own temporary file, removed afterwards.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  char path[] = "/tmp/png_fuzz_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return 0;
  FILE* file = fdopen(fd, "wb");
  if (!file) {
    close(fd);
    return 0;
  }
  fwrite(data, 1, size, file);
  // Closing flushes the buffered bytes before the reader opens the path.
  fclose(file);
  avcore::PngReader(path);
  std::remove(path);
  return 0;
}
