// Raw video supplied by the host, on its way from the engine to the custom video plugin. The
// record owns `data` (malloc'ed by the host) and `pixelBuffer` (one reference) until the
// receiving plugin takes them over; whatever it still holds when it goes -- the delivery was
// refused, or the queued frame was dropped -- goes with it, so a sender never frees what it
// put into a record.
#ifndef COMMON_PUSHER_RECORDS_CUSTOM_VIDEO_FRAME_H_
#define COMMON_PUSHER_RECORDS_CUSTOM_VIDEO_FRAME_H_

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "core/plugin_data.h"
#include "platform/video/pixel_buffer.h"

namespace vyx {

class CustomVideoFrame : public avcore::PluginData {
 public:
  struct FreeBlock {
    void operator()(uint8_t* block) const { std::free(block); }
  };

  CustomVideoFrame() : avcore::PluginData(avcore::kPluginDataRawVideo) {}

  std::unique_ptr<uint8_t, FreeBlock> data;  // null for pixel-buffer input
  int32_t size = 0;
  int32_t width = 0;
  int32_t height = 0;
  int32_t planeStrides[4] = {0, 0, 0, 0};  // pixel-buffer input
  int32_t stride = 0;                      // byte-block input
  int32_t rotation = 0;                    // degrees
  int64_t pts = 0;
  int32_t videoId = 0;  // 0 for the main stream, else the mixed stream's view id
  platform::PixelBufferPtr pixelBuffer;
  int32_t textureId = 0;
  int64_t reserved = 0;
  uint8_t noRender = 0;  // 1 when the engine held no render plugin
  // `pts` is on the capture clock already (the engine put the host's stamps there).
  bool localClock = false;
};

}  // namespace vyx

#endif  // COMMON_PUSHER_RECORDS_CUSTOM_VIDEO_FRAME_H_
