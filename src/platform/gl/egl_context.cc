/*
 * Opens one surfaceless EGL display for the process and makes GLES 3 contexts on it, whose
 * renderbuffers are shown by copying their pixels into a HeadlessLayer. Creating, binding and
 * destroying a context all go through Display(), which does the setup on first use and remembers
 * its outcome. A thread-local pointer mirrors what SetCurrentContext last bound, and the two
 * storage and present methods refuse to run unless their own context is that one.
 * RenderbufferStorageFromLayer has to come before PresentRenderbuffer, because it records which
 * layer a renderbuffer belongs to.
 */
#include "platform/gl/egl_context.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES3/gl3.h>

#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "platform/gl/headless_layer.h"
#include "platform/gl/read_pixels.h"
#include "platform/system/platform_log.h"

namespace platform {
namespace {

constexpr char kTag[] = "EglContext";

struct DisplayState {
  EGLDisplay display = EGL_NO_DISPLAY;
  std::string error;
};

// The outcome is final either way: call_once does not run the setup again after a failure, so
// later callers get the same error text.
const DisplayState& Display() {
  static DisplayState state;
  static std::once_flag once;
  std::call_once(once, [] {
    // Asking with EGL_NO_DISPLAY yields the client extensions, which must be checked before any
    // display exists. The answer can be null, which HasExtension treats as an empty list.
    const char* client = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
    if (!HasExtension(client, "EGL_MESA_platform_surfaceless")) {
      state.error = "EGL_MESA_platform_surfaceless is not offered";
      return;
    }
    auto get_display = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(
        eglGetProcAddress("eglGetPlatformDisplayEXT"));
    if (!get_display) {
      state.error = "eglGetPlatformDisplayEXT is missing";
      return;
    }
    EGLDisplay display = get_display(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    EGLint major = 0, minor = 0;
    if (display == EGL_NO_DISPLAY || !eglInitialize(display, &major, &minor)) {
      state.error =
          "surfaceless display cannot be initialised, EGL error " + std::to_string(eglGetError());
      return;
    }
    // Contexts are later created without a config and made current without surfaces, and each of
    // these needs its own extension.
    const char* ext = eglQueryString(display, EGL_EXTENSIONS);
    if (!HasExtension(ext, "EGL_KHR_surfaceless_context") ||
        !HasExtension(ext, "EGL_KHR_no_config_context")) {
      state.error = "surfaceless or configless contexts are not supported";
      eglTerminate(display);
      return;
    }
    if (!eglBindAPI(EGL_OPENGL_ES_API)) {
      state.error = "OpenGL ES API cannot be bound";
      eglTerminate(display);
      return;
    }
    // Set only after every check has passed, so a display other than EGL_NO_DISPLAY means the
    // setup is complete.
    state.display = display;
    PLATFORM_LOG(LogLevel::kInfo, kTag, "EGL %d.%d surfaceless display ready", major, minor);
  });
  return state;
}

thread_local EglContext* g_current = nullptr;

}  // namespace

bool HasExtension(const char* list, const char* name) {
  if (!list) return false;
  const size_t n = strlen(name);
  // A hit inside a longer word is skipped and the search resumes one character on. Looking for
  // "EGL_foo" in "EGL_foo_bar EGL_foo", the first hit is followed by '_' and rejected, the second
  // ends the string and counts.
  for (const char* p = strstr(list, name); p; p = strstr(p + 1, name)) {
    if ((p == list || p[-1] == ' ') && (p[n] == ' ' || p[n] == '\0')) return true;
  }
  return false;
}

// Maps renderbuffer names to layers for one context. The layers are not owned, so each must
// outlive its entry.
struct EglContext::LayerBinding {
  std::map<GLuint, HeadlessLayer*> by_renderbuffer;
};

EglContext::EglContext(void* context) : context_(context) {}

bool EglAvailable(std::string* why) {
  const DisplayState& state = Display();
  if (state.display == EGL_NO_DISPLAY && why) *why = state.error;
  return state.display != EGL_NO_DISPLAY;
}

std::shared_ptr<EglContext> EglContext::Create(const EglContext* share) {
  const DisplayState& state = Display();
  if (state.display == EGL_NO_DISPLAY) return nullptr;
  // The API binding is per thread: a context may be created on any thread.
  eglBindAPI(EGL_OPENGL_ES_API);
  const EGLint attributes[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_NONE};
  EGLContext context = eglCreateContext(
      state.display, EGL_NO_CONFIG_KHR,
      share ? static_cast<EGLContext>(share->context_) : EGL_NO_CONTEXT, attributes);
  if (context == EGL_NO_CONTEXT) {
    PLATFORM_LOG(LogLevel::kError, kTag, "eglCreateContext failed %x", eglGetError());
    return nullptr;
  }
  // The constructor is private, so std::make_shared could not call it.
  std::shared_ptr<EglContext> result(new EglContext(context));
  result->layers_ = std::make_unique<LayerBinding>();
  return result;
}

// Unbinds first when current on this thread, since EGL puts off destroying a context that is still
// current and g_current would keep pointing at it.
EglContext::~EglContext() {
  const DisplayState& state = Display();
  if (g_current == this) SetCurrentContext(nullptr);
  eglDestroyContext(state.display, static_cast<EGLContext>(context_));
}

bool EglContext::SetCurrentContext(const EglContext* context) {
  const DisplayState& state = Display();
  if (state.display == EGL_NO_DISPLAY) return false;
  EGLContext native = context ? static_cast<EGLContext>(context->context_) : EGL_NO_CONTEXT;
  if (!eglMakeCurrent(state.display, EGL_NO_SURFACE, EGL_NO_SURFACE, native)) {
    PLATFORM_LOG(LogLevel::kError, kTag, "eglMakeCurrent failed %x", eglGetError());
    return false;
  }
  // Changed only once EGL has accepted the switch, so after a failure it still names the earlier
  // context.
  g_current = const_cast<EglContext*>(context);
  return true;
}

EglContext* EglContext::CurrentContext() { return g_current; }

// Needs this context current and a renderbuffer bound. A later SetSize on the layer has no effect
// on this storage until the method is called again.
bool EglContext::RenderbufferStorageFromLayer(HeadlessLayer* layer) {
  if (!layer || g_current != this) return false;
  GLint renderbuffer = 0;
  glGetIntegerv(GL_RENDERBUFFER_BINDING, &renderbuffer);
  if (renderbuffer == 0) return false;
  const int32_t width = layer->width();
  const int32_t height = layer->height();
  if (width <= 0 || height <= 0) return false;
  glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, width, height);
  layers_->by_renderbuffer[static_cast<GLuint>(renderbuffer)] = layer;
  return glGetError() == GL_NO_ERROR;
}

bool EglContext::PresentRenderbuffer() {
  if (g_current != this) return false;
  GLint renderbuffer = 0;
  glGetIntegerv(GL_RENDERBUFFER_BINDING, &renderbuffer);
  auto it = layers_->by_renderbuffer.find(static_cast<GLuint>(renderbuffer));
  if (renderbuffer == 0 || it == layers_->by_renderbuffer.end()) return false;
  // A layer nobody watches gets nothing: reading the pixels back would be wasted.
  if (!it->second->watched()) return true;
  // The size comes from the renderbuffer, not the layer, because the layer may have been resized
  // since the storage was allocated.
  GLint width = 0, height = 0;
  glGetRenderbufferParameteriv(GL_RENDERBUFFER, GL_RENDERBUFFER_WIDTH, &width);
  glGetRenderbufferParameteriv(GL_RENDERBUFFER, GL_RENDERBUFFER_HEIGHT, &height);
  if (width <= 0 || height <= 0) return false;

  std::vector<uint8_t> pixels;
  if (!ReadPixelsRgba(GL_RENDERBUFFER, static_cast<GLuint>(renderbuffer), width, height, &pixels)) {
    return false;
  }
  it->second->Present(pixels.data(), width, height, /*rows_bottom_up=*/true);
  return glGetError() == GL_NO_ERROR;
}

// GL may hand out a deleted name again; without this a new renderbuffer could present into the old
// layer. An unknown name is ignored.
void EglContext::ForgetRenderbuffer(unsigned int renderbuffer) {
  layers_->by_renderbuffer.erase(renderbuffer);
}

}  // namespace platform
