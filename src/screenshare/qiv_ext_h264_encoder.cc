/*
 * Turns captured screen frames into H.264 packets for a delegate. encodeSampleBuffer has PlanFrame
 * work out the sizes as plain arithmetic, has RenderFrame do the pixel work where the plan or the
 * pixel format asks for it, opens a session when none fits the frame, and submits the frame with a
 * heap record. The session later calls OutputCallback, which takes that record back, builds the
 * packet and hands it on. The two sides meet in atomic flags: a lost output sets
 * isKeyframeRequired, consumed by the next submission, and output_gap_, which holds packets back
 * until an IDR arrives.
 */
#include "screenshare/qiv_ext_h264_encoder.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "common/rtcore/rtc_base/logging.h"
#include "libyuv/convert.h"
#include "libyuv/convert_from.h"
#include "libyuv/rotate.h"
#include "libyuv/scale.h"
#include "platform/video_compression/compression_session.h"
#include "platform/video_compression/sample_buffer.h"
#include "screenshare/qiv_app_config.h"
#include "screenshare/qiv_framerate_controller.h"
#include "screenshare/qiv_log_limit.h"

namespace {

// What travels with each submitted frame to the output callback, which frees it.
struct FrameRecord {
  // The size of the frame as encoded, after scaling and turning, not the size of the screen.
  int32_t width;
  int32_t height;
  // encodeSampleBuffer stores 0 here, since any turning is done on the pixels before encoding.
  int32_t rotation;
  // Read from the monotonic clock just before submission, not taken from the sample. It becomes
  // the packet's pts and the start of its encode cost.
  int64_t capture_ms;
};

// One counter for all kinds of output failure and all encoders of the process, so the log limit
// applies to their sum: occurrences 0 to 4 are written, then 100, 200 and so on.
std::atomic<int64_t> g_output_lines{0};

// An I420 image in one allocation.
struct I420 {
  int width = 0, height = 0;
  // Rows are packed without padding, so the stride of y is width and that of u and v is cw(). The
  // vectors start out zeroed.
  std::vector<uint8_t> y, u, v;
  I420(int w, int h)
      : width(w),
        height(h),
        y(static_cast<size_t>(w) * h),
        u(static_cast<size_t>((w + 1) / 2) * ((h + 1) / 2)),
        v(u.size()) {}
  // Rounded up so that an odd last column still has chroma: a width of 5 gives 3.
  int cw() const { return (width + 1) / 2; }
};

// Converts the source at its own size, so out must have been made with exactly the source's width
// and height. False means that the lock failed, the format has no case below or libyuv refused the
// input.
bool ToI420(platform::PixelBuffer* source, I420* out) {
  if (source->Lock(platform::kPixelBufferLockReadOnly) != platform::kPixelBufferOk) return false;
  int result = -1;
  const int w = source->Width(), h = source->Height();
  switch (source->Format()) {
    case platform::PixelFormat::kBGRA:
      // libyuv names ARGB after the little-endian word, which in memory is the byte order B, G, R,
      // A.
      result = libyuv::ARGBToI420(source->BaseAddress(0), static_cast<int>(source->BytesPerRow(0)),
                                  out->y.data(), w, out->u.data(), out->cw(), out->v.data(),
                                  out->cw(), w, h);
      break;
    case platform::PixelFormat::kNV12FullRange:
    case platform::PixelFormat::kNV12VideoRange:
      result = libyuv::NV12ToI420(source->BaseAddress(0), static_cast<int>(source->BytesPerRow(0)),
                                  source->BaseAddress(1), static_cast<int>(source->BytesPerRow(1)),
                                  out->y.data(), w, out->u.data(), out->cw(), out->v.data(),
                                  out->cw(), w, h);
      break;
    case platform::PixelFormat::kI420:
      result = libyuv::I420Copy(source->BaseAddress(0), static_cast<int>(source->BytesPerRow(0)),
                                source->BaseAddress(1), static_cast<int>(source->BytesPerRow(1)),
                                source->BaseAddress(2), static_cast<int>(source->BytesPerRow(2)),
                                out->y.data(), w, out->u.data(), out->cw(), out->v.data(),
                                out->cw(), w, h);
      break;
  }
  // Unlocked before the result is looked at, so a failed conversion releases the buffer too.
  source->Unlock(platform::kPixelBufferLockReadOnly);
  return result == 0;
}

// Rounds x up to a multiple of block. The mask needs block to be a power of two: with 16, 591
// becomes 592 and 592 stays; with 1 nothing changes.
int64_t Align(int64_t x, int64_t block) { return (x + block - 1) & -block; }

// The host's rates reach the session bounded: beyond 1000 frames a second the key-frame limits
// below would overflow, and beyond 2^31 - 1 bits a second (the start message's range) the
// session's codec no longer opens, which ended all video. A negative frame rate is 0.
int64_t SessionFrameRate(int64_t fps) { return std::clamp<int64_t>(fps, 0, 1000); }
int64_t SessionBitrate(int64_t bps) { return std::min<int64_t>(bps, INT32_MAX); }

// Requested sides beyond this are taken as this: no screen is larger, so the frame keeps the
// screen's size as before, and the host's figures cannot overflow the planning arithmetic.
constexpr int64_t kMaxRequestedSide = 1 << 16;

}  // namespace

