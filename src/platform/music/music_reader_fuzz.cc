/*
 * Writes each input to a temporary file, runs it through open, start and a bounded decode as 44.1
 * kHz stereo, then deletes the file.
 */
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "platform/music/music_reader.h"

// Music files come from the host: any bytes must open, decode or fail cleanly.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A writable array, because mkstemp replaces the X characters in place.
  char path[] = "/tmp/music_reader_fuzz_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return 0;
  const bool written = write(fd, data, size) == static_cast<ssize_t>(size);
  close(fd);
  std::unique_ptr<platform::MusicReader> reader;
  if (written && platform::MusicReader::Open(path, 44100, 2, &reader) == 0 &&
      reader->Start(0) == 0) {
    std::vector<uint8_t> block;
    bool decode_error = false;
    // Bounds the decoding of a long input.
    for (int i = 0; i < 64 && reader->Next(&block, &decode_error); ++i) {
    }
  }
  unlink(path);
  return 0;
}
