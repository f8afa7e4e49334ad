// Requests the engine hands straight to the video render plugin (message type -1: they do not
// pass through the message centre).
#ifndef COMMON_PUSHER_RECORDS_RENDER_REQUESTS_H_
#define COMMON_PUSHER_RECORDS_RENDER_REQUESTS_H_

#include <cstdint>
#include <memory>
#include <string>

#include "core/plugin_data.h"

namespace vyx {
class VideoFrame;
}

namespace avcore {

constexpr int32_t kPluginMsgDirect = -1;

// Set-up of the render plugin: output size and format, and whether the canvas draws a preview.
class RenderInitReq : public PluginMsg {
 public:
  RenderInitReq() : PluginMsg(kPluginMsgDirect) {}
  int32_t width = 0;
  int32_t height = 0;
  int32_t format = 5;  // avcore::ImageFormat of output frames
  int32_t apiLevel = 0;
  bool flag0 = false;
  bool flag1 = false;
  bool hasPreview = false;
};

// A still image over the output, from a file. Placement in fractions of the output frame,
// origin top-left.
class RenderAddWatermarkReq : public PluginMsg {
 public:
  RenderAddWatermarkReq() : PluginMsg(kPluginMsgDirect) {}
  std::string path;
  float x = 0;
  float y = 0;
  float width = 0;
  float height = 0;
};

// A still image from the host's RGBA pixels (4 bytes a pixel, malloc'ed). The render plugin
// takes the block over and frees it with free, whatever becomes of the request.
class RenderAddWatermarkByBufferReq : public RenderAddWatermarkReq {
 public:
  uint8_t* pixels = nullptr;
  int32_t pixelWidth = 0;
  int32_t pixelHeight = 0;
  int32_t rowLength = 0;  // pixels
};

// Receives snapshot frames (RGBA, premultiplied, top row first) with their ownership.
class ISnapshotCallback {
 public:
  virtual ~ISnapshotCallback() = default;
  virtual void OnSnapshot(std::unique_ptr<vyx::VideoFrame> frame) = 0;
};

// An animated image shown over the output.
class RenderAddDynamicAdonsReq : public PluginMsg {
 public:
  RenderAddDynamicAdonsReq() : PluginMsg(kPluginMsgDirect) {}

  std::string path;
  int64_t duration = 1000;
  int64_t startTime = 0;
  float x = 0;
  float y = 0;
  float w = 0;
  float h = 0;
  int32_t rotation = 0;
  uint8_t flip = 0;
};

// One picture: a file or the host's malloc'ed RGBA pixel block, which the render plugin takes
// over and frees with free (the request itself never frees it).
struct RenderImage {
  std::string path;
  uint8_t* pixels = nullptr;
  int32_t width = 0;
  int32_t height = 0;
  int32_t stride = 0;
  float x = 0.5f;
  float y = 0.5f;
  float w = 1.0f;
  float h = 1.0f;
};

// The pictures shown while the push is paused (image A) and while the network is poor
// (image B); both share image A's placement.
class RenderSetImageReq : public PluginMsg {
 public:
  RenderSetImageReq() : PluginMsg(kPluginMsgDirect) {}

  RenderImage pauseImage;
  RenderImage poorNetworkImage;
};

}  // namespace avcore

#endif  // COMMON_PUSHER_RECORDS_RENDER_REQUESTS_H_