QivExtH264Encoder::QivExtH264Encoder(QivExtH264EncoderDelegate* delegate) : delegate_(delegate) {
  const QivAppConfigValues config = QivAppConfig::shared().values();
  bitrate_ = config.bitrate;
  framerate_ = config.framerate;
  profileLevel_ = config.profileLevel;
  // At least 1, because PlanFrame takes remainders by this value and 0 would divide by zero. With
  // 1 nothing is ever cropped.
  blockSize_ = config.blockSize > 0 ? config.blockSize : 1;
  requestWith_ = config.width;
  requestHeight_ = config.height;
}

// The session holds this object as its output reference, so it has to be finished while the fields
// the callback uses still exist.
QivExtH264Encoder::~QivExtH264Encoder() { destroyCompressionSession(); }

void QivExtH264Encoder::stop() {
  // Cleared before the session is torn down, so frames that are still pending come out as lost
  // instead of reaching the delegate.
  isRunning = false;
  destroyCompressionSession();
}

// Gives the turn that undoes the screen's orientation. 6 and 8 trade places because they are
// opposite quarter turns, 3 is its own inverse, and any other value means no turn.
int32_t QivExtH264Encoder::preferredOrientation(int32_t orientation) {
  switch (orientation) {
    case 3:
      return 3;
    case 6:
      return 8;
    case 8:
      return 6;
  }
  return 1;
}

// Pure arithmetic without any pixel access. For a 1170x2532 screen, a request of 1280x720 and
// block 16, the request is swapped to 720x1280, height is the tighter limit, and the width 1280 *
// 1170 / 2532 = 591 is aligned to 592. The shorter side scales to 592, giving 592x1281, and
// cropping the one spare row leaves 592x1280.
QivFramePlan QivExtH264Encoder::PlanFrame(int64_t W, int64_t H, int64_t rw, int64_t rh,
                                          int64_t block, int32_t orientation, bool force) {
  QivFramePlan plan;
  int64_t out_w = W, out_h = H;
  if (rw > 0 && rh > 0) {
    // The request takes the source's orientation.
    int64_t tw = std::min(rw, kMaxRequestedSide), th = std::min(rh, kMaxRequestedSide);
    if ((W > H && tw < th) || (W < H && tw > th)) std::swap(tw, th);
    // The side with the larger ratio is the tighter limit: it takes the requested length, and the
    // other side follows from the source's proportions, rounded up to the block.
    if (static_cast<float>(W) / tw >= static_cast<float>(H) / th) {
      out_w = tw;
      out_h = Align(tw * H / W, block);
    } else {
      out_h = th;
      out_w = Align(th * W / H, block);
    }
  }
  plan.outWidth = out_w;
  plan.outHeight = out_h;
  int64_t w = W, h = H;
  if (W * H <= out_w * out_h) {
    // Never enlarged.
    plan.outWidth = out_w = W;
    // With scale left at 1.0 the source keeps its size, apart from the crop to whole blocks below.
    // Under force these values also become the final size.
    plan.outHeight = out_h = H;
  } else {
    const int64_t shorter = std::min(W, H);
    // Both sides are multiplied by target / shorter, so the proportions hold up to integer
    // truncation. Including shorter in the minimum keeps the scale from going above 1.
    const int64_t target = std::min({out_w, out_h, shorter});
    plan.scale = static_cast<double>(target) / static_cast<double>(shorter);
    w = W * target / shorter;
    h = H * target / shorter;
  }
  plan.scaledWidth = w;
  plan.scaledHeight = h;
  // The remainders are what has to go to reach whole blocks. Half is cut at the left or top and
  // the rest at the other edge: a remainder of 5 cuts 2 and 3.
  const int64_t rx = w % block, ry = h % block;
  plan.cropX = rx / 2;
  plan.cropY = ry / 2;
  plan.width = w - rx;
  plan.height = h - ry;
  plan.orientation = preferredOrientation(orientation);
  // A quarter turn exchanges the edges, so the kept window's height becomes the encoded width.
  const bool swap = isEdgeChangedForPreferredOrientation(plan.orientation);
  plan.finalWidth = force ? out_w : (swap ? plan.height : plan.width);
  plan.finalHeight = force ? out_h : (swap ? plan.width : plan.height);
  plan.needsBuffer = plan.orientation != 1 || plan.scale != 1.0 || rx != 0 || ry != 0 || force;
  return plan;
}

