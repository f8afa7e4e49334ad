/*
 * Draws a textured grid mesh through one shader program, with vertex data prepared at construction
 * and uploaded by the first draw that has a shader library. Later draws reuse those buffers. A
 * separate check reads the same placement state to tell callers when a draw amounts to a plain
 * copy, possibly upside down.
 */
#include "render/basic_view.h"

#include "render/gl_util.h"
#include "render/shader_library.h"

namespace avcore {

BasicView::BasicView(int32_t view_id, int32_t layer_id, int32_t grid) : View(view_id, layer_id) {
  if (grid != mesh_.divisions) {
    mesh_.divisions = grid;
    mesh_.Build();
  }
  mesh_.BuildPositions();
  mesh_.BuildTexCoords();
  plain_projection_.Perspective(1.0f, -mesh_.depth, 0.1f, 100.0f);
}

BasicView::~BasicView() {
  // Zero means no draw ever created the buffer; otherwise deletion needs the GL context current.
  if (vertex_buffer_) GlUtil::DeleteBuffers(1, &vertex_buffer_);
  if (tex_coord_buffer_) GlUtil::DeleteBuffers(1, &tex_coord_buffer_);
}

bool BasicView::CopiesTextureWhole(int32_t width, int32_t height, bool* flip_y) const {
  if (visibility_ != (kVisibleShown | kVisibleAnimation) || texture_ == -1 || !program_) {
    return false;
  }
  // Laid out at this size already, so a draw would change nothing of the geometry.
  if (layout_state_ == kLayoutPending || texture_matrix_dirty_ || pixel_width_ != width ||
      pixel_height_ != height) {
    return false;
  }
  const Matrix4 identity;
  // The comparison is exact: even a slight crop or rotation in the matrix rules the copy out.
  for (int i = 0; i < 16; ++i) {
    if (texture_matrix_.data()[i] != identity.data()[i]) return false;
  }
  bool flip = false;
  if (!full_frame_) {  // a full-frame draw ignores the view's own placement
    if (!CoversViewport() || scale_.x != 1) return false;
    flip = scale_.y < 0;
  }
  *flip_y = flip != clip_flip_y_;
  return true;
}

int32_t BasicView::HandleOperation(std::unique_ptr<RenderOperation>& /*operation*/) {
  return kOpResultNotMine;
}

int32_t BasicView::Render(int64_t /*ts*/) {
  if (!program_ && shader_library_) {
    program_ = shader_library_->GetProgram("pSpirit");
    GlUtil::CreateVertexBuffer(&vertex_buffer_, mesh_.positions.data(),
                               static_cast<int32_t>(mesh_.positions.size()));
    GlUtil::CreateVertexBuffer(&tex_coord_buffer_, mesh_.tex_coords.data(),
                               static_cast<int32_t>(mesh_.tex_coords.size()));
  }
  if (texture_ == -1 || !program_) return kOpResultNothingToDraw;

  program_->Use();
  // The stride form with offset 0 reads from the bound buffer.
  glBindBuffer(GL_ARRAY_BUFFER, vertex_buffer_);
  program_->SetAttrib("aVtx", nullptr, 3, 0);
  glBindBuffer(GL_ARRAY_BUFFER, tex_coord_buffer_);
  program_->SetAttrib("aPos", nullptr, 2, 0);
  program_->SetUniformMatrix4("uTxtMat", texture_matrix_.data(), false, 1);
  // Flipping a copy keeps plain_projection_ intact; flipping the member would turn the picture
  // over on every other frame.
  Matrix4 plain = plain_projection_;
  if (full_frame_ && clip_flip_y_) FlipClipY(&plain);
  program_->SetUniformMatrix4("uProjMat", full_frame_ ? plain.data() : projection_matrix_.data(),
                              false, 1);
  program_->SetUniformFloat("uAlpha", 1.0f);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(texture_));
  program_->SetUniformInt("uSrc", 0);
  mesh_.Draw();
  program_->SetAttrib("aVtx", nullptr, 3);
  program_->SetAttrib("aPos", nullptr, 2);
  // While a buffer is bound, GL takes attribute pointers as offsets into it, so a leftover binding
  // would break later client-memory draws.
  glBindBuffer(GL_ARRAY_BUFFER, 0);
  program_->Unuse();
  return kOpResultHandled;
}

}  // namespace avcore
