// The GL context of the render graph over an EGL (surfaceless, GLES 3) context.
#ifndef RENDER_MORVO_EAGL_CONTEXT_H_
#define RENDER_MORVO_EAGL_CONTEXT_H_

#include <memory>

#include "render/gl_context.h"

namespace avcore {

class MorvoEAGLContext : public GLContext {
 public:
  MorvoEAGLContext() = default;
  ~MorvoEAGLContext() override;

  // Always 0; a context that cannot be made leaves GetEAGLContext null.
  int32_t CreateContext(platform::EglContext* share) override;
  void DestroyContext() override;
  void BindDisplay(GLDisplay* display) override;
  int32_t PresentDisplay(GLDisplay* display) override;
  // The display's layer is watched by a host.
  bool DisplayShown(const GLDisplay* display) const override;
  GLDisplay* CreateDisplay(void* layer) override;
  void DestroyDisplay(GLDisplay** display) override;
  platform::EglContext* GetEAGLContext() override { return context_.get(); }

 private:
  std::shared_ptr<platform::EglContext> context_;
};

}  // namespace avcore

#endif  // RENDER_MORVO_EAGL_CONTEXT_H_
