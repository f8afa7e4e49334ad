// A layer of the canvas: children drawn in insertion order (later ones on top) over an
// optional background, with the group's pixel size as their parent size.
#ifndef RENDER_VIEW_GROUP_H_
#define RENDER_VIEW_GROUP_H_

#include <memory>
#include <vector>

#include "render/basic_view.h"

namespace avcore {

class ViewGroup : public View {
 public:
  // Draw modes: children take the group's texture (0, 3); children keep their own (1);
  // background with the group's texture, then children with their own (2).
  static constexpr int32_t kDrawChildrenWithGroupTexture = 0;
  static constexpr int32_t kDrawChildrenOwnTexture = 1;
  static constexpr int32_t kDrawBackgroundThenChildren = 2;
  static constexpr int32_t kDrawDefault = 3;

  ViewGroup(int32_t view_id, int32_t layer_id);
  ~ViewGroup() override;

  void SetShaderLibrary(ShaderLibrary* library) override;
  int32_t Render(int64_t ts) override;
  int32_t HandleOperation(std::unique_ptr<RenderOperation>& operation) override;

  // True when the background, drawn at this size, copies the group's texture 1:1 upright.
  bool BackgroundCopiesWhole(int32_t width, int32_t height) const;
  // The box {x0, y0, x1, y1} (pixels from the bottom left of a viewport of this size) that
  // drawing the children can touch: empty (x0 >= x1) when nothing would be drawn, false when
  // a shown child may draw outside its quad or the group is not laid out over the viewport.
  bool ChildrenBox(float width, float height, float box[4]) const;
  void AddChild(std::shared_ptr<View> child);
  void RemoveChild(int32_t view_id);
  size_t child_count() const { return children_.size(); }
  void SetDrawMode(int32_t mode) { draw_mode_ = mode; }
  void SetGroupShown(bool shown) { shown_ = shown; }
  bool shown() const { return shown_; }
  BasicView* background() { return background_.get(); }

 private:
  std::vector<std::shared_ptr<View>> children_;
  int32_t draw_mode_ = kDrawDefault;
  std::unique_ptr<BasicView> background_;
  bool shown_ = true;
};

}  // namespace avcore

#endif  // RENDER_VIEW_GROUP_H_
