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

 private:
  GLuint vertex_buffer_ = 0;
  GLuint tex_coord_buffer_ = 0;
  Matrix4 plain_projection_;
};

}  // namespace avcore

#endif  // RENDER_BASIC_VIEW_H_
