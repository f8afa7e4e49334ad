// Requests the engine hands straight to the video render plugin (message type -1: they do not
// pass through the message centre).
#ifndef ENGINE_RECORDS_RENDER_REQUESTS_H_
#define ENGINE_RECORDS_RENDER_REQUESTS_H_

#include <cstdint>
#include <string>

#include "core/plugin_data.h"

namespace avcore {

constexpr int32_t kPluginMsgDirect = -1;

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

// One picture: a file or the caller's pixel block (never freed by the request).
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

// The pictures shown while the push is paused and while the network is poor.
class RenderSetImageReq : public PluginMsg {
 public:
  RenderSetImageReq() : PluginMsg(kPluginMsgDirect) {}

  RenderImage pauseImage;
  RenderImage poorNetworkImage;
};

}  // namespace avcore

#endif  // ENGINE_RECORDS_RENDER_REQUESTS_H_
