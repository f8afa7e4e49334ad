/*
 * Draws one texture, or a Y and UV pair, cropped so that the picture fills the view without
 * distortion. HandleOperation stores incoming settings in binding_, UpdateTextureMatrix turns
 * aspect and anchor into a crop, and Render draws with the result. A new matrix or aspect only
 * marks the crop dirty, so UpdateTextureMatrix has to run before a draw shows it.
 */
#include "render/adapt_view.h"

#include <cmath>

#include "render/shader_library.h"

namespace avcore {

// Takes ownership only on success: the operation is freed when handled, and stays with the caller
// when its payload is too short or its code is not known here.
int32_t AdaptView::HandleOperation(std::unique_ptr<RenderOperation>& operation) {
  RenderOperation& op = *operation;
  switch (op.code) {
    case kOpSetTexture:
      if (!op.HasPayload(0, 1, 0)) return kOpResultUnknown;
      binding_.textures[0] = static_cast<GLuint>(op.ints[0]);
      // Render binds only the first count textures, so an old UV texture in slot 1 is ignored.
      binding_.count = 1;
      binding_.samplers[0] = "uSrc";
      break;
    case kOpSetTextureMode: {
      if (!op.HasPayload(0, 1, 0)) return kOpResultUnknown;
      const bool preview = op.ints[0] != 0;
      if (preview != preview_mode_) program_ = nullptr;  // chosen again at the next draw
      preview_mode_ = preview;
      break;
    }
    case kOpSetYuvTextures:
      if (!op.HasPayload(0, 2, 0)) return kOpResultUnknown;
      binding_.textures[0] = static_cast<GLuint>(op.ints[0]);
      binding_.textures[1] = static_cast<GLuint>(op.ints[1]);
      binding_.count = 2;
      binding_.samplers[0] = "uTxtY";
      binding_.samplers[1] = "uTxtUV";
      break;
    case kOpSetTextureMatrix:
      if (!op.HasPayload(16, 0, 0)) return kOpResultUnknown;
      binding_.base_texture_matrix.Assign(op.values.data());
      texture_matrix_dirty_ = true;
      break;
    case kOpSetAspect:
      if (!op.HasPayload(2, 0, 0)) return kOpResultUnknown;
      binding_.content_aspect = op.values[0];
      binding_.anchor = op.values[1];
      texture_matrix_dirty_ = true;
      break;
    case kOpSetShown:
      if (!op.HasPayload(0, 1, 0)) return kOpResultUnknown;
      SetShown(op.ints[0] != 0);
      break;
    default:
      return kOpResultNotMine;
  }
  operation.reset();
  return kOpResultHandled;
}

bool AdaptView::UpdateTextureMatrix() {
  if (pixel_width_ == 0 || pixel_height_ == 0 || binding_.content_aspect <= 0) return false;
  const float v = static_cast<float>(pixel_width_) / static_cast<float>(pixel_height_);
  // Sends the aspect through the base matrix so that rotation counts: a pure quarter turn makes
  // 16:9 content 9:16.
  const Point3 turned =
      binding_.base_texture_matrix.TransformPoint({binding_.content_aspect, 1, 0});
  const float c = std::fabs(turned.x / turned.y);
  float sx = 1, sy = 1, tx = 0, ty = 0;
  // Content narrower than the view loses height, wider content loses width. With c = 1, v = 2 and
  // anchor 0.5, sy is 0.5 and ty is 0.25, which keeps the middle half.
  if (c <= v) {
    sy = c / v;
    ty = (1 - sy) * binding_.anchor;
  } else {
    sx = v / c;
    tx = (1 - sx) * binding_.anchor;
  }
  // Starts from the base matrix each time, so repeated updates do not pile up crops.
  texture_matrix_ = binding_.base_texture_matrix;
  texture_matrix_.Translate(tx, ty, 0);
  texture_matrix_.Scale(sx, sy, 1);
  return true;
}

int32_t AdaptView::Render(int64_t /*ts*/) {
  // Looked up lazily; if the library has no program yet, the next draw tries again.
  if (!program_ && shader_library_) {
    program_ = shader_library_->GetProgram(preview_mode_ ? "pPreview" : "pRGBA");
  }
  if (!program_) return kOpResultNothingToDraw;
  program_->Use();
  // Note the pairing: aPos takes the texture coordinates and aVtx the vertex positions.
  program_->SetAttrib("aPos", mesh_.tex_coords.data(), 2);
  program_->SetAttrib("aVtx", mesh_.positions.data(), 3);
  program_->SetUniformMatrix4("uTxtMat", texture_matrix_.data(), false, 1);
  program_->SetUniformMatrix4("uProjMat", projection_matrix_.data(), false, 1);
  for (int i = 0; i < binding_.count; ++i) {
    glActiveTexture(GL_TEXTURE0 + i);
    glBindTexture(binding_.target, binding_.textures[i]);
    program_->SetUniformInt(binding_.samplers[i].c_str(), i);
  }
  mesh_.Draw();
  // Clears the pointers into mesh_ so that later draws cannot read them.
  program_->SetAttrib("aPos", nullptr, 2);
  program_->SetAttrib("aVtx", nullptr, 3);
  program_->Unuse();
  return kOpResultHandled;
}

}  // namespace avcore