// Works in I420 throughout, in the order the plan assumes: convert, scale, crop and turn in one
// step, letterbox if forced, then write NV12. Each stage has its own image, and the source is only
// read.
platform::PixelBufferPtr QivExtH264Encoder::RenderFrame(platform::PixelBuffer* source,
                                                        const QivFramePlan& plan, bool force) {
  I420 full(source->Width(), source->Height());
  if (!ToI420(source, &full)) return nullptr;
  // Scale the whole frame, then keep the centred window.
  I420 scaled(static_cast<int>(plan.scaledWidth), static_cast<int>(plan.scaledHeight));
  // libyuv reports a non-zero result for sizes it cannot handle, such as an empty image, and then
  // no frame is made.
  if (libyuv::I420Scale(full.y.data(), full.width, full.u.data(), full.cw(), full.v.data(),
                        full.cw(), full.width, full.height, scaled.y.data(), scaled.width,
                        scaled.u.data(), scaled.cw(), scaled.v.data(), scaled.cw(), scaled.width,
                        scaled.height, libyuv::kFilterBilinear) != 0)
    return nullptr;
  const int cx = static_cast<int>(plan.cropX), cy = static_cast<int>(plan.cropY);
  const int w = static_cast<int>(plan.width), h = static_cast<int>(plan.height);
  const bool swap = isEdgeChangedForPreferredOrientation(plan.orientation);
  // Sized for the result of the turn, while w and h passed to the rotation below describe the
  // window before it.
  I420 upright(swap ? h : w, swap ? w : h);
  const libyuv::RotationMode mode = plan.orientation == 3   ? libyuv::kRotate180
                                    : plan.orientation == 6 ? libyuv::kRotate90
                                    : plan.orientation == 8 ? libyuv::kRotate270
                                                            : libyuv::kRotate0;
  // The crop needs no copy: the start pointers move into the scaled image and the strides stay
  // those of its full rows. Chroma has half the resolution, so its offsets are halved.
  if (libyuv::I420Rotate(scaled.y.data() + cy * scaled.width + cx, scaled.width,
                         scaled.u.data() + (cy / 2) * scaled.cw() + cx / 2, scaled.cw(),
                         scaled.v.data() + (cy / 2) * scaled.cw() + cx / 2, scaled.cw(),
                         upright.y.data(), upright.width, upright.u.data(), upright.cw(),
                         upright.v.data(), upright.cw(), w, h, mode) != 0)
    return nullptr;
  const I420* image = &upright;
  std::unique_ptr<I420> boxed;
  if (force) {
    // Letterboxed: black luma, neutral chroma, the image scaled to fit in the middle.
    const int ow = static_cast<int>(plan.finalWidth), oh = static_cast<int>(plan.finalHeight);
    // The luma plane is black already because the vector starts at zero; only the chroma has to be
    // filled.
    boxed = std::make_unique<I420>(ow, oh);
    std::fill(boxed->u.begin(), boxed->u.end(), 128);
    std::fill(boxed->v.begin(), boxed->v.end(), 128);
    const double s2 = upright.width / std::max(upright.height, 1) > ow / std::max(oh, 1)
                          ? static_cast<double>(ow) / upright.width
                          : static_cast<double>(oh) / upright.height;
    // Size and offset are made even so that luma and chroma cover the same area. For example, 405
    // in a width of 1280 becomes 404 at offset 438, which is chroma offset 219.
    const int fw = std::max(2, std::min(ow, static_cast<int>(upright.width * s2))) & ~1;
    const int fh = std::max(2, std::min(oh, static_cast<int>(upright.height * s2))) & ~1;
    const int ox = ((ow - fw) / 2) & ~1, oy = ((oh - fh) / 2) & ~1;
    libyuv::I420Scale(upright.y.data(), upright.width, upright.u.data(), upright.cw(),
                      upright.v.data(), upright.cw(), upright.width, upright.height,
                      boxed->y.data() + oy * ow + ox, ow,
                      boxed->u.data() + (oy / 2) * boxed->cw() + ox / 2, boxed->cw(),
                      boxed->v.data() + (oy / 2) * boxed->cw() + ox / 2, boxed->cw(), fw, fh,
                      libyuv::kFilterBilinear);
    image = boxed.get();
  }
  platform::PixelBufferPtr out(platform::PixelBuffer::Create(platform::PixelFormat::kNV12FullRange,
                                                             image->width, image->height));
  if (!out || out->Lock(platform::kPixelBufferLockReadWrite) != platform::kPixelBufferOk) {
    RTC_LOG(kLogError) << "[QivExtH264Encoder] create pixelbuffer failed = "
                       << platform::kPixelBufferAllocationFailed;
    return nullptr;
  }
  // The buffer's own row lengths are used because the platform may pad its rows, unlike the packed
  // I420 planes.
  libyuv::I420ToNV12(image->y.data(), image->width, image->u.data(), image->cw(), image->v.data(),
                     image->cw(), out->BaseAddress(0), static_cast<int>(out->BytesPerRow(0)),
                     out->BaseAddress(1), static_cast<int>(out->BytesPerRow(1)), image->width,
                     image->height);
  out->Unlock(platform::kPixelBufferLockReadWrite);
  return out;
}

