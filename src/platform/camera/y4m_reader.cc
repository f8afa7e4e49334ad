#include "platform/camera/y4m_reader.h"

#include <limits.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "libyuv/planar_functions.h"
#include "platform/camera/y4m_header.h"

namespace platform {
namespace {
constexpr size_t kMaxLine = 256;

// A line up to its newline, at most kMaxLine bytes; false at the end or when too long.
bool ReadLine(std::FILE* file, std::string* line) {
  line->clear();
  for (;;) {
    const int c = std::fgetc(file);
    if (c == EOF && std::ferror(file) && errno == EINTR) {
      std::clearerr(file);
      continue;
    }
    if (c == EOF) return false;
    if (c == '\n') return true;
    if (line->size() >= kMaxLine) return false;
    line->push_back(static_cast<char>(c));
  }
}

// `size` bytes in order; a read a signal cut short goes on.
bool ReadAll(std::FILE* file, uint8_t* data, size_t size) {
  while (size > 0) {
    const size_t got = std::fread(data, 1, size, file);
    data += got;
    size -= got;
    if (size == 0) break;
    if (!std::ferror(file) || errno != EINTR) return false;
    std::clearerr(file);
  }
  return true;
}

}  // namespace

bool ParseY4mHeader(const std::string& line, int* width, int* height) {
  return ReadY4mHeader(line, width, height).empty();
}

std::unique_ptr<Y4mReader> Y4mReader::Open(const std::string& path, std::string* error) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) {
    if (error) *error = std::string("cannot open it: ") + std::strerror(errno);
    return nullptr;
  }
  std::string header;
  int width = 0;
  int height = 0;
  if (!ReadLine(file, &header) || !ParseY4mHeader(header, &width, &height)) {
    std::fclose(file);
    if (error) *error = "no 8-bit 4:2:0 YUV4MPEG2 header";
    return nullptr;
  }
  // Only a regular file can be read at an offset and started again at its end.
  struct stat info;
  const bool seekable = fstat(fileno(file), &info) == 0 && S_ISREG(info.st_mode);
  return std::unique_ptr<Y4mReader>(
      new Y4mReader(file, width, height, seekable, seekable ? std::ftell(file) : 0));
}

Y4mReader::Y4mReader(std::FILE* file, int width, int height, bool seekable, long data_start)
    : file_(file), width_(width), height_(height), seekable_(seekable), data_start_(data_start) {}

Y4mReader::~Y4mReader() { std::fclose(file_); }

bool Y4mReader::ReadFrameOnce(std::vector<uint8_t>* frame) {
  std::string line;
  if (!ReadLine(file_, &line) || line.compare(0, 5, "FRAME") != 0) return false;
  const size_t chroma = static_cast<size_t>((width_ + 1) / 2) * ((height_ + 1) / 2);
  frame->resize(static_cast<size_t>(width_) * height_ + 2 * chroma);
  return std::fread(frame->data(), 1, frame->size(), file_) == frame->size();
}

bool Y4mReader::ReadFrame(std::vector<uint8_t>* frame) {
  if (ended_) return false;
  if (ReadFrameOnce(frame)) return true;
  if (!seekable_) {
    ended_ = true;
    return false;
  }
  std::fseek(file_, data_start_, SEEK_SET);
  return ReadFrameOnce(frame);
}

bool Y4mReader::ReadNv12Once(uint8_t* y, int y_stride, uint8_t* uv, int uv_stride,
                             std::vector<uint8_t>* chroma) {
  std::string line;
  if (!ReadLine(file_, &line) || line.compare(0, 5, "FRAME") != 0) return false;
  const int chroma_width = (width_ + 1) / 2;
  const size_t chroma_plane = static_cast<size_t>(chroma_width) * ((height_ + 1) / 2);
  chroma->resize(2 * chroma_plane);
  if (!(seekable_ ? ReadPlanesAt(y, y_stride, chroma) : ReadPlanesInOrder(y, y_stride, chroma))) {
    return false;
  }
  const uint8_t* u = chroma->data();
  libyuv::MergeUVPlane(u, chroma_width, u + chroma_plane, chroma_width, uv, uv_stride, chroma_width,
                       (height_ + 1) / 2);
  return true;
}

bool Y4mReader::ReadPlanesAt(uint8_t* y, int y_stride, std::vector<uint8_t>* chroma) {
  const long start = std::ftell(file_);
  if (start < 0) return false;
  // One read from the file's position: each luma row lands in its place in the picture (no
  // copy of the plane through a buffer of our own), then both chroma planes.
  std::vector<iovec>& parts = parts_;
  parts.clear();
  if (y_stride == width_) {
    parts.push_back({y, static_cast<size_t>(width_) * height_});
  } else {
    for (int row = 0; row < height_; ++row) {
      parts.push_back({y + static_cast<size_t>(row) * y_stride, static_cast<size_t>(width_)});
    }
  }
  parts.push_back({chroma->data(), chroma->size()});
  const int fd = fileno(file_);
  off_t offset = start;
  size_t next = 0;
  while (next < parts.size()) {
    const int count = static_cast<int>(std::min<size_t>(parts.size() - next, IOV_MAX));
    const ssize_t got = preadv(fd, &parts[next], count, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    offset += got;
    // Past the parts filled whole; a part filled in part is read on from where it stopped.
    size_t left = static_cast<size_t>(got);
    while (next < parts.size() && left >= parts[next].iov_len) left -= parts[next++].iov_len;
    if (left > 0) {
      parts[next].iov_base = static_cast<uint8_t*>(parts[next].iov_base) + left;
      parts[next].iov_len -= left;
    }
  }
  // The stream goes on after the frame: its buffered bytes were read past, not used.
  return std::fseek(file_, static_cast<long>(offset), SEEK_SET) == 0;
}

bool Y4mReader::ReadPlanesInOrder(uint8_t* y, int y_stride, std::vector<uint8_t>* chroma) {
  const size_t width = static_cast<size_t>(width_);
  if (y_stride == width_) {
    if (!ReadAll(file_, y, width * height_)) return false;
  } else {
    for (int row = 0; row < height_; ++row) {
      if (!ReadAll(file_, y + static_cast<size_t>(row) * y_stride, width)) return false;
    }
  }
  return ReadAll(file_, chroma->data(), chroma->size());
}

bool Y4mReader::ReadFrameNv12(uint8_t* y, int y_stride, uint8_t* uv, int uv_stride,
                              std::vector<uint8_t>* chroma) {
  if (ended_) return false;
  if (ReadNv12Once(y, y_stride, uv, uv_stride, chroma)) return true;
  if (!seekable_) {
    ended_ = true;
    return false;
  }
  std::fseek(file_, data_start_, SEEK_SET);
  return ReadNv12Once(y, y_stride, uv, uv_stride, chroma);
}

}  // namespace platform
