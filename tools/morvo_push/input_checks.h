// Checks of what morvo_push is given, made before any push starts: each returns an empty text
// when the input is usable, else why not (one line, without the file's name).
#ifndef TOOLS_MORVO_PUSH_INPUT_CHECKS_H_
#define TOOLS_MORVO_PUSH_INPUT_CHECKS_H_

#include <atomic>
#include <cstddef>
#include <string>
#include <thread>

namespace morvo_push {

// A YUV4MPEG2 file the camera can play: a stream header with a width and height of 1 to 16384,
// 4:2:0 8-bit samples, and at least one whole frame.
std::string CheckY4mFile(const std::string& path);
// Whether `path` names a pipe (which Y4mPipe checks).
bool IsPipe(const std::string& path);

// A YUV4MPEG2 pipe, checked as a file is from the bytes it starts with. Those are read here,
// so the camera reads the stream from a pipe of its own (camera_path()) that is handed them
// first and then the rest as it comes. The relay ends with the stream or with this object.
class Y4mPipe {
 public:
  Y4mPipe() = default;
  ~Y4mPipe();
  Y4mPipe(const Y4mPipe&) = delete;
  Y4mPipe& operator=(const Y4mPipe&) = delete;

  // Empty when the stream at `path` can be played, else why not (as CheckY4mFile says it).
  std::string Open(const std::string& path);
  const std::string& camera_path() const { return camera_path_; }

 private:
  bool WriteAll(int sink, const char* bytes, size_t size);
  void Relay(int source, int sink, const std::string& read);

  int camera_fd_ = -1;
  std::string camera_path_;
  std::atomic<bool> stop_{false};
  std::thread relay_;
};
// A WAV file the microphone can play: 16-bit integer PCM, 1 to 8 channels, 8000 to 192000
// samples per second, some samples.
std::string CheckWavFile(const std::string& path);
// A PNG file: readable, with the PNG signature (whether it decodes is the kit's to say).
std::string CheckPngFile(const std::string& path);
// A push URL: rtmp:// or lumo:// in any case, then host[:port]/application/stream, the stream
// name not empty, and no user part.
std::string CheckPushUrl(const std::string& url);
// The scheme, host and port of a checked push URL ("rtmp://host:1935"), the port filled in for
// RTMP; never its user part, application, stream or key.
std::string PushTarget(const std::string& url);
// Makes the log folder `path` (and the folders above it) when missing; empty when the kit can
// write its log there, else why not.
std::string PrepareLogDir(const std::string& path);
// "WxH" with positive sides and nothing after them.
bool ParseSize(const std::string& text, int* width, int* height);

}  // namespace morvo_push

#endif  // TOOLS_MORVO_PUSH_INPUT_CHECKS_H_
