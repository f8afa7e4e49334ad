// Draws its mesh in pixel coordinates (origin at the bottom left) with per-vertex colours
// and the texture of the pending bitmap, blended over what lies beneath. Render thread.
#ifndef RENDER_PARTICLE_VIEW_H_
#define RENDER_PARTICLE_VIEW_H_

#include "render/view.h"

namespace avcore {

class ParticleView : public View {
 public:
  ParticleView(int32_t view_id, int32_t layer_id);
  ~ParticleView() override;  // deletes its texture

  void OnSizeChanged() override;
  int32_t Render(int64_t ts) override;
  int32_t HandleOperation(std::unique_ptr<RenderOperation>& operation) override;
};

}  // namespace avcore

#endif  // RENDER_PARTICLE_VIEW_H_
