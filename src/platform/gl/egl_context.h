// OpenGL ES 3 contexts on Mesa's surfaceless EGL platform: the stand-in for the mobile GL
// context. No window system and no pbuffers; contexts are made current without a surface
// and draw only into framebuffer objects. A context is current on one thread at a time.
#ifndef PLATFORM_GL_EGL_CONTEXT_H_
#define PLATFORM_GL_EGL_CONTEXT_H_

#include <memory>
#include <string>

namespace platform {

class HeadlessLayer;

// True when the process-wide surfaceless display could be initialised. `why` receives the
// reason otherwise. The display is opened once and kept for the life of the process.
bool EglAvailable(std::string* why = nullptr);

// True when the space-separated extension list (EGL's or GL's) names `name` as a whole word.
bool HasExtension(const char* list, const char* name);

class EglContext {
 public:
  // Creates a GLES 3 context, in `share`'s share group when given (textures, buffers and
  // programs are then visible to both). Null when no display or context can be made.
  static std::shared_ptr<EglContext> Create(const EglContext* share);

  ~EglContext();
  EglContext(const EglContext&) = delete;
  EglContext& operator=(const EglContext&) = delete;

  // Makes `context` (or none, for null) current on the calling thread.
  static bool SetCurrentContext(const EglContext* context);
  // The context current on the calling thread, when it is one of ours.
  static EglContext* CurrentContext();

  // Gives the bound GL_RENDERBUFFER storage of the layer's size (RGBA8) and remembers that
  // it shows on that layer.
  bool RenderbufferStorageFromLayer(HeadlessLayer* layer);
  // Copies the bound GL_RENDERBUFFER into the layer it was given storage for, when a host
  // watches that layer (true without reading anything back otherwise).
  bool PresentRenderbuffer();
  // Forgets the layer of a renderbuffer that is being deleted.
  void ForgetRenderbuffer(unsigned int renderbuffer);

  void* native() const { return context_; }

 private:
  explicit EglContext(void* context);

  void* context_;  // EGLContext
  struct LayerBinding;
  std::unique_ptr<LayerBinding> layers_;
};

}  // namespace platform

#endif  // PLATFORM_GL_EGL_CONTEXT_H_
