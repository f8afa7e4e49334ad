/*
 * Draws a textured, coloured mesh with blending, from a bitmap uploaded on the first draw that can
 * use it. OnSizeChanged has to find the shader program before Render draws anything. Operations
 * change the alpha and the source blend factor, which the next Render picks up. GL must be current
 * in Render and in the destructor, which deletes the texture.
 */
#include "render/particle_view.h"

#include "render/gl_util.h"
#include "render/shader_library.h"

namespace avcore {

ParticleView::ParticleView(int32_t view_id, int32_t layer_id) : View(view_id, layer_id) {
  mesh_.depth = 0;
  mesh_.BuildPositions();
  mesh_.BuildColors();
}

// The view made the texture, so it deletes it; it would otherwise outlive the view.
ParticleView::~ParticleView() {
  if (texture_ >= 0) {
    const GLuint texture = static_cast<GLuint>(texture_);
    GlUtil::DeleteTextures(&texture, 1);
  }
}

void ParticleView::OnSizeChanged() {
  // Looked up once and kept; without a library, a later size change tries again.
  if (!program_ && shader_library_) program_ = shader_library_->GetProgram("pParticle");
}

int32_t ParticleView::HandleOperation(std::unique_ptr<RenderOperation>& operation) {
  RenderOperation& op = *operation;
  switch (op.code) {
    case kOpSetAlpha:
      // The payload is checked before it is indexed. On this result, as on kOpResultNotMine, the
      // operation stays with the caller; only a handled one is released.
      if (!op.HasPayload(1, 0, 0)) return kOpResultUnknown;
      alpha_ = op.values[0];
      break;
    case kOpSetBlendSource:
      if (!op.HasPayload(0, 1, 0)) return kOpResultUnknown;
      blend_src_ = static_cast<GLenum>(op.ints[0]);
      break;
    default:
      return kOpResultNotMine;
  }
  operation.reset();
  return kOpResultHandled;
}

int32_t ParticleView::Render(int64_t /*ts*/) {
  // Rebuilt on each draw, so it follows the current pixel size. The mesh depth of 0 lies inside
  // the -1 to 1 range.
  projection_matrix_.Ortho(0, static_cast<float>(pixel_width_), 0,
                           static_cast<float>(pixel_height_), -1, 1);
  if (!program_) return kOpResultNothingToDraw;
  if (texture_ < 0) {
    if (!pending_bitmap_) return kOpResultNothingToDraw;
    GLuint texture = 0;
    GlUtil::CreateTexture(&texture, pending_bitmap_->pixels.get(), GL_RGBA,
                          pending_bitmap_->row_length, pending_bitmap_->height, 0);
    texture_ = static_cast<int32_t>(texture);
    // The pixels are in the texture now, so this reference to the bitmap is dropped.
    pending_bitmap_.reset();
  }
  program_->Use();
  // The attribute names mislead: aPos takes the texture coordinates and aVtx the positions.
  program_->SetAttrib("aPos", mesh_.tex_coords.data(), 2);
  program_->SetAttrib("aVtx", mesh_.positions.data(), 3);
  program_->SetAttrib("aColor", mesh_.colors.data(), 4);
  program_->SetUniformMatrix4("uProjMat", projection_matrix_.data(), false, 1);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(texture_));
  program_->SetUniformInt("uSrc", 0);
  program_->SetUniformFloat("uAlpha", alpha_);
  glEnable(GL_BLEND);
  glBlendFunc(blend_src_, blend_dst_);
  mesh_.Draw();
  // Sets a fixed blend function, not the one found on entry, so that this view's factors do not
  // carry over to later drawing.
  glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
  glDisable(GL_BLEND);
  program_->SetAttrib("aPos", nullptr, 2);
  program_->SetAttrib("aVtx", nullptr, 3);
  program_->SetAttrib("aColor", nullptr, 4);
  program_->Unuse();
  return kOpResultHandled;
}

}  // namespace avcore
