// Checks of what morvo_push is given, made before any push starts: each returns an empty text
// when the input is usable, else why not (one line, without the file's name).
#ifndef TOOLS_MORVO_PUSH_INPUT_CHECKS_H_
#define TOOLS_MORVO_PUSH_INPUT_CHECKS_H_

#include <string>

namespace morvo_push {

// A YUV4MPEG2 file the camera can play: a stream header with a width and height of 1 to 16384,
// 4:2:0 8-bit samples, and at least one whole frame. A pipe is taken unread.
std::string CheckY4mFile(const std::string& path);
// A WAV file the microphone can play: 16-bit integer PCM, 1 to 8 channels, 8000 to 192000
// samples per second, some samples.
std::string CheckWavFile(const std::string& path);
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
