// The command record by which the render plugins change the canvas's view tree. Always
// heap-allocated and owned through a unique pointer; a handler that takes an operation
// resets the caller's pointer, one that does not leaves it with the caller.
#ifndef RENDER_RENDER_OPERATION_H_
#define RENDER_RENDER_OPERATION_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "render/draw_bitmap.h"

namespace vyx {
class VideoFrame;
}

namespace avcore {

struct AnimationParams;
struct FramesAnimationParams;

// Route bits of an operation code.
constexpr int32_t kOpRouteView = 0x10000;
constexpr int32_t kOpRouteViewAlt = 0x10000000;  // a view operation when a target is named
constexpr int32_t kOpRouteCanvas = 0x100000;
constexpr int32_t kOpRouteAnimation = 0x1000000;

// View operations handled by every view.
constexpr int32_t kOpSetPosition = 0x1005B;
constexpr int32_t kOpSetRotation = 0x1005D;
constexpr int32_t kOpSetSize = 0x10061;
constexpr int32_t kOpToggleMirrorX = 0x10063;
constexpr int32_t kOpToggleMirrorY = 0x10064;
constexpr int32_t kOpFreezeLayout = 0x1006A;

// Operations of the video, adapt, effect, camera, player, image and particle views.
constexpr int32_t kOpSetFilterCallback = 0x10034;
constexpr int32_t kOpSetEffect = 0x10038;
constexpr int32_t kOpSetEffectAlt = 0x10000086;
constexpr int32_t kOpSetTexture = 0x1003A;
constexpr int32_t kOpSetTextureMode = 0x1003C;
constexpr int32_t kOpSetYuvTextures = 0x1003E;
constexpr int32_t kOpSetImagePath = 0x10040;
constexpr int32_t kOpSetImageFile = 0x10044;
// `frame`; with four `ints` (x, y, width, height in the frame's pixels, rows from its first),
// the part of the frame that the draws until the next frame read: only that part of a pixel
// buffer needs to reach the textures.
constexpr int32_t kOpSetFrame = 0x10045;
constexpr int32_t kOpSetTextureMatrix = 0x1004D;
constexpr int32_t kOpSetAspect = 0x1004F;
constexpr int32_t kOpSetAlpha = 0x10051;
constexpr int32_t kOpSetImageBitmap = 0x10053;
constexpr int32_t kOpSetBlendSource = 0x1005F;
constexpr int32_t kOpSetShown = 0x10068;

// Canvas operations: views are added to and removed from layers by id.
constexpr int32_t kOpAddCameraView = 0x10006C;
constexpr int32_t kOpAddBasicView = 0x10006D;
constexpr int32_t kOpAddNothing = 0x10006E;  // accepted, nothing done
constexpr int32_t kOpAddPlayerView = 0x10006F;
constexpr int32_t kOpAddVideoView = 0x100070;
constexpr int32_t kOpAddParticleView = 0x100071;
constexpr int32_t kOpAddImageView = 0x100072;
constexpr int32_t kOpAddAdaptView = 0x100073;
constexpr int32_t kOpRemoveView = 0x100074;
constexpr int32_t kOpRemoveAnimation = 0x100075;

// Animation operations; the head's start time and duration and `animation` (or
// `frames_animation`) carry the request.
constexpr int32_t kOpAddDelAnimationFirst = 0x1000077;  // 0x1000077..79, 0x100007B..7D
constexpr int32_t kOpAddFramesAnimation = 0x100007A;
constexpr int32_t kOpAddDisplayAnimation = 0x100007E;
constexpr int32_t kOpStopAnimation = 0x100007F;  // the target view field names the animation

// Handler results.
constexpr int32_t kOpResultHandled = 0;
constexpr int32_t kOpResultNotMine = 2;
constexpr int32_t kOpResultUnknown = 3;
constexpr int32_t kOpResultNothingToDraw = 8;

// (texture name, width, height, 64-bit value) -> the texture name to show.
using FilterCallback = std::function<uint32_t(uint32_t, int32_t, int32_t, int64_t)>;

// A pixel block handed over with an operation: malloc'ed, freed with free by whoever holds it.
struct PixelBlock {
  std::unique_ptr<uint8_t, FreeDeleter> data;
  size_t size = 0;  // bytes
};

// Program of an effect view: sources (empty = the view's default) and up to four PNG files
// loaded as extra textures.
struct EffectParams {
  static constexpr int32_t kMaxExtraTextures = 4;
  int32_t extra_texture_count = 0;
  std::string vertex_source;
  std::string fragment_source;
  std::string png_paths[kMaxExtraTextures];
};

struct RenderOperation {
  int64_t start_time = 0;  // µs, animation codes only
  int64_t duration = 0;    // µs, animation codes only
  int32_t code = 0;
  int32_t id = 0;
  int32_t layer = 0;
  int32_t target_view = 0;
  // Payload of the view codes; each kind of field in the order of the code's payload.
  std::vector<float> values;
  std::vector<int32_t> ints;  // int32 and uint32 fields (texture names) and flag bytes
  std::vector<std::string> strings;
  std::shared_ptr<vyx::VideoFrame> frame;
  PixelBlock pixels;
  FilterCallback callback;
  // Whether `callback` would process a texture now; unset: always.
  std::function<bool()> callback_active;
  std::unique_ptr<EffectParams> effect;
  // Payloads of the animation codes (shared so that this header needs only their names).
  std::shared_ptr<AnimationParams> animation;
  std::shared_ptr<FramesAnimationParams> frames_animation;

  // True when the payload has at least these many fields of each kind.
  bool HasPayload(size_t float_count, size_t int_count, size_t string_count) const {
    return values.size() >= float_count && ints.size() >= int_count &&
           strings.size() >= string_count;
  }
};

inline std::unique_ptr<RenderOperation> MakeRenderOperation(int32_t code, int32_t id, int32_t layer,
                                                            int32_t target_view) {
  auto op = std::make_unique<RenderOperation>();
  op->code = code;
  op->id = id;
  op->layer = layer;
  op->target_view = target_view;
  return op;
}

}  // namespace avcore

#endif  // RENDER_RENDER_OPERATION_H_