// Skips the session calls when neither value has changed; setEncoderBitrate applies them
// regardless.
void QivExtH264Encoder::setBitrate(int64_t bps, int64_t fps) {
  if (bps == bitrate_ && fps == framerate_) return;
  RTC_LOG(kLogInfo) << "[QivExtH264Encoder] preferred bitrate = " << bps << ", framerate = " << fps;
  setEncoderBitrate(bps, fps);
}

void QivExtH264Encoder::setEncoderBitrate(int64_t bps, int64_t fps) {
  RTC_LOG(kLogInfo) << "[QivExtH264Encoder]: bitrate = " << bps << ", framerate = " << fps;
  // The figures are stored as given and bounded only on their way to the session, so setBitrate
  // compares like with like. Without a session they wait for createCompressionSession.
  bitrate_ = bps;
  framerate_ = fps;
  if (!session_) return;
  bps = SessionBitrate(bps);
  fps = SessionFrameRate(fps);
  using Value = platform::CompressionPropertyValue;
  session_->SetProperty(platform::kCompressionPropertyAverageBitRate, Value::Number(bps));
  // The pair is bytes and seconds: bps / 4 bytes in one second is twice the average rate, so
  // 1,000,000 bits a second may peak at 250,000 bytes.
  session_->SetProperty(platform::kCompressionPropertyDataRateLimits,
                        Value::NumberList({static_cast<double>(bps / 4), 1.0}));
  // At 30 frames a second this allows 60 frames between key frames, replacing the 1800 set when
  // the session was created. The limit in seconds set there stays as it was.
  session_->SetProperty(platform::kCompressionPropertyMaxKeyFrameInterval,
                        Value::Number(2 * fps));
  session_->SetProperty(platform::kCompressionPropertyExpectedFrameRate, Value::Number(fps));
}

void QivExtH264Encoder::setExpectedProfileLevel(const std::string& profile_level) {
  if (profile_level == profileLevel_) return;
  RTC_LOG(kLogInfo) << "[QivExtH264Encoder]: profileLevel = " << profile_level;
  // Kept even without a session, since every new session is given the stored value.
  profileLevel_ = profile_level;
  if (session_)
    session_->SetProperty(platform::kCompressionPropertyProfileLevel,
                          platform::CompressionPropertyValue::Constant(profile_level));
}

// Takes effect with the next frame, which is planned against the new request. The session is
// replaced only if the prepared size really changes.
void QivExtH264Encoder::setResolution(int64_t width, int64_t height) {
  requestWith_ = width;
  requestHeight_ = height;
}

