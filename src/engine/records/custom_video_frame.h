// Raw video supplied by the host, on its way from the engine to the custom video plugin. The
// record holds `data` (malloc'ed by the host) and `pixelBuffer` (retained) until the receiving
// plugin takes them over (and clears the field); whatever it still holds when it is destroyed
// -- the delivery was refused, or the queued frame was dropped -- it frees or releases then, so
// a sender never frees what it put into a record.
#ifndef ENGINE_RECORDS_CUSTOM_VIDEO_FRAME_H_
#define ENGINE_RECORDS_CUSTOM_VIDEO_FRAME_H_

#include <cstdint>

#include "core/plugin_data.h"

namespace platform {
class PixelBuffer;
}

namespace vyx {

class CustomVideoFrame : public avcore::PluginData {
 public:
  CustomVideoFrame() : avcore::PluginData(avcore::kPluginDataRawVideo) {}
  ~CustomVideoFrame() override;
  CustomVideoFrame(const CustomVideoFrame&) = delete;
  CustomVideoFrame& operator=(const CustomVideoFrame&) = delete;

  uint8_t* data = nullptr;  // null for pixel-buffer input
  int32_t size = 0;
  int32_t width = 0;
  int32_t height = 0;
  int32_t planeStrides[4] = {0, 0, 0, 0};  // pixel-buffer input
  int32_t stride = 0;                      // byte-block input
  int32_t rotation = 0;                    // degrees
  int64_t pts = 0;
  int32_t videoId = 0;  // 0 for the main stream, else the mixed stream's view id
  platform::PixelBuffer* pixelBuffer = nullptr;
  int32_t textureId = 0;
  int64_t reserved = 0;
  uint8_t noRender = 0;  // 1 when the engine held no render plugin
};

}  // namespace vyx

#endif  // ENGINE_RECORDS_CUSTOM_VIDEO_FRAME_H_
