// Watermarks, animated adornments and the push image of the video render context. Every
// overlay exists three times, one view per target: output, preview and snapshot; snapshot
// copies are placed mirrored (y becomes 1 - y and the picture is flipped vertically).
#include <sys/stat.h>
#include <unistd.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "common/pusher_records/render_requests.h"
#include "common/rtcore/rtc_base/thread_checker.h"
#include "logging/log_printf.h"
#include "render/canvas.h"
#include "render/draw_bitmap.h"
#include "render/frames_animation.h"
#include "render/render_operation.h"
#include "render/video_render_context.h"

namespace avcore {
namespace {

constexpr char kTag[] = "VideoRender";
constexpr char kFile[] = "video_render_overlays.cpp";
constexpr int kWatermarkLine = 620;
constexpr int kAdornmentLine = 700;
constexpr int kImageLine = 780;
constexpr int32_t kTextureMipmap = 1;
constexpr int32_t kTextureMipmapNearest = 33;
constexpr int64_t kHoldForever = 2147483647;
constexpr int32_t kEasingLinear = 1;
constexpr float kPi = 3.14159265358979f;

using PixelsPtr = std::unique_ptr<uint8_t, FreeDeleter>;

// Tests for existence only; reading the file is not tried.
bool Accessible(const std::string& path) {
  return !path.empty() && access(path.c_str(), F_OK) == 0;
}

struct Placement {
  float x, y, w, h;
};

// Floats of the image operations: position, size, rotation angle and axis.
std::vector<float> PlacementValues(const Placement& p) {
  // Depth 0 for the position, 1 for the size, then an angle of 0 about the axis (0, 0, 1), so the
  // picture stays upright.
  return {p.x, p.y, 0, p.w, p.h, 1, 0, 0, 0, 1};
}

std::unique_ptr<RenderOperation> ImageFileOp(int32_t view, const std::string& path,
                                             const Placement& p, bool flip_y) {
  auto op = MakeRenderOperation(kOpSetImageFile, 0, 0, view);
  op->values = PlacementValues(p);
  // The texture flag comes first here, while ImageBitmapOp puts width and height before it; the
  // two layouts are not interchangeable.
  op->ints = {kTextureMipmap, flip_y ? 1 : 0, 0};
  // Only the path travels with the operation; the file is not opened here.
  op->strings = {path};
  return op;
}

// A tightly packed copy of `height` rows of `width` pixels taken `row_length` pixels apart.
PixelBlock PackedCopy(const uint8_t* pixels, int32_t width, int32_t height, int32_t row_length) {
  // At 4 bytes a pixel, width 3, height 2 and a row length of 4 give rows of 12 bytes and a block
  // of 24. The source rows start at bytes 0 and 16, the copied ones at 0 and 12.
  PixelBlock block;
  const size_t row = static_cast<size_t>(width) * 4;
  block.size = row * static_cast<size_t>(height);
  // Has to be malloc, because a PixelBlock is released with free.
  block.data.reset(static_cast<uint8_t*>(std::malloc(block.size)));
  // On failure the block comes back with null data and size 0, so the two still agree.
  if (!block.data) {
    block.size = 0;
    return block;
  }
  for (int32_t y = 0; y < height; ++y)
    std::memcpy(block.data.get() + row * y, pixels + static_cast<size_t>(row_length) * 4 * y, row);
  return block;
}

std::unique_ptr<RenderOperation> ImageBitmapOp(int32_t view, const uint8_t* pixels, int32_t width,
                                               int32_t height, int32_t row_length,
                                               const Placement& p, int32_t flags, bool flip_y) {
  auto op = MakeRenderOperation(kOpSetImageBitmap, 0, 0, view);
  op->values = PlacementValues(p);
  op->ints = {width, height, flags, flip_y ? 1 : 0, 0};
  // Each operation gets a copy of its own, so it may outlive the caller's buffer and several views
  // can be fed from one picture.
  op->pixels = PackedCopy(pixels, width, height, row_length);
  return op;
}

// A pixel block the sizes describe: rows of at least the width.
bool ValidPixels(const uint8_t* pixels, int32_t width, int32_t height, int32_t row_length) {
  // PackedCopy relies on this: positive sizes, and a row length that keeps each copied row inside
  // its source row.
  return pixels && width > 0 && height > 0 && row_length >= width;
}

}  // namespace

// Places an image file on the output, preview and snapshot layers. State and path are tested
// first, so a refused request creates no view.
int32_t VideoRenderContext::AddWatermark(const RenderAddWatermarkReq& request) {
  RTC_DCHECK_RUN_ON(&queue_checker_);
  LogPrintf(rtc::kLogWarning, kTag, kFile, kWatermarkLine,
            "RenderAddWatermarkReq path %s w %f h %f x %f y %f", request.path.c_str(),
            request.width, request.height, request.x, request.y);
  if (!Inited()) {
    LogPrintf(rtc::kLogWarning, kTag, kFile, kWatermarkLine,
              "RenderAddWatermarkReq ignore by state != RENDER_STATE_INITED");
    return kErrRenderInvalid;
  }
  if (!Accessible(request.path)) {
    LogPrintf(rtc::kLogWarning, kTag, kFile, kWatermarkLine,
              "RenderAddWatermarkReq watermark path %s not exits", request.path.c_str());
    return kErrRenderInvalid;
  }
  for (int32_t layer :
       {kLayerOutputWatermarks, kLayerPreviewWatermarks, kLayerSnapshotWatermarks}) {
    const int32_t view = NextViewId();
    // Posted before the image operation, which names this view.
    Post(MakeRenderOperation(kOpAddImageView, view, layer, 0));
    const bool snapshot = layer == kLayerSnapshotWatermarks;
    // A y of 0.25 becomes 0.75 on the snapshot layer, and the same flag flips the picture.
    const Placement p{request.x, snapshot ? 1 - request.y : request.y, request.width,
                      request.height};
    Post(ImageFileOp(view, request.path, p, snapshot));
    if (layer == kLayerOutputWatermarks)
      LogPrintf(rtc::kLogWarning, kTag, kFile, kWatermarkLine, "00 x = %f, y = %f, w = %f, h = %f",
                p.x, p.y, p.w, p.h);
  }
  return 0;
}

// Like AddWatermark, but from pixels in memory, whose ownership passes to this call even when it
// refuses the request.
int32_t VideoRenderContext::AddWatermarkByBuffer(RenderAddWatermarkByBufferReq& request) {
  RTC_DCHECK_RUN_ON(&queue_checker_);
  // Ours from here on, freed on every path (a refused request used to keep its block forever).
  PixelsPtr pixels(request.pixels);
  // Cleared before the first return, so the caller cannot free the block a second time.
  request.pixels = nullptr;
  LogPrintf(rtc::kLogWarning, kTag, kFile, kWatermarkLine,
            "RenderAddWatermarkReq buffer width %d height %d  w %f h %f x %f y %f",
            request.pixelWidth, request.pixelHeight, request.width, request.height, request.x,
            request.y);
  if (!Inited()) {
    LogPrintf(rtc::kLogWarning, kTag, kFile, kWatermarkLine,
              "RenderAddWatermarkReq ignore by state != RENDER_STATE_INITED");
    return kErrRenderInvalid;
  }
  if (!ValidPixels(pixels.get(), request.pixelWidth, request.pixelHeight, request.rowLength)) {
    LogPrintf(rtc::kLogWarning, kTag, kFile, kWatermarkLine,
              "RenderAddWatermarkReq watermark null");
    return kErrRenderInvalid;
  }
  for (int32_t layer :
       {kLayerOutputWatermarks, kLayerPreviewWatermarks, kLayerSnapshotWatermarks}) {
    const int32_t view = NextViewId();
    Post(MakeRenderOperation(kOpAddImageView, view, layer, 0));
    // Rebuilt for each layer, so the preview's height and the snapshot's y do not carry over to
    // the others.
    Placement p{request.x, request.y, request.width, request.height};
    // The preview keeps the watermark's shape on a screen of another aspect.
    if (layer == kLayerPreviewWatermarks && screenWidth * screenHeight > 0 &&
        outputWidth * outputHeight > 0) {
      // Width is a fraction of the target, so the height is rescaled for the other aspect. With an
      // output of 720 x 1280 and a screen of 1080 x 2400, 0.1 becomes 0.1 * 1080 * 1280 / (720 *
      // 2400) = 0.08: 128 output pixels grow by 1.5 to 192, and 192 / 2400 = 0.08.
      p.h = p.h * screenWidth * outputHeight / (static_cast<float>(outputWidth) * screenHeight);
    }
    const bool snapshot = layer == kLayerSnapshotWatermarks;
    if (snapshot) p.y = 1 - p.y;
    // Copies the pixels for this view; the original block is freed when the method returns.
    Post(ImageBitmapOp(view, pixels.get(), request.pixelWidth, request.pixelHeight,
                       request.rowLength, p, kTextureMipmapNearest, snapshot));
  }
  return 0;
}

void VideoRenderContext::SetWaterMarkVisible(bool visible) {
  RTC_DCHECK_RUN_ON(&queue_checker_);
  LogPrintf(rtc::kLogWarning, kTag, kFile, kWatermarkLine, "RenderWaterMarkVisibleReq");
  if (!Inited()) {
    LogPrintf(rtc::kLogWarning, kTag, kFile, kWatermarkLine,
              "RenderWaterMarkVisibleReq ignore by state != RENDER_STATE_INITED");
    return;
  }
  // Changes the layers only. The watermark views stay, so they can be shown again without loading
  // anything.
  for (int32_t layer : {kLayerOutputWatermarks, kLayerPreviewWatermarks, kLayerSnapshotWatermarks})
    canvas->setLayerVisible(layer, visible);
}

// Loads an adornment package and starts it as three looping animations. A refused state or a path
// that is not a directory returns 0 with `*out_id` at -1; a package that fails to load returns -1.
// On success `*out_id` is the output view's id, the one RemoveDynamicAdons expects.
int32_t VideoRenderContext::AddDynamicAdons(RenderAddDynamicAdonsReq& request, int32_t* out_id) {
  RTC_DCHECK_RUN_ON(&queue_checker_);
  LogPrintf(rtc::kLogWarning, kTag, kFile, kAdornmentLine, "RenderAddDynamicAdonsReq path %s",
            request.path.c_str());
  *out_id = -1;
  struct stat info;
  if (!Inited() || stat(request.path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    LogPrintf(rtc::kLogWarning, kTag, kFile, kAdornmentLine,
              "RenderAddDynamicAdonsReq ignore by state != RENDER_STATE_INITED");
    return 0;
  }
  std::unique_ptr<AdornmentPackage> package = LoadAdornmentPackage(request.path);
  if (!package) return -1;
  // A braced list is evaluated left to right, so the ids are taken in the order output, preview,
  // snapshot, matching `layers`.
  const int32_t views[3] = {NextViewId(), NextViewId(), NextViewId()};
  const int32_t layers[3] = {kLayerOutputAdornments, kLayerPreviewAdornments,
                             kLayerSnapshotAdornments};
  // The views are posted ahead of the animations that name them.
  for (int i = 0; i < 3; ++i) Post(MakeRenderOperation(kOpAddImageView, views[i], layers[i], 0));
  // Keep the package's aspect on the output. Worked in double: the package's sizes may be any
  // float, whose products in single precision overflow into an infinite or undefined height;
  // a height beyond any float leaves the requested one.
  if (static_cast<double>(package->w) * package->h > 0 && outputWidth * outputHeight > 0) {
    // A 200 x 100 package at w = 0.5 on a 720 x 1280 output is 360 pixels wide and 180 high, so
    // the height is 180 / 1280 = 0.140625.
    const double height = static_cast<double>(outputWidth) * request.w * package->h /
                          (static_cast<double>(outputHeight) * package->w);
    // Also false for a NaN. The new height is written into the caller's request, and the copies
    // below all read it.
    if (std::fabs(height) <= FLT_MAX) request.h = static_cast<float>(height);
  }
  const int64_t duration = package->duration;
  const int64_t last_frame = package->frameTimes.empty() ? 0 : package->frameTimes.back();
  // Reserves three ids in a row: with the counter at 6 they are 7, 8 and 9, and the counter moves
  // to 9 after the loop.
  const int32_t first_animation = animationIdCounter + 1;
  for (int i = 0; i < 3; ++i) {
    // One block for each copy, since y, rotation and flip differ between them.
    auto params = std::make_shared<FramesAnimationParams>();
    params->start = request.startTime;
    params->duration = duration;
    params->natural_duration = duration;
    // What is left of the duration after the last frame time: 120 with a last time of 80 gives 40.
    // Without frame times it is the whole duration.
    params->interval = duration - last_frame;
    params->hold = kHoldForever;
    params->repeat_mode = kRepeatLoop;
    params->easing_type = kEasingLinear;
    params->cache_mode = -1;
    params->image_paths = package->imagePaths;
    params->frame_images = package->framePics;
    params->frame_times = package->frameTimes;
    params->time_ranges = package->timeRanges;
    // Index 2 is the snapshot entry of `layers`.
    const bool snapshot = i == 2;
    params->x = request.x;
    params->y = snapshot ? 1 - request.y : request.y;
    params->width = request.w;
    params->height = request.h;
    params->depth = 1.0f;
    // A half turn together with one mirroring equals a mirroring across the other axis, which is
    // why the snapshot copy adds pi here and inverts `flip` on the next line.
    params->rotation_angle = static_cast<float>(request.rotation) + (snapshot ? kPi : 0.0f);
    params->flip = snapshot ? !request.flip : request.flip != 0;
    auto op = MakeRenderOperation(kOpAddFramesAnimation, first_animation + i, layers[i], views[i]);
    op->start_time = request.startTime;
    op->duration = duration;
    op->frames_animation = std::move(params);
    Post(std::move(op));
  }
  animationIdCounter += 3;
  // Moved only now, because the loop reads from the package until its last round.
  adornmentPackages[views[0]] = std::move(package);
  // Animations are filed under the view they run on, while the two view maps lead from the output
  // view to its copies. With views 5, 6, 7 and animations 1, 2, 3, the preview is found as 5 to 6,
  // then 6 to 2.
  adornmentOutputAnimations.emplace(views[0], first_animation);
  adornmentPreviewAnimations.emplace(views[1], first_animation + 1);
  adornmentPreviewViews.emplace(views[0], views[1]);
  adornmentSnapshotAnimations.emplace(views[2], first_animation + 2);
  adornmentSnapshotViews.emplace(views[0], views[2]);
  *out_id = views[0];
  return 0;
}

// Takes the id that AddDynamicAdons gave out, finds the other two copies through it, and posts the
// stops ahead of the view removals.
void VideoRenderContext::RemoveDynamicAdons(int32_t id) {
  RTC_DCHECK_RUN_ON(&queue_checker_);
  if (!canvas) return;
  // -1 means that no such copy was found, and its removal is skipped below.
  int32_t preview = -1, snapshot = -1;
  // The stops name the adornment's view: the canvas stops animations of live views only.
  auto stop = [this](const std::map<int32_t, int32_t>& animations, int32_t view, int32_t layer) {
    auto it = animations.find(view);
    if (it != animations.end())
      Post(MakeRenderOperation(kOpRemoveAnimation, it->second, layer, view));
  };
  // The output animation is filed under the id itself; the other two need their own view id first.
  stop(adornmentOutputAnimations, id, kLayerOutputAdornments);
  if (auto it = adornmentPreviewViews.find(id); it != adornmentPreviewViews.end()) {
    preview = it->second;
    stop(adornmentPreviewAnimations, preview, kLayerPreviewAdornments);
  }
  if (auto it = adornmentSnapshotViews.find(id); it != adornmentSnapshotViews.end()) {
    snapshot = it->second;
    stop(adornmentSnapshotAnimations, snapshot, kLayerSnapshotAdornments);
  }
  Post(MakeRenderOperation(kOpRemoveView, id, kLayerOutputAdornments, 0));
  if (preview >= 0) Post(MakeRenderOperation(kOpRemoveView, preview, kLayerPreviewAdornments, 0));
  if (snapshot >= 0)
    Post(MakeRenderOperation(kOpRemoveView, snapshot, kLayerSnapshotAdornments, 0));
}

// Replaces the pictures for pause and poor network. Whatever was set before is removed first, so a
// request with neither picture simply clears them. The new ones stay hidden until
// DisplayPushImage.
void VideoRenderContext::SetImage(RenderSetImageReq& request) {
  RTC_DCHECK_RUN_ON(&queue_checker_);
  RenderImage& a = request.pauseImage;
  RenderImage& b = request.poorNetworkImage;
  // Both blocks are ours from here on and freed on every path.
  auto row_length = [](const RenderImage& image) {
    // Counted in pixels; a stride of 0 means rows without padding, so a width of 640 gives 640.
    return image.stride > 0 ? image.stride : image.width;
  };
  PixelsPtr pixels_a(a.pixels), pixels_b(b.pixels);
  a.pixels = b.pixels = nullptr;
  LogPrintf(rtc::kLogDebug, kTag, kFile, kImageLine,
            "RenderSetImageReq buffer width %d height %d  w %f h %f x %f y %f", a.width, a.height,
            a.w, a.h, a.x, a.y);
  if (!Inited()) {
    LogPrintf(rtc::kLogDebug, kTag, kFile, kImageLine,
              "RenderSetImageReq ignore by state != RENDER_STATE_INITED");
    return;
  }
  // `pushBitmap` and `pushFrame` belong to the first picture and go with its view.
  if (pushImageViewA > 0) {
    Post(MakeRenderOperation(kOpRemoveView, pushImageViewA, kLayerPushImage, 0));
    pushBitmap.reset();
    pushFrame.reset();
    // The tests for an existing view are `> 0`, so -1 marks the picture as absent.
    pushImageViewA = -1;
  }
  if (pushImageViewB > 0) {
    Post(MakeRenderOperation(kOpRemoveView, pushImageViewB, kLayerPushImage, 0));
    pushImageViewB = -1;
  }
  canvas->setLayerVisible(kLayerPushImage, false);
  const bool pixels_a_ok = ValidPixels(pixels_a.get(), a.width, a.height, row_length(a));
  const bool pixels_b_ok = ValidPixels(pixels_b.get(), b.width, b.height, row_length(b));
  // Either pixels or an existing file will do; if both are given, `show` takes the pixels.
  const bool given_a = pixels_a_ok || Accessible(a.path);
  const bool given_b = pixels_b_ok || Accessible(b.path);
  if (!given_a && !given_b) {
    LogPrintf(rtc::kLogDebug, kTag, kFile, kImageLine, "RenderSetImageReq null");
    return;
  }
  // Both pictures are placed by the pause image's rectangle.
  const Placement p{a.x, a.y, a.w, a.h};
  auto show = [&](const RenderImage& image, const PixelsPtr& pixels, bool pixels_ok,
                  int32_t* view) {
    *view = NextViewId();
    // Added at once so that the layer exists for a DisplayPushImage before the next frame.
    Apply(MakeRenderOperation(kOpAddImageView, *view, kLayerPushImage, 0));
    if (pixels_ok) {
      // Copies the pixels, so `pixels_a` still holds its block when it is handed on below.
      Post(ImageBitmapOp(*view, pixels.get(), image.width, image.height, row_length(image), p,
                         kTextureMipmap, false));
    } else {
      Post(ImageFileOp(*view, image.path, p, false));
    }
  };
  if (given_a) show(a, pixels_a, pixels_a_ok, &pushImageViewA);
  if (given_b) show(b, pixels_b, pixels_b_ok, &pushImageViewB);
  // Has to come after `show`, because release() empties `pixels_a`. The block now belongs to the
  // bitmap; the second picture's block is freed on return.
  if (pixels_a_ok)
    pushBitmap = std::make_shared<DrawBitmap>(pixels_a.release(), a.width, row_length(a), a.height);
}

// Switches between the video and one of the push images. Asking for both counts as asking for the
// first.
void VideoRenderContext::DisplayPushImage(bool show_a, bool show_b) {
  RTC_DCHECK_RUN_ON(&queue_checker_);
  if (!Inited()) {
    LogPrintf(rtc::kLogDebug, kTag, kFile, kImageLine,
              "RenderDisplayPushImageReq ignore by state != RENDER_STATE_INITED");
    return;
  }
  const bool show_b_only = show_b && !show_a;
  // A picture that was not set has no view, so asking for it leaves the video on.
  const bool show = (show_a && pushImageViewA > 0) || (show_b_only && pushImageViewB > 0);
  canvas->setLayerVisible(kLayerPushImage, show);
  // Watermarks and adornments give way to the push image and come back when it is taken off.
  for (int32_t layer : {kLayerOutputWatermarks, kLayerPreviewWatermarks, kLayerSnapshotWatermarks,
                        kLayerOutputAdornments, kLayerPreviewAdornments, kLayerSnapshotAdornments})
    canvas->setLayerVisible(layer, !show);
  displayState = show ? kDisplayPushImage : kDisplayVideo;
  // With the whole layer hidden, the state of the single views does not matter.
  if (!show) return;
  auto shown = [this](int32_t view, bool value) {
    auto op = MakeRenderOperation(kOpSetShown, 0, 0, view);
    op->ints = {value ? 1 : 0};
    Post(std::move(op));
  };
  // Exactly one of the two flags is true at this point, so the pictures, which share a layer, are
  // not shown together.
  shown(pushImageViewA, show_a);
  shown(pushImageViewB, show_b_only);
}

}  // namespace avcore
