// An effect view over a played stream: each frame an inner video view draws the latest frame
// off-screen, the host's processing callback (when set) may replace the result, and the
// effect program shows it upright. The callback's last argument is the address of the side
// data of the last frame. Render thread.
#ifndef RENDER_PLAYER_VIEW2_H_
#define RENDER_PLAYER_VIEW2_H_

#include "render/effect_view.h"
#include "render/gpu_filter.h"
#include "render/video_view.h"

namespace avcore {

class PlayerView2 : public EffectView {
 public:
  // What the callback's 64-bit value points at.
  struct SideData {
    int32_t present = 0;  // 1 when the last frame carried side data
    uint8_t data[vyx::VideoFrame::kSideDataSize] = {};
  };

  PlayerView2(int32_t view_id, int32_t layer_id);

  void SetShaderLibrary(ShaderLibrary* library) override;
  int32_t Render(int64_t ts) override;
  int32_t HandleOperation(std::unique_ptr<RenderOperation>& operation) override;
  bool flipYVariant() const override { return true; }

  VideoView& inner_view() { return filter_->view(); }
  const SideData& side_data() const { return side_data_; }

 private:
  // Whether the inner view can draw straight into the current target: no callback wants its
  // texture, the effect is the plain copy, and the copy would be 1:1.
  bool DrawsDirect();

  std::unique_ptr<GPUFilter<VideoView>> filter_;
  FilterCallback process_callback_;
  std::function<bool()> process_callback_active_;
  SideData side_data_;
};

}  // namespace avcore

#endif  // RENDER_PLAYER_VIEW2_H_
