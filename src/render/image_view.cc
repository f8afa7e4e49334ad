/*
 * Takes pictures and placement through operations and turns them into GL work only when drawn. A
 * picture waits in pending_bitmap_ until Render uploads it: the first one creates the texture,
 * later ones refill it. The texture matrix crops the picture to the view's aspect and flips it
 * upright.
 */
#include "render/image_view.h"

#include "logging/log_printf.h"
#include "render/gl_util.h"
#include "render/png_reader.h"
#include "render/shader_library.h"

namespace avcore {
namespace {

constexpr char kTag[] = "ImageView";

}  // namespace

ImageView::ImageView(int32_t view_id, int32_t layer_id) : View(view_id, layer_id) {
  mesh_.indexed = true;
  mesh_.Build();
}

ImageView::~ImageView() {
  // A negative value means no texture was made. Otherwise the context must be current when the
  // view is destroyed.
  if (texture_ >= 0) {
    const GLuint texture = static_cast<GLuint>(texture_);
    GlUtil::DeleteTextures(&texture, 1);
  }
}

void ImageView::OnSizeChanged() {
  if (shader_library_) program_ = shader_library_->GetProgram("pSpirit");
}

void ImageView::ApplyImagePlacement(const RenderOperation& op, size_t first_int) {
  texture_flags_ = op.ints[first_int];
  ApplyPlacement(op.values);
  // The flags toggle the current mirrors rather than set them, so sending the same operation twice
  // undoes the flip.
  if (op.ints[first_int + 1]) ToggleMirrorY();
  if (op.ints[first_int + 2]) ToggleMirrorX();
}

// Each case checks its payload before changing the view, so a refused operation leaves both view
// and operation as they were. A handled one is freed here; an unknown code goes back intact as
// kOpResultNotMine.
int32_t ImageView::HandleOperation(std::unique_ptr<RenderOperation>& operation) {
  RenderOperation& op = *operation;
  switch (op.code) {
    case kOpSetImagePath:
      if (!op.HasPayload(0, 0, 1)) return kOpResultUnknown;
      image_path_ = std::move(op.strings[0]);
      break;
    case kOpSetImageFile:
      if (!op.HasPayload(kPlacementFloats, 3, 1)) return kOpResultUnknown;
      image_path_ = std::move(op.strings[0]);
      ApplyImagePlacement(op, 0);
      VYX_LOG(rtc::kLogDebug, kTag, "gif image pos %f %f size %f %f r %f", position_.x, position_.y,
              size_.x, size_.y, rotation_angle_);
      break;
    case kOpSetImageBitmap: {
      if (!op.HasPayload(kPlacementFloats, 5, 0)) return kOpResultUnknown;
      const int32_t width = op.ints[0];
      const int32_t height = op.ints[1];
      // The block must hold the picture it claims: the upload reads width x height x 4 bytes.
      if (width < 1 || height < 1 || !op.pixels.data ||
          static_cast<size_t>(width) * static_cast<size_t>(height) * 4 > op.pixels.size) {
        return kOpResultUnknown;
      }
      // The block changes owner here, which is why the size check comes first: after release() the
      // operation could no longer be handed back whole.
      SetBitmap(std::make_shared<DrawBitmap>(op.pixels.data.release(), width, width, height));
      ApplyImagePlacement(op, 2);
      VYX_LOG(rtc::kLogDebug, kTag, "gif bitmap pos %f %f size %f %f r %f", position_.x,
              position_.y, size_.x, size_.y, rotation_angle_);
      break;
    }
    case kOpSetAspect:
      if (!op.HasPayload(2, 0, 0)) return kOpResultUnknown;
      content_aspect_ = op.values[0];
      anchor_ = op.values[1];
      texture_matrix_dirty_ = true;
      break;
    case kOpSetAlpha:
      if (!op.HasPayload(1, 0, 0)) return kOpResultUnknown;
      alpha_ = op.values[0];
      break;
    case kOpSetBlendSource:
      if (!op.HasPayload(0, 1, 0)) return kOpResultUnknown;
      blend_src_ = static_cast<GLenum>(op.ints[0]);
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

bool ImageView::UpdateTextureMatrix() {
  float c = content_aspect_;
  // A known content size overrides the aspect given by kOpSetAspect.
  if (content_width_ > 0 && content_height_ > 0) {
    c = static_cast<float>(content_width_) / static_cast<float>(content_height_);
    content_aspect_ = c;
  }
  // Without an aspect or with an empty view there is nothing to fit, and the divisions below would
  // hit zero.
  if (c <= 0 || pixel_width_ == 0 || pixel_height_ == 0) return false;
  const float v = static_cast<float>(pixel_width_) / static_cast<float>(pixel_height_);
  // The -1 turns the top-row-first bitmap right side up.
  texture_matrix_.SetIdentity();
  // A picture wider than the view is cut at the sides: c = 2, v = 1 and anchor 0.25 map u from
  // 0..1 to 0.25..0.75. A taller one keeps its full width: c = 0.5, v = 1 and anchor 0 show rows
  // 0.5..1, the lower half.
  if (c > v) {
    texture_matrix_.Translate(anchor_, 1, 0);
    texture_matrix_.Scale(v / c, -1, 1);
  } else {
    texture_matrix_.Translate(0, 1 + anchor_, 0);
    texture_matrix_.Scale(1, -c / v, 1);
  }
  return true;
}

int32_t ImageView::Render(int64_t /*ts*/) {
  // Both bits must be set. A hidden view counts as handled, not as one with nothing to draw.
  if (visibility_ != (kVisibleShown | kVisibleAnimation)) return kOpResultHandled;
  if (texture_ < 0) {
    if (!image_path_.empty()) {
      // The picture's size is known only after the read, so the matrix is computed again before
      // this draw.
      SetBitmap(PngReader(image_path_));
      UpdateTextureMatrix();
    }
    if (!pending_bitmap_) return kOpResultNothingToDraw;
    GLuint texture = 0;
    // Filter and wrap flags take effect only at this creation; the refill below leaves the
    // sampling parameters alone.
    GlUtil::CreateTexture(&texture, pending_bitmap_->pixels.get(), GL_RGBA,
                          pending_bitmap_->row_length, pending_bitmap_->height, texture_flags_);
    texture_ = static_cast<int32_t>(texture);
    VYX_LOG(rtc::kLogDebug, kTag, "tid new image mTid %d", texture_);
    pending_bitmap_.reset();
  }
  if (pending_bitmap_) {
    const GLuint texture = static_cast<GLuint>(texture_);
    GlUtil::UpdateTexture(texture, pending_bitmap_->pixels.get(), pending_bitmap_->row_length,
                          GL_RGBA, 0, pending_bitmap_->height);
    // Without new levels a minified picture would keep showing the first image.
    if (texture_flags_ & GlUtil::kTextureMipmap) {
      glBindTexture(GL_TEXTURE_2D, texture);
      glGenerateMipmap(GL_TEXTURE_2D);
    }
    pending_bitmap_.reset();
  }
  if (!program_) return kOpResultNothingToDraw;

  program_->Use();
  glEnable(GL_BLEND);
  glBlendFunc(blend_src_, blend_dst_);
  program_->SetUniformMatrix4("uTxtMat", texture_matrix_.data(), false, 1);
  program_->SetUniformMatrix4("uProjMat", projection_matrix_.data(), false, 1);
  // aPos is fed the texture coordinates and aVtx the corner positions; swapping them would break
  // the crop.
  program_->SetAttrib("aPos", mesh_.tex_coords.data(), 2);
  program_->SetAttrib("aVtx", mesh_.positions.data(), 3);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(texture_));
  program_->SetUniformInt("uSrc", 0);
  program_->SetUniformFloat("uAlpha", alpha_);
  mesh_.Draw();
  glDisable(GL_BLEND);
  program_->SetAttrib("aPos", nullptr, 2);
  program_->SetAttrib("aVtx", nullptr, 3);
  program_->Unuse();
  return kOpResultHandled;
}

}  // namespace avcore
