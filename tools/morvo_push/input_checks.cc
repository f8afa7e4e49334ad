#include "input_checks.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <vector>

#include "common/rtcore/rtc_base/stream_url.h"

namespace morvo_push {
namespace {

constexpr int kMaxSide = 16384;
constexpr size_t kMaxHeaderLine = 256;
// The rates the microphone converts from.
constexpr uint32_t kMinWavRate = 8000;
constexpr uint32_t kMaxWavRate = 192000;

// Empty when `path` names a regular, readable file; `*size` is its length.
std::string CheckRegularFile(const std::string& path, int64_t* size) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return std::strerror(errno);
  if (S_ISDIR(info.st_mode)) return "is a directory";
  if (!S_ISREG(info.st_mode)) return "is not a regular file";
  if (info.st_size == 0) return "is empty";
  *size = static_cast<int64_t>(info.st_size);
  return std::string();
}

// A line up to its newline; false at the end of the file or past kMaxHeaderLine bytes.
bool ReadLine(std::FILE* file, std::string* line) {
  line->clear();
  for (int c = std::fgetc(file); c != EOF; c = std::fgetc(file)) {
    if (c == '\n') return true;
    if (line->size() >= kMaxHeaderLine) return false;
    line->push_back(static_cast<char>(c));
  }
  return false;
}

// The number after a parameter's letter; false unless it is all digits and in 1..kMaxSide.
bool ParseSide(const std::string& token, int* side) {
  if (token.size() < 2 || token.size() > 7) return false;
  int value = 0;
  for (size_t i = 1; i < token.size(); ++i) {
    if (token[i] < '0' || token[i] > '9') return false;
    value = value * 10 + (token[i] - '0');
  }
  if (value < 1 || value > kMaxSide) return false;
  *side = value;
  return true;
}

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Le32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

}  // namespace

std::string CheckY4mFile(const std::string& path) {
  // A pipe is played as it comes: reading its header here would take it from the camera, which
  // says itself when the stream cannot be played.
  struct stat info;
  if (stat(path.c_str(), &info) == 0 && S_ISFIFO(info.st_mode)) return std::string();
  int64_t size = 0;
  std::string why = CheckRegularFile(path, &size);
  if (!why.empty()) return why;
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return std::strerror(errno);
  std::string header;
  const bool have_header = ReadLine(file, &header);
  std::string frame_line;
  const bool have_frame_line = have_header && ReadLine(file, &frame_line);
  const long data_start = std::ftell(file);
  std::fclose(file);
  if (!have_header || header.compare(0, 10, "YUV4MPEG2 ") != 0) {
    return "is not a YUV4MPEG2 file";
  }
  std::istringstream tokens(header.substr(10));
  std::string token;
  int width = 0;
  int height = 0;
  while (tokens >> token) {
    if (token[0] == 'W' && !ParseSide(token, &width)) {
      return "has a width outside 1 to " + std::to_string(kMaxSide) + " (" + token + ")";
    }
    if (token[0] == 'H' && !ParseSide(token, &height)) {
      return "has a height outside 1 to " + std::to_string(kMaxSide) + " (" + token + ")";
    }
    if (token[0] == 'C' && token != "C420" && token != "C420jpeg" && token != "C420paldv" &&
        token != "C420mpeg2") {
      return "has colour space " + token.substr(1) + "; only 4:2:0 8-bit is supported";
    }
  }
  if (width == 0 || height == 0) return "has no frame size in its header";
  if (!have_frame_line || frame_line.compare(0, 5, "FRAME") != 0) return "holds no frame";
  const int64_t frame_bytes =
      int64_t{width} * height + 2 * int64_t{(width + 1) / 2} * ((height + 1) / 2);
  if (size - data_start < frame_bytes) {
    return "is truncated: its first frame needs " + std::to_string(frame_bytes) + " bytes";
  }
  return std::string();
}

