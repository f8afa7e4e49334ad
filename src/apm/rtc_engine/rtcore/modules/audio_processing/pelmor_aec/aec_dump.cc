/*
 * Stores float samples as headerless 16-bit PCM. The caller owns the stream from opening until
 * closing, and a null stream from a failed open passes harmlessly through the later steps. Tags
 * take the same path as samples, so they sit inline in the data.
 */
#include "apm/rtc_engine/rtcore/modules/audio_processing/pelmor_aec/aec_dump.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/system/paths.h"

namespace pelmor_apm {

FILE* AecDumpOpen(const char* format, int index) {
  const std::string dir = platform::CachesDirectory();
  if (!platform::MakeDirectories(dir, 0700)) return nullptr;
  char name[64];
  std::snprintf(name, sizeof(name), format, index);
  const std::string path = dir + "/" + name;
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) return nullptr;
  FILE* f = fdopen(fd, "wb");
  // fdopen takes over the descriptor only on success, so after a failure it must be closed here.
  if (f == nullptr) close(fd);
  return f;
}

void AecDumpWrite(FILE* file, const float* samples, int count) {
  if (file == nullptr) return;
  int16_t buf[512];
  for (int pos = 0; pos < count;) {
    const int n = count - pos < 512 ? count - pos : 512;
    for (int i = 0; i < n; ++i) {
      const float v = samples[pos + i];
      const float c = v > 32767.f ? 32767.f : (v < -32768.f ? -32768.f : v);
      // NaN fails both clamp comparisons and arrives here unchanged; c != c turns it into 0, since
      // converting it to an integer would be undefined.
      const uint16_t u = static_cast<uint16_t>(static_cast<int16_t>(c != c ? 0.f : c));
      // Little-endian whatever the host.
      reinterpret_cast<uint8_t*>(buf)[2 * i] = static_cast<uint8_t>(u & 0xff);
      reinterpret_cast<uint8_t*>(buf)[2 * i + 1] = static_cast<uint8_t>(u >> 8);
    }
    std::fwrite(buf, sizeof(int16_t), static_cast<size_t>(n), file);
    pos += n;
  }
}

void AecDumpTag(FILE* file, int16_t tag) {
  const float v = tag;
  AecDumpWrite(file, &v, 1);
}

void AecDumpClose(FILE** file) {
  if (*file == nullptr) return;
  std::fflush(*file);
  std::fclose(*file);
  *file = nullptr;
}

}  // namespace pelmor_apm
