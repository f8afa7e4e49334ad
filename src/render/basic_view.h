// Draws one texture over the view's quad with "pSpirit", without blending. Serves as the
// canvas's root views and as every group's background.
#ifndef RENDER_BASIC_VIEW_H_
#define RENDER_BASIC_VIEW_H_

#include "render/view.h"

namespace avcore {

class BasicView : public View {
 public:
  BasicView(int32_t view_id, int32_t layer_id, int32_t grid);
  ~BasicView() override;

  int32_t Render(int64_t ts) override;
  int32_t HandleOperation(std::unique_ptr<RenderOperation>& operation) override;
  // True when a draw into a `width` x `height` viewport would copy the whole texture pixel for
  // pixel: shown, laid out at that size, no placement, rotation or horizontal mirror, an
  // untransformed texture. `flip_y` tells whether the copy would be upside down.
  bool CopiesTextureWhole(int32_t width, int32_t height, bool* flip_y) const;

 private:
  GLuint vertex_buffer_ = 0;
  GLuint tex_coord_buffer_ = 0;
  Matrix4 plain_projection_;
};

}  // namespace avcore

#endif  // RENDER_BASIC_VIEW_H_
