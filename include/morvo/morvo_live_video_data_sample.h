// One video frame handed to the host's custom video processing in interactive mode.
#ifndef MORVO_MORVO_LIVE_VIDEO_DATA_SAMPLE_H_
#define MORVO_MORVO_LIVE_VIDEO_DATA_SAMPLE_H_

#include <cstdint>

struct MorvoLiveVideoDataSample {
  int64_t format = 0;  // the engine's frame format code
  int64_t type = 0;    // the interactive engine's frame type, unchanged
  // The engine's own picture object is not handed on: its planes are the addresses below,
  // valid during the delegate call.
  int64_t dataPtr = 0;  // addresses of the data and of its planes
  int64_t dataYPtr = 0;
  int64_t dataUPtr = 0;
  int64_t dataVPtr = 0;
  int64_t dataLength = 0;  // bytes
  int32_t strideY = 0;     // bytes per row of each plane
  int32_t strideU = 0;
  int32_t strideV = 0;
  int32_t stride = 0;  // bytes per row of single-plane data
  int32_t height = 0;
  int32_t width = 0;
  int32_t rotation = 0;
  int64_t timeStamp = 0;
  int32_t encodeCostMs = 0;
};

#endif  // MORVO_MORVO_LIVE_VIDEO_DATA_SAMPLE_H_