std::string CheckWavFile(const std::string& path) {
  int64_t size = 0;
  std::string why = CheckRegularFile(path, &size);
  if (!why.empty()) return why;
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return std::strerror(errno);
  // The chunks up to the sample data; the samples themselves are not read.
  uint8_t head[12];
  const bool riff = std::fread(head, 1, sizeof(head), file) == sizeof(head) &&
                    std::memcmp(head, "RIFF", 4) == 0 && std::memcmp(head + 8, "WAVE", 4) == 0;
  if (!riff) {
    std::fclose(file);
    return "is not a WAV file";
  }
  bool have_format = false;
  for (;;) {
    uint8_t chunk[8];
    if (std::fread(chunk, 1, sizeof(chunk), file) != sizeof(chunk)) {
      why = have_format ? "has no sample data" : "has no format chunk";
      break;
    }
    const uint32_t length = Le32(chunk + 4);
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      uint8_t format[16];
      if (length < sizeof(format) ||
          std::fread(format, 1, sizeof(format), file) != sizeof(format)) {
        why = "has a short format chunk";
        break;
      }
      const uint16_t code = Le16(format);
      const uint16_t channels = Le16(format + 2);
      const uint32_t rate = Le32(format + 4);
      const uint16_t bits = Le16(format + 14);
      if (code != 1 || bits != 16) {
        why = "is not 16-bit integer PCM (format " + std::to_string(code) + ", " +
              std::to_string(bits) + " bits)";
        break;
      }
      if (channels < 1 || channels > 8) {
        why = "has " + std::to_string(channels) + " channels; 1 to 8 are supported";
        break;
      }
      if (rate == 0) {
        why = "has a sample rate of 0";
        break;
      }
      if (rate < kMinWavRate || rate > kMaxWavRate) {
        why = "has a sample rate of " + std::to_string(rate) + " Hz; " +
              std::to_string(kMinWavRate) + " to " + std::to_string(kMaxWavRate) +
              " Hz are supported";
        break;
      }
      have_format = true;
      const long rest = static_cast<long>(length - sizeof(format) + (length & 1));
      if (std::fseek(file, rest, SEEK_CUR) != 0) {
        why = "is truncated";
        break;
      }
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      if (!have_format) {
        why = "has sample data before its format chunk";
      } else if (length < 2 || std::ftell(file) + 2 > size) {
        why = "holds no samples";
      }
      break;
    } else if (std::fseek(file, static_cast<long>(length) + (length & 1), SEEK_CUR) != 0) {
      why = "is truncated";
      break;
    }
  }
  std::fclose(file);
  return why;
}

std::string CheckPushUrl(const std::string& url) {
  // The kit's own rule: the scheme in any case, and only what a transport takes.
  const rtc::StreamScheme scheme = rtc::StreamUrlScheme(url);
  if (scheme != rtc::StreamScheme::kRtmp && scheme != rtc::StreamScheme::kLumo)
    return "is not an rtmp:// or lumo:// URL";
  if (rtc::StreamUrlHasUserPart(url)) {
    return "has a user part (user:password@), which the push does not take";
  }
  const size_t host_end = url.find('/', 7);
  if (host_end == 7 || url.find_first_of(":/", 7) == 7) return "has no host";
  if (rtc::StreamUrlServer(url).empty()) return "has no host and port that can be read";
  if (host_end == std::string::npos) return "has no application and stream name";
  const size_t app_end = url.find('/', host_end + 1);
  if (app_end == host_end + 1) return "has no application name";
  if (app_end == std::string::npos || app_end + 1 >= url.size() || url[app_end + 1] == '?') {
    return "has no stream name after its application";
  }
  return std::string();
}

std::string PushTarget(const std::string& url) { return rtc::StreamUrlServer(url); }

std::string PrepareLogDir(const std::string& path) {
  // Each missing folder along the path, for the owner only: the log holds what the push did.
  for (size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    const std::string folder = path.substr(0, end);
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
      return "cannot be made: " + folder + ": " + std::strerror(errno);
    }
    if (end == std::string::npos) break;
  }
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return std::strerror(errno);
  if (!S_ISDIR(info.st_mode)) return "is not a directory";
  if (access(path.c_str(), W_OK | X_OK) != 0) return "is not writable";
  return std::string();
}

bool ParseSize(const std::string& text, int* width, int* height) {
  int w = 0;
  int h = 0;
  int used = 0;
  if (std::sscanf(text.c_str(), "%dx%d%n", &w, &h, &used) != 2) return false;
  if (static_cast<size_t>(used) != text.size() || w <= 0 || h <= 0) return false;
  *width = w;
  *height = h;
  return true;
}

}  // namespace morvo_push
