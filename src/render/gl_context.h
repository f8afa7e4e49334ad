// The GL context interface of the render graph and the record of an on-screen display
// target. The render plugin owns one context for the preview, the canvas plugin one for
// off-screen composition; every call runs on the thread of the owning plugin's queue.
#ifndef RENDER_GL_CONTEXT_H_
#define RENDER_GL_CONTEXT_H_

#include <GLES3/gl3.h>

#include <cstdint>

namespace platform {
class EglContext;
}

// A display: framebuffer and renderbuffer whose storage comes from the host's layer.
// Owned by the caller of CreateDisplay until DestroyDisplay.
struct GLDisplay {
  void* layer = nullptr;  // not retained
  GLuint framebuffer = 0;
  GLuint renderbuffer = 0;
};

namespace avcore {

class GLContext {
 public:
  virtual ~GLContext() = default;
  // Creates the context (in `share`'s share group when given) and makes it current.
  virtual int32_t CreateContext(platform::EglContext* share) = 0;
  virtual void DestroyContext() = 0;
  virtual void BindDisplay(GLDisplay* display) = 0;
  virtual int32_t PresentDisplay(GLDisplay* display) = 0;
  // Whether anyone sees what is presented on the display: the render loop draws no preview
  // for a display that nobody sees.
  virtual bool DisplayShown(const GLDisplay* display) const = 0;
  // `layer` is the host's preview layer (a platform::HeadlessLayer here).
  virtual GLDisplay* CreateDisplay(void* layer) = 0;
  virtual void DestroyDisplay(GLDisplay** display) = 0;
  virtual platform::EglContext* GetEAGLContext() = 0;
};

}  // namespace avcore

#endif  // RENDER_GL_CONTEXT_H_
