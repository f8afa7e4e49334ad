// The geometry and colour logic of the screen renderer of raw frames: the viewport for the
// display mode, the quad's texture coordinates for rotation and mirror, and the
// colour-conversion matrix of the frame's colour space. The drawing itself needs Metal,
// which this platform does not have (isMetalAvailable is false): this class keeps the state
// a drawing backend reads. One owner thread.
#ifndef RENDER_MTL_RENDERER_H_
#define RENDER_MTL_RENDERER_H_

#include <cstdint>

#include "common/rtcore/rtc_base/color_space.h"

namespace avcore {

class MTLRenderer {
 public:
  static constexpr int32_t kDisplayAuto = 0;
  static constexpr int32_t kDisplayStretch = 1;
  static constexpr int32_t kDisplayFit = 2;
  static constexpr int32_t kDisplayFill = 3;

  struct Viewport {
    double originX = 0, originY = 0, width = 0, height = 0, znear = 0, zfar = 0;
  };
  // rgb = matrix x (yuv + offset): three columns and the offset, each four floats (the
  // fourth 0), as the fragment functions read them.
  struct ColorConversion {
    float columns[3][4];
    float offset[4];
  };

  // Has the system a Metal device? Never here.
  static bool isMetalAvailable() { return false; }

  void create();
  void setBackgroundColor(float red, float green, float blue);
  void setDisplayMode(int32_t mode);
  void mute(bool muted) { mute_enabled_ = muted; }
  void setMirror(bool mirror);
  void setRotation(int32_t degrees);
  void changeDisplaySize(int32_t width, int32_t height);
  // The steps of setting up and drawing a frame that need no device.
  void setupColorSpace(const avbase::ColorSpace& color_space);
  void setupDisplayMode(int32_t buffer_width, int32_t buffer_height);
  void setRotation(int32_t degrees, bool mirror);
  // What a draw of a frame of this size and rotation uses: recomputes the texture
  // coordinates when dirty, then the viewport (buffer size swapped for 90 and 270).
  void PrepareDraw(int32_t buffer_width, int32_t buffer_height, int32_t buffer_rotation);

  const float (&textureCoordinates() const)[8] { return texture_coordinates_; }
  const Viewport& viewport() const { return viewport_; }
  const ColorConversion& colorConversion() const { return color_conversion_; }
  const double (&clearColor() const)[4] { return clear_color_; }
  bool muted() const { return mute_enabled_; }
  int32_t present() const { return present_; }

 private:
  float texture_coordinates_[8] = {0, 0, 1, 0, 0, 1, 1, 1};
  int32_t buffer_width_of_last_ = 0;
  int32_t buffer_height_of_last_ = 0;
  bool dirty_of_display_mode_ = true;
  bool dirty_of_transform_ = true;
  bool mirror_enabled_ = false;
  bool mute_enabled_ = false;
  int32_t rotation_ = 0;
  int32_t display_mode_ = kDisplayAuto;
  int32_t display_width_ = 0;
  int32_t display_height_ = 0;
  int32_t present_ = -1;
  bool has_color_conversion_ = false;
  avbase::ColorSpace color_space_;
  ColorConversion color_conversion_{};
  double clear_color_[4] = {0, 0, 0, 0};
  Viewport viewport_;
};

}  // namespace avcore

#endif  // RENDER_MTL_RENDERER_H_