bool QivExtH264Encoder::createCompressionSession(uint32_t width, uint32_t height, int64_t fps,
                                                 int64_t bps) {
  // The old session is finished first, while its pending outputs can still be delivered.
  destroyCompressionSession();
  width_ = width;
  height_ = height;
  // The decoder needs a key frame to begin the new stream, so the first frame submitted asks for
  // one.
  isKeyframeRequired = true;
  RTC_LOG(kLogInfo) << "[QivExtH264Encoder] createCompressionSession: width = " << width
                    << ", height = " << height;
  std::unique_ptr<platform::CompressionSession> session;
  const int32_t status = platform::CompressionSession::Create(
      static_cast<int32_t>(width), static_cast<int32_t>(height), platform::kVideoCodecTypeH264,
      nullptr, &QivExtH264Encoder::OutputCallback, this, &session);
  if (status != platform::kCompressionOk || !session) {
    RTC_LOG(kLogError) << "[QivExtH264Encoder] VTCompressionSessionCreate failed. ret = " << status;
    // session_ stays null here, which makes encodeSampleBuffer try again with the next frame.
    return false;
  }
  ++sessions_created_;
  bps = SessionBitrate(bps);
  fps = SessionFrameRate(fps);
  using Value = platform::CompressionPropertyValue;
  session->SetProperty(platform::kCompressionPropertyAllowFrameReordering, Value::Bool(false));
  session->SetProperty(platform::kCompressionPropertyRealTime, Value::Bool(true));
  session->SetProperty(platform::kCompressionPropertyProfileLevel, Value::Constant(profileLevel_));
  session->SetProperty(platform::kCompressionPropertyAverageBitRate, Value::Number(bps));
  session->SetProperty(platform::kCompressionPropertyDataRateLimits,
                       Value::NumberList({static_cast<double>(bps / 4), 1.0}));
  // At most 2 x fps x fps frames (not 2 x fps) and 2 x fps seconds between key frames.
  session->SetProperty(platform::kCompressionPropertyMaxKeyFrameInterval,
                       Value::Number(2 * fps * fps));
  session->SetProperty(platform::kCompressionPropertyMaxKeyFrameIntervalDuration,
                       Value::Number(2 * fps));
  session->SetProperty(platform::kCompressionPropertyExpectedFrameRate, Value::Number(fps));
  // Published only once it is fully configured, so a non-null session_ has had all its settings
  // applied.
  session_ = std::move(session);
  return true;
}

void QivExtH264Encoder::destroyCompressionSession() {
  if (!session_) return;
  RTC_LOG(kLogInfo) << "[QivExtH264Encoder] destroyCompressionSession";
  // Pending frames are completed before the session is invalidated, so their callbacks run and
  // free their records.
  session_->CompleteFrames();
  session_->Invalidate();
  session_.reset();
}

void QivExtH264Encoder::encodeSampleBuffer(const platform::SampleBuffer& sample) {
  platform::PixelBuffer* source = sample.GetImageBuffer();
  if (!source) return;
  const QivFramePlan plan =
      PlanFrame(source->Width(), source->Height(), requestWith_, requestHeight_, blockSize_,
                sample.ScreenOrientation(), forceLandscape);
  // The session takes NV12 only: any other source is converted even when nothing else changes.
  const bool nv12 = source->Format() == platform::PixelFormat::kNV12FullRange ||
                    source->Format() == platform::PixelFormat::kNV12VideoRange;
  platform::PixelBufferPtr prepared;
  // An NV12 source that needs no change skips the copy and goes to the session directly.
  if (plan.needsBuffer || !nv12) prepared = RenderFrame(source, plan, forceLandscape);
  platform::PixelBuffer* frame = prepared ? prepared.get() : source;
  const int64_t w = frame->Width(), h = frame->Height();
  // A session is bound to one frame size. A new size, a first frame or an earlier failed creation
  // all lead here, and the check of session_ below covers the outcome.
  if (static_cast<int32_t>(w) != static_cast<int32_t>(width_) ||
      static_cast<int32_t>(h) != static_cast<int32_t>(height_) || !session_) {
    if (static_cast<int32_t>(w) != static_cast<int32_t>(width_) ||
        static_cast<int32_t>(h) != static_cast<int32_t>(height_))
      RTC_LOG(kLogInfo) << "[QivExtH264Encoder] orientation changed, need create compression "
                           "session.";
    if (!session_) RTC_LOG(kLogInfo) << "[QivExtH264Encoder] compression session is not created.";
    RTC_LOG(kLogInfo) << "[QivExtH264Encoder] create compression session";
    createCompressionSession(static_cast<uint32_t>(w), static_cast<uint32_t>(h), framerate_,
                             bitrate_);
    RTC_LOG(kLogInfo) << "[QivExtH264Encoder] create compression session done";
  }
  if (!session_) {
    RTC_LOG(kLogError) << "[QivExtH264Encoder] no encode session";
    return;
  }
  bool force_key = false;
  // Read and cleared in one atomic step, so a request made by the output thread just afterwards is
  // kept for the next frame.
  if (isKeyframeRequired.exchange(false)) {
    RTC_LOG(kLogInfo) << "[QivExtH264Encoder] Force to encode key frame";
    force_key = true;
  }
  // Taken after the frame is prepared and the session opened, so the encode cost leaves both out.
  const int64_t now = QivTimeUtils::TimeMillis();
  auto record = std::make_unique<FrameRecord>(
      FrameRecord{static_cast<int32_t>(w), static_cast<int32_t>(h), 0, now});
  // The session needs increasing times: frames within one millisecond get the next one.
  const int64_t pts = std::max(now, last_pts_ms_ + 1);
  // Two frames at 5000 ms are submitted as 5000 and 5001, while both records keep 5000, the value
  // the packets carry.
  last_pts_ms_ = pts;
  const int32_t status =
      session_->EncodeFrame(frame, platform::MakeMediaTime(pts, 1000), platform::kInvalidMediaTime,
                            force_key, record.get());
  if (status != platform::kCompressionOk) {
    RTC_LOG(kLogError) << "[QivExtH264Encoder] encodeSampleBuffer error = " << status;
    return;  // refused: no output will free the record
  }
  // The callback may already have run and freed the record, so it must not be read from here on.
  record.release();  // the output callback frees it
}

