/*
 * Draws a list of shared child views, in one mode over a background view that the group owns.
 * View::Draw settles the group's pixel size and visibility and then calls Render, which passes
 * that pixel size down as the parent size. Operations sent to the group go to the background, so
 * they do not move or resize the group itself. ChildrenBox and BackgroundCopiesWhole answer
 * questions about a draw without doing one.
 */
#include "render/view_group.h"

#include <algorithm>

#include "logging/log_printf.h"

namespace avcore {
namespace {

constexpr char kTag[] = "ViewGroup";

}  // namespace

ViewGroup::ViewGroup(int32_t view_id, int32_t layer_id)
    : View(view_id, layer_id), background_(std::make_unique<BasicView>(0, 0, 1)) {}

ViewGroup::~ViewGroup() = default;

// Children are not given the library; they need to have received their own.
void ViewGroup::SetShaderLibrary(ShaderLibrary* library) {
  View::SetShaderLibrary(library);
  background_->SetShaderLibrary(library);
}

int32_t ViewGroup::Render(int64_t ts) {
  const float width = static_cast<float>(pixel_width_);
  const float height = static_cast<float>(pixel_height_);
  switch (draw_mode_) {
    case kDrawChildrenWithGroupTexture:
    case kDrawDefault:
      for (const std::shared_ptr<View>& child : children_) {
        // This overwrites the child's own texture, and the child keeps the new one if the draw
        // mode changes later.
        child->SetTexture(texture_);
        child->Draw(width, height, ts);
      }
      return kOpResultHandled;
    case kDrawChildrenOwnTexture:
      for (const std::shared_ptr<View>& child : children_) child->Draw(width, height, ts);
      return kOpResultHandled;
    case kDrawBackgroundThenChildren:
      background_->SetTexture(texture_);
      background_->Draw(width, height, ts);
      for (const std::shared_ptr<View>& child : children_) child->Draw(width, height, ts);
      return kOpResultHandled;
    default:
      return kOpResultUnknown;
  }
}

int32_t ViewGroup::HandleOperation(std::unique_ptr<RenderOperation>& operation) {
  // ApplyOperation does not return kOpResultNotMine, so the common codes in View::ApplyOperation
  // are never applied to the group itself.
  const int32_t result = background_->ApplyOperation(operation);
  if (result != kOpResultHandled) {
    VYX_LOG(rtc::kLogDebug, kTag, "on config failure, ret=%d", result);
  }
  return result;
}

bool ViewGroup::BackgroundCopiesWhole(int32_t width, int32_t height) const {
  bool flip = false;
  return background_->CopiesTextureWhole(width, height, &flip) && !flip;
}

bool ViewGroup::ChildrenBox(float width, float height, float box[4]) const {
  box[0] = width, box[1] = height, box[2] = 0, box[3] = 0;
  if (visibility_ != (kVisibleShown | kVisibleAnimation)) return true;
  // Render hands children the group's pixel size, which matches this viewport only when the
  // group's size is 1 x 1.
  if (size_.x != 1 || size_.y != 1) return false;
  for (const std::shared_ptr<View>& child : children_) {
    if (child->visibility() != (kVisibleShown | kVisibleAnimation)) continue;
    float child_box[4];
    if (!child->DrawsWithinQuad() || !child->QuadBox(width, height, child_box)) return false;
    // Only the part inside the viewport can be drawn.
    child_box[0] = std::max(child_box[0], 0.0f), child_box[1] = std::max(child_box[1], 0.0f);
    child_box[2] = std::min(child_box[2], width), child_box[3] = std::min(child_box[3], height);
    // A child outside the viewport must not widen the union: in a width of 100, a child at 100 to
    // 150 clips to 100..100 and would stretch a box of 10..20 to 10..100.
    if (child_box[0] >= child_box[2] || child_box[1] >= child_box[3]) continue;
    box[0] = std::min(box[0], child_box[0]), box[1] = std::min(box[1], child_box[1]);
    box[2] = std::max(box[2], child_box[2]), box[3] = std::max(box[3], child_box[3]);
  }
  return true;
}

void ViewGroup::AddChild(std::shared_ptr<View> child) {
  if (child) children_.push_back(std::move(child));
}

void ViewGroup::RemoveChild(int32_t view_id) {
  auto it =
      std::find_if(children_.begin(), children_.end(),
                   [view_id](const std::shared_ptr<View>& v) { return v->view_id() == view_id; });
  // Only the first match goes, and an unknown id changes nothing. The view lives on if someone
  // else still holds it.
  if (it != children_.end()) children_.erase(it);
}

}  // namespace avcore
