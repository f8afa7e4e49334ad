// Draws a PNG file or an RGBA bitmap handed over by an operation, blended over what lies
// beneath (watermarks, push images, adornment frames). The picture fills the view at its own
// aspect, cut at the anchor. A file that cannot be read leaves the view empty and is tried
// again at every draw. Runs on the render thread.
#ifndef RENDER_IMAGE_VIEW_H_
#define RENDER_IMAGE_VIEW_H_

#include <string>

#include "render/view.h"

namespace avcore {

class ImageView : public View {
 public:
  ImageView(int32_t view_id, int32_t layer_id);
  ~ImageView() override;  // deletes its texture

  void OnSizeChanged() override;
  int32_t Render(int64_t ts) override;
  int32_t HandleOperation(std::unique_ptr<RenderOperation>& operation) override;
  bool UpdateTextureMatrix() override;
  bool DrawsWithinQuad() const override { return true; }

  const std::string& image_path() const { return image_path_; }

 private:
  // Path, texture flags, placement and mirrors of kOpSetImageFile and kOpSetImageBitmap;
  // `ints` holds the texture flags, flip-y and flip-x from `first_int` on.
  void ApplyImagePlacement(const RenderOperation& op, size_t first_int);

  float content_aspect_ = 0;
  float anchor_ = 0;
  std::string image_path_;
};

}  // namespace avcore

#endif  // RENDER_IMAGE_VIEW_H_