void QivExtH264Encoder::OutputCallback(void* output_ref, void* frame_ref, int32_t status,
                                       uint32_t info_flags, platform::SampleBuffer* sample) {
  // Ownership is taken first, so every return below frees the record.
  std::unique_ptr<FrameRecord> record(static_cast<FrameRecord*>(frame_ref));
  auto* encoder = static_cast<QivExtH264Encoder*>(output_ref);
  // A frame the session may have coded but that is not delivered leaves the host unable to
  // decode the frames after it: the next frame is coded as a key frame, and nothing goes out
  // before one.
  const auto lost = [encoder] {
    if (!encoder) return;
    // This flag stops delivery on the output side, while the next one acts on the following
    // submission; both are needed to resume with a decodable frame.
    encoder->output_gap_ = true;
    encoder->isKeyframeRequired = true;
  };
  if (status != platform::kCompressionOk) {
    if (QivLogThisOne(&g_output_lines))
      RTC_LOG(kLogError) << "[QivExtH264Encoder] didCompressH264 error: with status " << status
                         << ", infoFlags " << info_flags;
    lost();
    return;
  }
  if (!sample) {
    if (QivLogThisOne(&g_output_lines))
      RTC_LOG(kLogError) << "[QivExtH264Encoder] CMSampleBufferDataIsReady = false";
    // A frame the session dropped was not coded: nothing refers to it.
    if (!(info_flags & platform::kEncodeInfoFrameDropped)) lost();
    return;
  }
  if (!encoder || !record) return;
  if (!encoder->isRunning) {
    lost();
    return;
  }
  std::unique_ptr<QivBroadcastPacket> packet =
      QivBroadcastPacket::h264PacketWithSampleBuffer(*sample);
  if (!packet) {
    if (QivLogThisOne(&g_output_lines))
      RTC_LOG(kLogError) << "[TruxoBroadcastH264Encoder] ToAnnexBBuffer failed";
    lost();
    return;
  }
  if (encoder->output_gap_) {
    // Dropped without calling lost(), because the key frame was already requested when the gap
    // began.
    if (!QivAnnexBHasIdr(packet->data)) return;
    encoder->output_gap_ = false;
  }
  packet->header.width = static_cast<uint32_t>(record->width);
  packet->header.height = static_cast<uint32_t>(record->height);
  packet->header.rotation = static_cast<uint32_t>(record->rotation);
  packet->header.pts = static_cast<uint64_t>(record->capture_ms);
  packet->header.videoEncodeCostMs =
      static_cast<uint32_t>(QivTimeUtils::TimeMillis() - record->capture_ms);
  // The packet is destroyed on return, so a delegate that needs it longer has to copy it.
  if (encoder->delegate_) encoder->delegate_->encoder(encoder, *packet);
}
