/*
 * Ties GL framebuffers to platform layers through one EGL context. CreateContext comes first,
 * because the GL calls in the display methods need a current context. A display made by
 * CreateDisplay is bound with BindDisplay, drawn to and presented, and finally handed back to
 * DestroyDisplay while the context still exists. The methods skip the context's own calls when
 * there is none.
 */
#include "render/morvo_eagl_context.h"

#include "platform/gl/egl_context.h"
#include "platform/gl/headless_layer.h"

namespace avcore {

MorvoEAGLContext::~MorvoEAGLContext() = default;

int32_t MorvoEAGLContext::CreateContext(platform::EglContext* share) {
  context_ = platform::EglContext::Create(share);
  // Made current at once, so that GL calls can follow directly; on failure the current context is
  // left as it was.
  if (context_) platform::EglContext::SetCurrentContext(context_.get());
  return 0;
}

void MorvoEAGLContext::DestroyContext() {
  // Nothing stays current when the reference is dropped on the next line.
  platform::EglContext::SetCurrentContext(nullptr);
  context_.reset();
}

GLDisplay* MorvoEAGLContext::CreateDisplay(void* layer) {
  // Released by DestroyDisplay; the caller holds it as a plain pointer as the interface has it.
  auto display = std::make_unique<GLDisplay>();
  display->layer = layer;
  glGenFramebuffers(1, &display->framebuffer);
  glGenRenderbuffers(1, &display->renderbuffer);
  glBindFramebuffer(GL_FRAMEBUFFER, display->framebuffer);
  glBindRenderbuffer(GL_RENDERBUFFER, display->renderbuffer);
  if (context_) {
    // Storage goes to the bound renderbuffer, so the binds above must come first.
    context_->RenderbufferStorageFromLayer(static_cast<platform::HeadlessLayer*>(layer));
  }
  glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER,
                            display->renderbuffer);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  // Ownership passes to the caller here.
  return display.release();
}

void MorvoEAGLContext::BindDisplay(GLDisplay* display) {
  // Without a display or layer, both bindings go to 0, so later drawing cannot land in the display
  // bound before.
  if (!display || !display->layer) {
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glBindRenderbuffer(GL_RENDERBUFFER, 0);
    return;
  }
  glBindFramebuffer(GL_FRAMEBUFFER, display->framebuffer);
  glBindRenderbuffer(GL_RENDERBUFFER, display->renderbuffer);
  // Storage follows the layer's current size on every bind.
  if (context_) {
    context_->RenderbufferStorageFromLayer(static_cast<platform::HeadlessLayer*>(display->layer));
  }
  glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER,
                            display->renderbuffer);
}

int32_t MorvoEAGLContext::PresentDisplay(GLDisplay* /*display*/) {
  if (context_) context_->PresentRenderbuffer();
  return 0;
}

bool MorvoEAGLContext::DisplayShown(const GLDisplay* display) const {
  return display && display->layer &&
         static_cast<const platform::HeadlessLayer*>(display->layer)->watched();
}

void MorvoEAGLContext::DestroyDisplay(GLDisplay** display) {
  if (!display || !*display) return;
  std::unique_ptr<GLDisplay> owned(*display);
  // Before the delete: GL may hand a deleted name out again, and the context must not take a new
  // renderbuffer for this one.
  if (context_) context_->ForgetRenderbuffer(owned->renderbuffer);
  glDeleteRenderbuffers(1, &owned->renderbuffer);
  glDeleteFramebuffers(1, &owned->framebuffer);
  *display = nullptr;
}

}  // namespace avcore
