// Draws one or two GL textures given by name (external texture inputs and the camera path),
// with "pRGBA", or "pPreview" in preview mode. The picture fills the view at the content
// aspect given by kOpSetAspect, cut at the anchor. Runs on the render thread.
#ifndef RENDER_ADAPT_VIEW_H_
#define RENDER_ADAPT_VIEW_H_

#include <string>

#include "render/view.h"

namespace avcore {

class AdaptView : public View {
 public:
  AdaptView(int32_t view_id, int32_t layer_id) : View(view_id, layer_id) {}

  int32_t Render(int64_t ts) override;
  int32_t HandleOperation(std::unique_ptr<RenderOperation>& operation) override;
  bool UpdateTextureMatrix() override;

  bool preview_mode() const { return preview_mode_; }
  int32_t texture_count() const { return binding_.count; }

 private:
  struct TextureBinding {
    GLuint textures[2] = {0, 0};
    int32_t count = 0;
    std::string samplers[2];
    float content_aspect = 0;
    float anchor = 0;
    Matrix4 base_texture_matrix;
    GLenum target = GL_TEXTURE_2D;
  };

  bool preview_mode_ = false;
  TextureBinding binding_;
};

}  // namespace avcore

#endif  // RENDER_ADAPT_VIEW_H_
