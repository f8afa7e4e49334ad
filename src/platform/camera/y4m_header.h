// The stream header of a YUV4MPEG2 file or pipe, as the virtual camera reads it. One reader for
// the camera and for the example host's check of its --video input, so that both take the same
// streams. It links nothing but the standard library, so the host can build it in.
#ifndef PLATFORM_CAMERA_Y4M_HEADER_H_
#define PLATFORM_CAMERA_Y4M_HEADER_H_

#include <string>

namespace platform {

// The frame sides the camera takes.
constexpr int kY4mMaxSide = 16384;

// Reads a stream header line (without its newline): "YUV4MPEG2", then parameters; a width
// and height of 1 to kY4mMaxSide and 8-bit 4:2:0 samples (no C parameter, or C420, C420jpeg,
// C420paldv, C420mpeg2). Returns an empty text and the frame size when the camera can play
// the stream, else why not ("is not a YUV4MPEG2 stream", "has colour space 444; ...").
std::string ReadY4mHeader(const std::string& line, int* width, int* height);

}  // namespace platform

#endif  // PLATFORM_CAMERA_Y4M_HEADER_H_
