// Reads what the host's broadcast extension shares through the application group: one encoded
// video frame ("videoFrame.package" or the defaults key "VideoPackage") and one block of PCM
// audio ("audioFrame.pcm"). Both are property-list dictionaries in the group's encoding (JSON
// objects, bytes as Base64). A missing or unreadable value reads as 0 or as no data.
//
// The data comes from another process: the Usable* checks give the byte count that may be
// handed to the engine, or 0 when the block must be dropped.
#ifndef API_MORVO_SCREEN_FRAME_READER_H_
#define API_MORVO_SCREEN_FRAME_READER_H_

#include <cstdint>
#include <string>
#include <vector>

// Largest side of a shared frame, in pixels, and largest encoded frame, in bytes.
constexpr int32_t kMaxScreenFrameSide = 4096;
constexpr int32_t kMaxScreenPackageBytes = 8 << 20;
// Largest shared audio block, its channel count and its sample rate.
constexpr int32_t kMaxScreenAudioBytes = 1 << 20;
constexpr int32_t kMaxScreenAudioChannels = 2;
constexpr int32_t kMaxScreenAudioRate = 192000;
// Largest shared file read: a package in Base64 with its dictionary around it.
constexpr size_t kMaxScreenFileBytes = 12 << 20;

struct MorvoScreenVideoPackage {
  int32_t length = 0;
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint8_t> data;
  uint64_t pts = 0;  // microseconds
  uint64_t dts = 0;
  int32_t frameType = 0;
  int32_t screenWidth = 0;
  int32_t screenHeght = 0;
};

struct MorvoScreenAudioFrame {
  int32_t channels = 0;
  int32_t sampleRate = 0;
  int32_t size = 0;
  std::vector<uint8_t> data;
};

// One uncompressed two-plane 4:2:0 frame ("VideoFrame"): `height` luma rows of `yStride`
// bytes, then the interleaved chroma rows of `uvStride` bytes.
struct MorvoScreenRawFrame {
  int32_t width = 0;
  int32_t height = 0;
  int32_t yStride = 0;
  int32_t uvStride = 0;
  std::vector<uint8_t> data;
};

// Fill `out` from the dictionary text; false (with `out` all zero) when it is not one.
bool ReadScreenVideoPackage(const std::string& text, MorvoScreenVideoPackage* out);
bool ReadScreenAudioFrame(const std::string& text, MorvoScreenAudioFrame* out);
bool ReadScreenRawFrame(const std::string& text, MorvoScreenRawFrame* out);

// The smaller of "length" and the data's real length, or 0 when the frame is to be dropped:
// a size or side that is not positive or exceeds the limits above.
int32_t UsableScreenPackageLength(const MorvoScreenVideoPackage& package);
// The same for audio: the smaller of "size" and the data's length, an even number of bytes.
int32_t UsableScreenAudioSize(const MorvoScreenAudioFrame& frame);

// True when the raw frame may be converted: sides even and within the limits, strides at
// least the width, and data holding every row the strides describe.
bool UsableScreenRawFrame(const MorvoScreenRawFrame& frame);

#endif  // API_MORVO_SCREEN_FRAME_READER_H_
