/*
 * Draws a view's texture through a shader program that can be replaced while the view is in use.
 * HandleOperation just stores the new parameters; the next Render builds the program and loads the
 * extra textures from them, then draws, and later frames reuse both until other parameters arrive.
 * Rendering and destruction need the GL context current, as both work on GL objects.
 */
#include "render/effect_view.h"

#include "logging/log_printf.h"
#include "render/gl_util.h"
#include "render/png_reader.h"
#include "render/shader_program.h"

namespace avcore {
namespace {

constexpr char kTag[] = "EffectView";

constexpr char kDefaultFragment[] =
    "precision highp float;\n"
    "varying vec2 textureCoordinate;\n"
    "uniform sampler2D inputImageTexture;\n"
    "void main() { gl_FragColor = texture2D(inputImageTexture, textureCoordinate); }\n";

// Indexed by extra texture: entry i is read from unit i + 1, so inputImageTexture2 sits on unit 1.
// Unit 0 belongs to the view's own texture.
const char* const kExtraSamplers[EffectParams::kMaxExtraTextures] = {
    "inputImageTexture2", "inputImageTexture3", "inputImageTexture4", "inputImageTexture5"};

}  // namespace

// Empty parameters are left pending so that the first Render builds the plain copy. Building it
// here would miss a subclass's flip variants, as virtual calls in a constructor don't reach
// overrides.
EffectView::EffectView(int32_t view_id, int32_t layer_id)
    : View(view_id, layer_id), pending_params_(std::make_unique<EffectParams>()) {}

EffectView::~EffectView() { DeleteExtraTextures(); }

// Zeroing the names and the count makes a repeated call harmless and leaves 0 in a slot that is
// not loaded afterwards.
void EffectView::DeleteExtraTextures() {
  for (GLuint& texture : extra_textures_) {
    if (texture) GlUtil::DeleteTextures(&texture, 1);
    texture = 0;
  }
  extra_texture_count_ = 0;
}

// Positions come from the texture coordinates: 0 to 1 becomes -1 to 1, filling the viewport
// whatever the mesh's positions are. Mirroring changes just the sampled point: with flipXY, (0.25,
// 0) samples (0.75, 1). The first variant that answers true wins, and textureCoordinate2 stays
// unmirrored.
std::string EffectView::DefaultVertexSource() const {
  const char* coordinate = "inputTextureCoordinate";
  if (flipXYVariant()) {
    coordinate = "vec2(1.0 - inputTextureCoordinate.x, 1.0 - inputTextureCoordinate.y)";
  } else if (flipXVariant()) {
    coordinate = "vec2(1.0 - inputTextureCoordinate.x, inputTextureCoordinate.y)";
  } else if (flipYVariant()) {
    coordinate = "vec2(inputTextureCoordinate.x, 1.0 - inputTextureCoordinate.y)";
  }
  return std::string(
             "attribute vec4 position;\n"
             "attribute vec2 inputTextureCoordinate;\n"
             "varying vec2 textureCoordinate;\n"
             "varying vec2 textureCoordinate2;\n"
             "void main() {\n"
             "  gl_Position = vec4(inputTextureCoordinate * 2.0 - 1.0, 0.0, 1.0);\n"
             "  textureCoordinate = ") +
         coordinate +
         ";\n"
         "  textureCoordinate2 = inputTextureCoordinate;\n"
         "}\n";
}

// Other codes leave the operation with the caller. A second effect arriving before the next Render
// replaces the first, which is then never built.
int32_t EffectView::HandleOperation(std::unique_ptr<RenderOperation>& operation) {
  if (operation->code != kOpSetEffect && operation->code != kOpSetEffectAlt) {
    return kOpResultNotMine;
  }
  // An operation without parameters brings back the plain copy.
  pending_params_ =
      operation->effect ? std::move(operation->effect) : std::make_unique<EffectParams>();
  // Changes at once, while the program follows at the next Render.
  plain_effect_ = pending_params_->vertex_source.empty() &&
                  pending_params_->fragment_source.empty() &&
                  pending_params_->extra_texture_count <= 0;
  VYX_LOG(rtc::kLogDebug, kTag, "mv set param fs %s", pending_params_->fragment_source.c_str());
  operation.reset();
  return kOpResultHandled;
}

int32_t EffectView::Render(int64_t /*ts*/) {
  // Runs ahead of the texture check below, so a new effect is built even while the view has no
  // picture yet.
  if (pending_params_) {
    effect_program_.reset();
    DeleteExtraTextures();
    const EffectParams& params = *pending_params_;
    const std::string vertex =
        params.vertex_source.empty() ? DefaultVertexSource() : params.vertex_source;
    const std::string fragment =
        params.fragment_source.empty() ? std::string(kDefaultFragment) : params.fragment_source;
    effect_program_ = std::make_unique<ShaderProgram>(vertex.c_str(), fragment.c_str());
    // Bound the count: the view has four extra texture slots.
    extra_texture_count_ = params.extra_texture_count < 0 ? 0
                           : params.extra_texture_count > EffectParams::kMaxExtraTextures
                               ? EffectParams::kMaxExtraTextures
                               : params.extra_texture_count;
    // The count is within 0 to 4 here (6 became 4, -1 became 0), which keeps i inside the slots
    // and the sampler names.
    for (int i = 0; i < extra_texture_count_; ++i) {
      glActiveTexture(GL_TEXTURE1 + i);
      const std::shared_ptr<DrawBitmap> bitmap = PngReader(params.png_paths[i]);
      // The count still includes this slot, so later textures keep their units and names; the draw
      // binds texture 0 for it.
      if (!bitmap) continue;  // the slot stays unloaded
      GlUtil::CreateTexture(&extra_textures_[i], bitmap->pixels.get(), GL_RGBA, bitmap->row_length,
                            bitmap->height, 0);
    }
    glActiveTexture(GL_TEXTURE0);
    pending_params_.reset();
  }
  // Must precede the cast to GLuint below, which would turn a negative value into a huge texture
  // name.
  if (texture_ < 0) return kOpResultNothingToDraw;

  ShaderProgram* program = effect_program_.get();
  program->Use();
  program->SetAttrib("inputTextureCoordinate", mesh_.tex_coords.data(), 2);
  program->SetAttrib("position", mesh_.positions.data(), 3);
  glActiveTexture(GL_TEXTURE0);
  GlUtil::CheckGlError("after glActiveTexture");
  glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(texture_));
  GlUtil::CheckGlError("after glBindTexture");
  program->SetUniformInt("inputImageTexture", 0);
  for (int i = 0; i < extra_texture_count_; ++i) {
    glActiveTexture(GL_TEXTURE1 + i);
    glBindTexture(GL_TEXTURE_2D, extra_textures_[i]);
    program->SetUniformInt(kExtraSamplers[i], i + 1);
  }
  GlUtil::CheckGlError("after uniform");
  mesh_.Draw();
  GlUtil::CheckGlError("after drawmesh");
  program->SetAttrib("inputTextureCoordinate", nullptr, 2);
  program->SetAttrib("position", nullptr, 3);
  // The loop above may leave a higher unit active; going back to unit 0 keeps later binds off the
  // extra textures' units.
  glActiveTexture(GL_TEXTURE0);
  program->Unuse();
  return kOpResultHandled;
}

}  // namespace avcore
