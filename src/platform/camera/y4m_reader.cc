#include "platform/camera/y4m_reader.h"

#include <cstdlib>
#include <sstream>

namespace platform {
namespace {
constexpr int kMaxSide = 16384;
constexpr size_t kMaxLine = 256;

// A line up to its newline, at most kMaxLine bytes; false at the end or when too long.
bool ReadLine(std::FILE* file, std::string* line) {
  line->clear();
  for (;;) {
    const int c = std::fgetc(file);
    if (c == EOF) return false;
    if (c == '\n') return true;
    if (line->size() >= kMaxLine) return false;
    line->push_back(static_cast<char>(c));
  }
}

bool ParseSide(const std::string& token, int* value) {
  if (token.size() < 2 || token.size() > 7) return false;
  int v = 0;
  for (size_t i = 1; i < token.size(); ++i) {
    if (token[i] < '0' || token[i] > '9') return false;
    v = v * 10 + (token[i] - '0');
  }
  if (v < 1 || v > kMaxSide) return false;
  *value = v;
  return true;
}
}  // namespace

bool ParseY4mHeader(const std::string& line, int* width, int* height) {
  std::istringstream tokens(line);
  std::string token;
  if (!(tokens >> token) || token != "YUV4MPEG2") return false;
  int w = 0;
  int h = 0;
  while (tokens >> token) {
    if (token[0] == 'W') {
      if (!ParseSide(token, &w)) return false;
    } else if (token[0] == 'H') {
      if (!ParseSide(token, &h)) return false;
    } else if (token[0] == 'C') {
      if (token.compare(0, 4, "C420") != 0) return false;  // 4:2:0, 8 bits only
      if (token.size() > 4 && token != "C420jpeg" && token != "C420paldv" && token != "C420mpeg2") {
        return false;
      }
    }
  }
  if (w == 0 || h == 0) return false;
  *width = w;
  *height = h;
  return true;
}

std::unique_ptr<Y4mReader> Y4mReader::Open(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return nullptr;
  std::string header;
  int width = 0;
  int height = 0;
  if (!ReadLine(file, &header) || !ParseY4mHeader(header, &width, &height)) {
    std::fclose(file);
    return nullptr;
  }
  return std::unique_ptr<Y4mReader>(new Y4mReader(file, width, height, std::ftell(file)));
}

Y4mReader::Y4mReader(std::FILE* file, int width, int height, long data_start)
    : file_(file), width_(width), height_(height), data_start_(data_start) {}

Y4mReader::~Y4mReader() { std::fclose(file_); }

bool Y4mReader::ReadFrameOnce(std::vector<uint8_t>* frame) {
  std::string line;
  if (!ReadLine(file_, &line) || line.compare(0, 5, "FRAME") != 0) return false;
  const size_t chroma = static_cast<size_t>((width_ + 1) / 2) * ((height_ + 1) / 2);
  frame->resize(static_cast<size_t>(width_) * height_ + 2 * chroma);
  return std::fread(frame->data(), 1, frame->size(), file_) == frame->size();
}

bool Y4mReader::ReadFrame(std::vector<uint8_t>* frame) {
  if (ReadFrameOnce(frame)) return true;
  std::fseek(file_, data_start_, SEEK_SET);
  return ReadFrameOnce(frame);
}

}  // namespace platform
