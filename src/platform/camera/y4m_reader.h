// Reads 8-bit 4:2:0 frames from a YUV4MPEG2 stream ("YUV4MPEG2 W<w> H<h> ..." then
// "FRAME..." lines each followed by w*h + 2*((w+1)/2)*((h+1)/2) bytes). Other colour spaces,
// sizes outside 1..16384 and malformed headers are refused. At the end of a regular file the
// reader starts again from the first frame; a stream that cannot seek (a pipe) is read in
// order, once, and its end is reported.
#ifndef PLATFORM_CAMERA_Y4M_READER_H_
#define PLATFORM_CAMERA_Y4M_READER_H_

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace platform {

// Parses a stream header line (without its newline); false when it is not one we read (see
// ReadY4mHeader in y4m_header.h, which says why).
bool ParseY4mHeader(const std::string& line, int* width, int* height);

class Y4mReader {
 public:
  ~Y4mReader();
  // Null when the file cannot be opened or its header is refused; `error`, when given, then
  // says why.
  static std::unique_ptr<Y4mReader> Open(const std::string& path, std::string* error = nullptr);

  int width() const { return width_; }
  int height() const { return height_; }
  // False for a stream that cannot start again (a pipe): it is read in order, once.
  bool seekable() const { return seekable_; }
  // True once such a stream has no more frames: it ended, or a frame was cut short or
  // malformed (the stream cannot be found in step again). Reads then fail at once.
  bool ended() const { return ended_; }
  // The next frame's I420 bytes (Y, U, V packed); false when no frame can be read.
  bool ReadFrame(std::vector<uint8_t>* frame);
  // The next frame as NV12: the luma rows read straight into `y` (rows `y_stride` bytes
  // apart), the chroma through `chroma` (kept by the caller between frames) and interleaved
  // into `uv`. False when no frame can be read; the planes may then hold part of one.
  bool ReadFrameNv12(uint8_t* y, int y_stride, uint8_t* uv, int uv_stride,
                     std::vector<uint8_t>* chroma);

 private:
  Y4mReader(std::FILE* file, int width, int height, bool seekable, long data_start);
  bool ReadFrameOnce(std::vector<uint8_t>* frame);
  bool ReadNv12Once(uint8_t* y, int y_stride, uint8_t* uv, int uv_stride,
                    std::vector<uint8_t>* chroma);
  // The frame's bytes at the file's position in one read (a regular file only).
  bool ReadPlanesAt(uint8_t* y, int y_stride, std::vector<uint8_t>* chroma);
  // The frame's bytes in order through the stream's buffer (any file).
  bool ReadPlanesInOrder(uint8_t* y, int y_stride, std::vector<uint8_t>* chroma);

  std::FILE* file_;
  int width_;
  int height_;
  bool seekable_;
  bool ended_ = false;
  long data_start_;
  std::vector<iovec> parts_;  // where a frame's bytes go, kept from frame to frame
};

}  // namespace platform

#endif  // PLATFORM_CAMERA_Y4M_READER_H_
