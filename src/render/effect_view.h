// Draws the view's texture over the whole viewport through a program whose sources the
// caller supplies with kOpSetEffect (empty sources: a plain copy), with up to four extra
// textures loaded from PNG files on units 1 to 4. Placement, size and mirroring of the view
// do not apply. Camera and player views build on it. Runs on the render thread.
#ifndef RENDER_EFFECT_VIEW_H_
#define RENDER_EFFECT_VIEW_H_

#include <memory>
#include <string>

#include "render/view.h"

namespace avcore {

class EffectView : public View {
 public:
  EffectView(int32_t view_id, int32_t layer_id);
  ~EffectView() override;  // deletes the program and the extra textures

  int32_t Render(int64_t ts) override;
  int32_t HandleOperation(std::unique_ptr<RenderOperation>& operation) override;

  // Mirrors of the default vertex source.
  virtual bool flipYVariant() const { return false; }
  virtual bool flipXVariant() const { return false; }
  virtual bool flipXYVariant() const { return false; }

  // The effect in force is the plain copy: empty sources and no extra textures.
  bool plain_effect() const { return plain_effect_; }

  int32_t extra_texture_count() const { return extra_texture_count_; }
  GLuint extra_texture(int i) const { return extra_textures_[i]; }

 protected:
  std::string DefaultVertexSource() const;
  void DeleteExtraTextures();

  int32_t extra_texture_count_ = 0;
  GLuint extra_textures_[EffectParams::kMaxExtraTextures] = {0, 0, 0, 0};
  std::unique_ptr<EffectParams> pending_params_;
  std::unique_ptr<ShaderProgram> effect_program_;
  bool plain_effect_ = true;
};

}  // namespace avcore

#endif  // RENDER_EFFECT_VIEW_H_
