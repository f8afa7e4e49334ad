// A preview view backed by a GL drawing layer. On this platform a view is a plain object: it
// holds its frame and its layer's drawable properties (opaque, no retained backing, 8-bit
// RGBA); the preview draws off screen.
#ifndef API_SERVICES_MORVO_LIVE_GL_DISPLAY_VIEW_H_
#define API_SERVICES_MORVO_LIVE_GL_DISPLAY_VIEW_H_

#include <string>

#include "morvo/morvo_geometry.h"

class MorvoLiveGLDisplayView {
 public:
  // The video width is not used.
  MorvoLiveGLDisplayView(const MorvoRect& frame, int video_width) : frame_(frame) {
    initOpenGLWithVideoWidth(video_width);
  }
  explicit MorvoLiveGLDisplayView(int video_width) { initOpenGLWithVideoWidth(video_width); }

  const MorvoRect& frame() const { return frame_; }
  bool opaque() const { return opaque_; }
  bool retainedBacking() const { return retained_backing_; }
  const std::string& colorFormat() const { return color_format_; }

 private:
  void initOpenGLWithVideoWidth(int /*video_width*/) {
    opaque_ = true;
    retained_backing_ = false;
    color_format_ = "RGBA8";
  }

  MorvoRect frame_;
  bool opaque_ = false;
  bool retained_backing_ = true;
  std::string color_format_;
};

#endif  // API_SERVICES_MORVO_LIVE_GL_DISPLAY_VIEW_H_
