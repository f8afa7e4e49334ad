#include "input_checks.h"

#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/rtcore/rtc_base/stream_url.h"
#include "platform/audio/wav_format.h"
#include "platform/camera/y4m_header.h"

namespace morvo_push {
namespace {

constexpr size_t kMaxHeaderLine = 256;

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

// The start of a YUV4MPEG2 stream the camera can play: the header, the first frame's line and
// its bytes. A file's frame bytes are only counted (`size`, the file's length); a pipe's
// (`size` < 0) are read, and everything read from it is kept in `*read`.
std::string CheckY4mStart(std::FILE* file, int64_t size, std::string* read) {
  std::string header;
  const bool have_header = ReadLine(file, &header);
  std::string frame_line;
  const bool have_frame_line = have_header && ReadLine(file, &frame_line);
  if (read) *read = header + "\n" + frame_line + (have_frame_line ? "\n" : "");
  if (size < 0 && !have_header && header.empty()) return "is empty";
  int width = 0;
  int height = 0;
  if (!have_header) return "is not a YUV4MPEG2 stream";
  const std::string why = platform::ReadY4mHeader(header, &width, &height);
  if (!why.empty()) return why;
  if (!have_frame_line || frame_line.compare(0, 5, "FRAME") != 0) return "holds no frame";
  const int64_t frame_bytes =
      int64_t{width} * height + 2 * int64_t{(width + 1) / 2} * ((height + 1) / 2);
  int64_t there = 0;
  if (size >= 0) {
    there = size - std::ftell(file);
  } else {
    const size_t start = read->size();
    read->resize(start + static_cast<size_t>(frame_bytes));
    there = static_cast<int64_t>(
        std::fread(&(*read)[start], 1, static_cast<size_t>(frame_bytes), file));
    read->resize(start + static_cast<size_t>(there));
  }
  if (there < frame_bytes) {
    return "is truncated: its first frame needs " + std::to_string(frame_bytes) + " bytes";
  }
  return std::string();
}

}  // namespace

bool IsPipe(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISFIFO(info.st_mode);
}

std::string CheckY4mFile(const std::string& path) {
  int64_t size = 0;
  std::string why = CheckRegularFile(path, &size);
  if (!why.empty()) return why;
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return std::strerror(errno);
  why = CheckY4mStart(file, size, nullptr);
  std::fclose(file);
  return why;
}

Y4mPipe::~Y4mPipe() {
  stop_ = true;
  if (relay_.joinable()) relay_.join();
  if (camera_fd_ >= 0) close(camera_fd_);
}

std::string Y4mPipe::Open(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return std::strerror(errno);
  // Unbuffered, so that nothing is read past what the check needs.
  std::setvbuf(file, nullptr, _IONBF, 0);
  std::string read;
  const std::string why = CheckY4mStart(file, -1, &read);
  int ends[2];
  if (why.empty() && pipe2(ends, O_CLOEXEC) != 0) {
    std::fclose(file);
    return std::string("cannot be handed on: ") + std::strerror(errno);
  }
  if (!why.empty()) {
    std::fclose(file);
    return why;
  }
  camera_fd_ = ends[0];
  camera_path_ = "/dev/fd/" + std::to_string(camera_fd_);
  const int source = dup(fileno(file));
  std::fclose(file);
  relay_ = std::thread([this, source, sink = ends[1], read = std::move(read)] {
    Relay(source, sink, read);
    close(source);
    // The camera then sees the stream end.
    close(sink);
  });
  return std::string();
}

// Writes `bytes` to `sink`; false once the reader has gone or the run ends.
bool Y4mPipe::WriteAll(int sink, const char* bytes, size_t size) {
  while (size > 0 && !stop_) {
    pollfd p{sink, POLLOUT, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    const ssize_t sent = write(sink, bytes, size);
    if (sent < 0 && errno != EINTR && errno != EAGAIN) return false;
    if (sent <= 0) continue;
    bytes += sent;
    size -= static_cast<size_t>(sent);
  }
  return size == 0;
}

void Y4mPipe::Relay(int source, int sink, const std::string& read) {
  if (!WriteAll(sink, read.data(), read.size())) return;
  constexpr size_t kChunk = 1 << 16;
  // The rest moves from pipe to pipe in the kernel where it can (a large picture's stream would
  // otherwise be copied twice more); else through a buffer.
  bool splicing = true;
  std::vector<char> buffer;
  while (!stop_) {
    pollfd p{source, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    if (splicing) {
      pollfd room{sink, POLLOUT, 0};
      if (poll(&room, 1, 100) <= 0) continue;
      const ssize_t moved =
          splice(source, nullptr, sink, nullptr, kChunk, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (moved > 0 || (moved < 0 && (errno == EAGAIN || errno == EINTR))) continue;
      if (moved == 0 || errno != EINVAL) return;
      splicing = false;
    }
    buffer.resize(kChunk);
    const ssize_t got = ::read(source, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0 || !WriteAll(sink, buffer.data(), static_cast<size_t>(got))) return;
  }
}

std::string CheckWavFile(const std::string& path) {
  int64_t size = 0;
  const std::string why = CheckRegularFile(path, &size);
  if (!why.empty()) return why;
  // Read whole, as the microphone reads it, by the microphone's own reader.
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return std::strerror(errno);
  std::vector<uint8_t> image(static_cast<size_t>(size));
  const size_t got = std::fread(image.data(), 1, image.size(), file);
  std::fclose(file);
  platform::WavFormat format;
  return platform::ReadWavFormat(image.data(), got, &format);
}

std::string CheckPngFile(const std::string& path) {
  int64_t size = 0;
  const std::string why = CheckRegularFile(path, &size);
  if (!why.empty()) return why;
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return std::strerror(errno);
  static const unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  unsigned char head[sizeof(kSignature)];
  const bool png = std::fread(head, 1, sizeof(head), file) == sizeof(head) &&
                   std::memcmp(head, kSignature, sizeof(head)) == 0;
  std::fclose(file);
  return png ? std::string() : "is not a PNG image";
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
