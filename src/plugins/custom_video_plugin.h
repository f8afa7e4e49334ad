// Where video supplied by the host enters the plugin graph: the stream-mode input (stream id
// 0) and every mixed stream (stream id = its video id). Each stream is registered with its
// configuration; each host frame (vyx::CustomVideoFrame) of a registered stream becomes a
// vyx::VideoFrame -- wrapping its pixel buffer, taking over its data block or describing its
// texture -- with its pts translated onto the local clock by the stream's own aligner, and
// goes to the single destination. Frames whose sizes or strides do not fit their data, of
// an unknown stream or of an unusable format are dropped and reported as not taken; the
// host's block and pixel buffer are released either way.
//
// Everything, the stream table included, runs on the plugin's own queue "CustomVideo<id>_tid":
// the stream operations run there synchronously and return what the queued step produced.
#ifndef PLUGINS_CUSTOM_VIDEO_PLUGIN_H_
#define PLUGINS_CUSTOM_VIDEO_PLUGIN_H_

#include <cstdint>
#include <map>
#include <memory>

#include "common/rtcore/rtc_base/timestamp_aligner.h"
#include "core/plugin_interface.h"

namespace vyx {
class CustomVideoFrame;
class VideoFrame;
}  // namespace vyx

namespace avcore {

// The configuration of one host stream, as the engine passes it. The plugin uses width,
// height (the size of frames flagged noRender), format and textureId.
struct CustomVideoStreamInfo {
  int32_t width = 0;
  int32_t height = 0;
  int32_t stride = 0;
  int32_t fps = 0;
  int32_t rotation = 0;
  int32_t format = 0;  // an ImageFormat
  int32_t textureId = 0;
  float x = 0;
  float y = 0;
  float w = 0;
  float h = 0;
  bool adjust = false;
};

constexpr int32_t kCustomVideoPluginId = 9;

// Result of a stream operation for an unknown stream, or after the plugin's queue stopped.
constexpr int32_t kCustomVideoErrFailed = -1;

class CustomVideoPlugin : public PluginInterface {
 public:
  CustomVideoPlugin(MicroCoreHandler* core, int32_t id);
  ~CustomVideoPlugin() override;

  int32_t DataProcess(const std::shared_ptr<PluginData>& data,
                      const std::shared_ptr<PluginLinkInfo>& link) override;
  int32_t MsgProcess(const std::shared_ptr<PluginMsg>& msg) override;
  int32_t LinkProcess(const std::shared_ptr<PluginLinkInfo>& link) override;
  int32_t UnlinkProcess(const std::shared_ptr<PluginLinkInfo>& link) override;
  int32_t DestLinkProcess(const std::shared_ptr<PluginLinkInfo>&) override { return 0; }
  int32_t DestUnlinkProcess(const std::shared_ptr<PluginLinkInfo>&) override { return 0; }

  // Stream table, from any thread (the engine's queue). After the queue
  // stopped each returns its failure value: kCustomVideoErrFailed, and 0 for GetTextureId.
  // 0; a registered id keeps its first configuration.
  int32_t InitReq(int32_t stream_id, const CustomVideoStreamInfo& info);
  // 0, or kCustomVideoErrFailed for an unknown id.
  int32_t UpdateResolution(int32_t stream_id, int32_t width, int32_t height);
  // 0, also for an unknown id.
  int32_t UnInitReq(int32_t stream_id);
  // The stream's texture id; 0 for an unknown id.
  int32_t GetTextureId(int32_t stream_id);

 private:
  struct Stream {
    CustomVideoStreamInfo info;
    // Per stream: streams run on different clocks, and one aligner would bend each
    // stream's timestamps by the others' offsets.
    rtc::TimestampAligner aligner;
  };

  void CountFrame(int64_t pts);
  // The outgoing frame, taking over the host's block or pixel buffer; null to drop.
  std::shared_ptr<vyx::VideoFrame> BuildFrame(vyx::CustomVideoFrame* host,
                                              const CustomVideoStreamInfo& info, int64_t pts);

  // On the plugin's queue only.
  std::shared_ptr<PluginLinkInfo> destination_;
  std::map<int32_t, Stream> streams_;
  // Frame-rate window over all streams.
  int64_t window_start_pts_ = 0;  // 0 = not started
  int64_t window_frames_ = 0;
};

}  // namespace avcore

#endif  // PLUGINS_CUSTOM_VIDEO_PLUGIN_H_
