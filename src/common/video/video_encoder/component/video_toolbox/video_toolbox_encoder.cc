/*
 * Encodes video frames with a platform compression session and reports events and errors to a
 * registered callback. InitEncode only stores settings; Encode creates the session with the first
 * frame and replaces it when the size changes, the buffer pool is missing or input has paused. It
 * then obtains a pixel buffer of the session's size, decides about a key frame and submits both
 * with a heap record that the output callback frees. Output arrives on another thread, so the
 * state shared with it is guarded by `mutex_`, and events are raised without that lock. A callback
 * has to be registered before frames are accepted.
 */
#include "common/video/video_encoder/component/video_toolbox/video_toolbox_encoder.h"

#include <libyuv/convert_from.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/scale.h>
#include <libyuv/scale_argb.h>

#include <algorithm>
#include <cstdlib>
#include <utility>
#include <vector>

#include "common/rtcore/rtc_base/device_status.h"
#include "common/rtcore/rtc_base/logging.h"
#include "common/rtcore/rtc_base/time_utils.h"
#include "common/rtcore/rtc_base/video_frame.h"
#include "common/video/video_encoder/encoder_adapter_helpers.h"
#include "platform/video/pixel_buffer.h"
#include "platform/video/pixel_buffer_pool.h"
#include "platform/video_compression/compression_session.h"
#include "platform/video/yuv_full_range.h"

// Log lines: "<Video:encoder> [VideoToolboxEncoder:<address>] [Tag:<tag>] <text>". Helpers
// that act on no encoder print an empty address.
#define VT_LOG_AT(sev, tag, address)                                                \
  RTC_LOG_IF_ENABLED(sev, __FILE__, __LINE__, ::rtc::sev) << "<Video:"              \
                                                          << "encoder"              \
                                                          << "> ["                  \
                                                          << "VideoToolboxEncoder"  \
                                                          << ":" << address << "] " \
                                                          << "[Tag:" << tag << "] "
// Uses `this`, so it works only in member functions; free functions take the variant without an
// address.
#define VT_LOG(sev, tag) VT_LOG_AT(sev, tag, static_cast<const void*>(this))
#define VT_LOG_NO_ADDRESS(sev, tag) VT_LOG_AT(sev, tag, "")

namespace avbase {
namespace {

// A gap of this length or more between two encoded frames makes Encode replace the session.
constexpr int64_t kPauseResetMs = 2000;
// Applies in mode 1 only, counted from the last key frame, with the limit itself still inside the
// window.
constexpr int64_t kKeyFrameRequestGuardMs = 600;
// In seconds; used when mode 0 gets a key frame interval below one second.
constexpr uint32_t kDefaultModeZeroKeyFrameIntervalS = 600;
constexpr int kDiagnosticInputs = 9;

using platform::CompressionPropertyValue;

// Loads the status anew on every call, so a change is seen by the next frame or rate update.
bool IsBackground() {
  rtc::DeviceStatus status;
  status.Load();
  return status.app_background;
}

// The session's side for a picture side: 4:2:0 coding needs even sides, so the last column or
// row of an odd picture is left out (as the software encoder does); the session would refuse
// the odd size and the push would go on without video.
int32_t CodedSide(int32_t side) { return side & ~1; }

// Both ranges have the same two-plane layout, which is what the scaler depends on.
bool IsNv12(const platform::PixelBuffer* buffer) {
  return buffer->Format() == platform::PixelFormat::kNV12FullRange ||
         buffer->Format() == platform::PixelFormat::kNV12VideoRange;
}

// Sets one session property; a failure is logged and configuration goes on.
int32_t SetProperty(platform::CompressionSession* session, const char* key,
                    const CompressionPropertyValue& value) {
  const int32_t status = session->SetProperty(key, value);
  if (status != platform::kCompressionOk) {
    // A dictionary is logged by its key alone, without the value.
    if (value.type == CompressionPropertyValue::Type::kDictionary) {
      VT_LOG_NO_ADDRESS(kLogError, "info")
          << "VTSessionSetProperty failed to set " << key << ", status=" << status;
    } else {
      VT_LOG_NO_ADDRESS(kLogError, "info") << "VTSessionSetProperty failed to set " << key << " to "
                                           << value.ToString() << ", status=" << status;
    }
  }
  return status;
}

}  // namespace

// Label and SSRC are optional parameters; when absent, the members keep their defaults. The codec
// type set here is replaced by InitEncode.
VideoToolboxEncoder::VideoToolboxEncoder(const VideoEncoderFormat& format) {
  VT_LOG(kLogInfo, "api") << "ctor";
  picture_id_ = SeedPictureId();
  auto label = format.parameters.find(kVideoEncoderParamStreamLabel);
  if (label != format.parameters.end()) stream_label_ = label->second;
  auto ssrc = format.parameters.find(kVideoEncoderParamSsrc);
  if (ssrc != format.parameters.end()) ssrc_ = ParseSsrcParameter(ssrc->second);
  codec_type_ = format.codec_type;
}

// The session holds `this` as its callback context, so it must be gone before the members are. A
// callback still registered at this point receives the destroy event.
VideoToolboxEncoder::~VideoToolboxEncoder() {
  DestroyCompressionSession();
  VT_LOG(kLogInfo, "api") << "dtor";
}

// An injected clock takes precedence over the monotonic one and then drives all pause, guard and
// cost calculations here.
int64_t VideoToolboxEncoder::NowMs() const { return clock_ ? clock_() : rtc::MonotonicMillis(); }

VideoEncoderCallback* VideoToolboxEncoder::Callback() {
  std::lock_guard<std::mutex> lock(mutex_);
  return callback_;
}

// The callback pointer is copied under the lock and called without it, so a handler may call
// methods that take `mutex_` without a deadlock. Callers must not hold the mutex either.
void VideoToolboxEncoder::RaiseEvent(std::shared_ptr<VideoEncoderEventBase> event) {
  VideoEncoderCallback* callback = Callback();
  if (callback != nullptr) callback->OnEncoderEvent(std::move(event));
}

void VideoToolboxEncoder::RaiseError(int32_t major, int32_t minor) {
  RaiseEvent(MakeErrorEvent(implementation_name_, major, minor));
}

// Takes the lock because the picture id is shared with the output side.
void VideoToolboxEncoder::SetPictureIdForTesting(uint16_t picture_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  picture_id_ = picture_id;
}

uint16_t VideoToolboxEncoder::PictureIdForTesting() {
  std::lock_guard<std::mutex> lock(mutex_);
  return picture_id_;
}

// Stores the configuration without touching a running session; Encode compares that session's own
// size with the next frame. Clearing the crop source size makes the next pixel buffer recompute
// its crop, and clearing the last encode time keeps the break before a re-initialisation from
// counting as a pause.
int32_t VideoToolboxEncoder::InitEncode(const VideoEncoderSettings& settings, int32_t mode) {
  width_ = settings.width;
  height_ = settings.height;
  crop_source_width_ = 0;
  crop_source_height_ = 0;
  last_encode_ms_ = 0;
  input_count_ = 0;
  last_input_ms_ = 0;

  int32_t codec_type = settings.codec_type;
  // Every later choice, the profile included, uses the codec after this fallback, not the
  // requested one.
  if (codec_type == kVideoCodecHevc && !platform::IsHevcEncodingSupported()) {
    codec_type = kVideoCodecH264;
    VT_LOG(kLogWarning, "info") << "not support h265, fallback to h264!";
  }
  {
    // A running session's output thread reads these while the owner re-initialises.
    std::lock_guard<std::mutex> lock(mutex_);
    codec_type_ = codec_type;
    b_frames_ = settings.b_frames;
    mode_ = mode;
  }
  target_bitrate_bps_ = settings.target_bitrate_kbps * 1000;
  key_frame_interval_s_ = settings.key_frame_interval;
  frame_rate_ = settings.max_framerate;
  background_switch_to_software_ = settings.switch_to_software_in_background;

  if (codec_type_ == kVideoCodecHevc) {
    profile_level_ = settings.specific.hevc_profile == kHevcProfileMain10
                         ? platform::kProfileLevelHevcMain10Auto
                         : platform::kProfileLevelHevcMainAuto;
  } else {
    // Values outside these cases, such as 0 and 3, select the Main profile.
    switch (settings.specific.h264_profile) {
      case 1:
      case 2:
        profile_level_ = platform::kProfileLevelH264BaselineAuto;
        break;
      case 4:
      case 5:
        profile_level_ = platform::kProfileLevelH264HighAuto;
        break;
      default:
        profile_level_ = platform::kProfileLevelH264MainAuto;
        break;
    }
  }
  VT_LOG(kLogInfo, "api") << "start to init encoder, background_switch_to_software_:"
                          << (background_switch_to_software_ ? 1 : 0);
  // The other modes keep the interval taken from the settings above and skip the minimum size
  // check.
  if (mode != 0) return kVideoEncoderOk;

  // Milliseconds become whole seconds: 2500 gives 2. Values up to 999 would give 0 and take the
  // default of 600 s instead.
  key_frame_interval_s_ = settings.key_frame_interval_ms > 999
                              ? settings.key_frame_interval_ms / 1000
                              : kDefaultModeZeroKeyFrameIntervalS;
  VT_LOG(kLogInfo, "api") << "start to init encoder, codec_type=" << codec_type_ << ", w=" << width_
                          << ", h=" << height_ << ", profile=" << profile_level_
                          << ", bitrate=" << target_bitrate_bps_
                          << ", b_frames=" << static_cast<char>('0' + (b_frames_ ? 1 : 0))
                          << ", keyframe_interval=" << key_frame_interval_s_
                          << "s, bind={ssrc=" << ssrc_ << ", stream=" << stream_label_ << "}";
  const int32_t longer = std::max(width_, height_);
  const int32_t shorter = std::min(width_, height_);
  // A size that is not known yet is accepted, as Encode takes the real one from the frame.
  if (longer <= 0 || shorter <= 0) return kVideoEncoderOk;
  // Sides are compared by length rather than as width and height, so portrait and landscape are
  // treated alike: with minimums of 640 and 360, 360 x 640 passes.
  if (longer < min_longer_side_ || shorter < min_shorter_side_) {
    VT_LOG(kLogWarning, "info") << "video size is less than min size, fallback to software encoder!"
                                << " bind:{ssrc=" << ssrc_ << ", stream_label=" << stream_label_
                                << "}";
    return kVideoEncoderErrHardwareFallback;
  }
  return kVideoEncoderOk;
}

int32_t VideoToolboxEncoder::Release() {
  VT_LOG(kLogInfo, "api") << "release";
  // The session goes first, while the callback is still registered, so the destroy event is
  // delivered.
  DestroyCompressionSession();
  std::lock_guard<std::mutex> lock(mutex_);
  callback_ = nullptr;
  return kVideoEncoderOk;
}

int32_t VideoToolboxEncoder::RegisterEncodeCompleteCallback(VideoEncoderCallback* callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  callback_ = callback;
  return kVideoEncoderOk;
}

int32_t VideoToolboxEncoder::CompleteFrames() {
  // Without a session nothing can be pending, which counts as success.
  if (!session_) return kVideoEncoderOk;
  return session_->CompleteFrames() == platform::kCompressionOk ? kVideoEncoderOk
                                                                : kVideoEncoderError;
}

std::vector<int32_t> VideoToolboxEncoder::GetSupportedInputTypes() {
  // These are the two formats that Encode accepts; it refuses others with an error.
  return {kVideoInputI420, kVideoInputPixelBuffer};
}

int32_t VideoToolboxEncoder::SetRates(uint32_t bitrate_bps, uint32_t framerate) {
  // In the background the new rates are not stored, so the caller has to set them again later.
  if (IsBackground()) return kVideoEncoderError;
  // Kept even without a session: the next one is configured with this value.
  target_bitrate_bps_ = bitrate_bps;
  // Compares with the rate last given to a session, not with the target, so a rate set while no
  // session existed is not mistaken for one already in use.
  if (bitrate_bps != applied_bitrate_bps_ || framerate != frame_rate_) {
    SetEncoderBitrateBps(bitrate_bps, framerate);
    frame_rate_ = framerate;
  }
  return kVideoEncoderOk;
}

// Unknown options are accepted and ignored. The minimum sizes take effect at the next InitEncode
// in mode 0.
int32_t VideoToolboxEncoder::SetOption(std::shared_ptr<VideoEncoderOptionBase> option) {
  if (!option) return kVideoEncoderOk;
  if (option->id == kVideoEncoderOptionMinHardwareSize) {
    // The id alone does not prove the type; an option of another class with this id is ignored.
    auto* sizes = dynamic_cast<VideoEncoderOptionMinHardwareSize*>(option.get());
    if (sizes != nullptr) {
      min_longer_side_ = sizes->values[0];
      min_shorter_side_ = sizes->values[1];
    }
  } else if (option->id == kVideoEncoderOptionStreamRestart) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Zero switches off the guard against frequent key frames, so the first request after a
    // restart is honoured at once.
    last_key_frame_ms_ = 0;
  }
  return kVideoEncoderOk;
}

int32_t VideoToolboxEncoder::GetOption(std::shared_ptr<VideoEncoderOptionBase> option) {
  if (!option) return kVideoEncoderOk;
  switch (option->id) {
    case kVideoEncoderOptionImplementation:
      option->value = kVideoEncoderHardware;
      break;
    case kVideoEncoderOptionWidthAlignment:
      // Matches the even sides that CodedSide produces.
      option->value = 2;
      break;
    case kVideoEncoderOptionImplementationName:
      option->text = implementation_name_;
      break;
    default:
      break;
  }
  return kVideoEncoderOk;
}

// Does nothing without a session. ConfigureCompressionSession calls it for a new session, SetRates
// for a running one.
void VideoToolboxEncoder::SetEncoderBitrateBps(uint32_t bitrate_bps, uint32_t frame_rate) {
  if (!session_) return;
  SetProperty(session_.get(), platform::kCompressionPropertyAverageBitRate,
              CompressionPropertyValue::Number(bitrate_bps));
  // A rate of 0 means there is none to announce. Modes other than 0 also leave out rates above 30,
  // so 60 in mode 1 changes the bitrate only.
  if (frame_rate != 0 && (mode_ == 0 || frame_rate <= 30)) {
    SetProperty(session_.get(), platform::kCompressionPropertyExpectedFrameRate,
                CompressionPropertyValue::Number(frame_rate));
  }
  if (mode_ > 2) {
    // One and a half times the bitrate, in bytes: 1000000 bit/s gives 187500 bytes for each window
    // of 1.0 second.
    const float bytes = static_cast<float>(bitrate_bps) * 1.5f * 0.125f;
    // Bypasses the SetProperty helper because a failure here also raises an error event.
    const int32_t status =
        session_->SetProperty(platform::kCompressionPropertyDataRateLimits,
                              CompressionPropertyValue::NumberList(
                                  {static_cast<double>(static_cast<int64_t>(bytes)), 1.0}));
    if (status != platform::kCompressionOk) {
      RaiseError(kVtErrDataRateLimits, status);
      VT_LOG(kLogError, "info") << "Failed to set data rate limit";
    }
  }
  applied_bitrate_bps_ = bitrate_bps;
}

// Runs right after the session is created and needs `session_` to be set. A property that fails is
// logged and the rest are still applied, so an unsupported setting does not stop encoding.
void VideoToolboxEncoder::ConfigureCompressionSession(const ColorSpace& color_space) {
  VT_LOG(kLogInfo, "info") << "ConfigureCompressionSession begin";
  platform::CompressionSession* session = session_.get();
  if (mode_ == 0 || mode_ == 2) {
    SetProperty(session, platform::kCompressionPropertyRealTime,
                CompressionPropertyValue::Bool(true));
  }
  SetProperty(session, platform::kCompressionPropertyProfileLevel,
              CompressionPropertyValue::Constant(profile_level_));
  SetProperty(session, platform::kCompressionPropertyAllowFrameReordering,
              CompressionPropertyValue::Bool(b_frames_));
  SetEncoderBitrateBps(target_bitrate_bps_, frame_rate_);
  SetProperty(session, platform::kCompressionPropertyMaxKeyFrameIntervalDuration,
              CompressionPropertyValue::Number(key_frame_interval_s_));
  const uint8_t transfer = color_space.transfer();
  // Other transfer codes leave the property unset, and the primaries below are handled the same
  // way.
  if (transfer == 14 || transfer == 15 || transfer == 1) {
    SetProperty(session, platform::kCompressionPropertyTransferFunction,
                CompressionPropertyValue::Constant(transfer == 1 ? platform::kColorItuR709
                                                                 : platform::kColorItuR2020));
  }
  const uint8_t matrix_code = color_space.matrix();
  // Unlike transfer and primaries, the matrix is always set: codes without a match get BT.601.
  const char* matrix = matrix_code == 9 || matrix_code == 10 ? platform::kColorItuR2020
                       : matrix_code == 1                    ? platform::kColorItuR709
                                                             : platform::kColorItuR601;
  SetProperty(session, platform::kCompressionPropertyYCbCrMatrix,
              CompressionPropertyValue::Constant(matrix));
  // Conversions inside the session must use the matrix announced above, otherwise colours would
  // shift on decoding.
  SetProperty(session, platform::kCompressionPropertyPixelTransferProperties,
              CompressionPropertyValue::Dictionary(
                  {{platform::kPixelTransferDestinationYCbCrMatrix, matrix}}));
  const uint8_t primaries = color_space.primaries();
  if (primaries == 9 || primaries == 1) {
    SetProperty(session, platform::kCompressionPropertyColorPrimaries,
                CompressionPropertyValue::Constant(primaries == 1 ? platform::kColorItuR709
                                                                  : platform::kColorItuR2020));
  }
  VT_LOG(kLogInfo, "info") << "ConfigureCompressionSession end";
}

// Does nothing, and raises no event, when there is no session. Must be called without `mutex_`,
// which RaiseEvent takes.
void VideoToolboxEncoder::DestroyCompressionSession() {
  if (!session_) return;
  VT_LOG(kLogInfo, "info") << "DestroyCompressionSession begin";
  const int64_t t0 = NowMs();
  // Invalidating joins the output thread (pending pictures come back dropped and free their
  // records); only then is the session pointer let go.
  session_->Invalidate();
  session_.reset();
  auto event = std::make_shared<VideoEncoderEventDestroy>();
  event->implementation_name = implementation_name_;
  event->result = 0;
  event->cost = static_cast<int32_t>(NowMs() - t0);
  RaiseEvent(std::move(event));
  VT_LOG(kLogInfo, "info") << "DestroyCompressionSession end";
}

// Replaces the session in a fixed order: destroy, clear the output state, create, configure. A
// create event goes out on success and on failure; a failure raises an error event before it.
// Callers check the result and `session_` before going on.
int32_t VideoToolboxEncoder::ResetCompressionSession(const ColorSpace& color_space) {
  VT_LOG(kLogInfo, "info") << "ResetCompressionSession begin";
  DestroyCompressionSession();
  {
    // The old output thread has ended and the new session does not exist yet, so late output
    // cannot disturb the fresh counters.
    std::lock_guard<std::mutex> lock(mutex_);
    output_count_ = 0;
    first_pts_ms_ = 0;
    dts_offset_ms_ = -1;
  }
  const int64_t t0 = NowMs();
  platform::SourceImageAttributes attributes;
  if (mode_ != 2) {
    attributes.gl_compatible = true;
    attributes.io_surface = true;
    attributes.has_pixel_format = true;
    attributes.pixel_format = platform::PixelFormat::kNV12FullRange;
  }
  // Any timestamp from 0 upwards is accepted again by the new session.
  last_submitted_ms_ = -1;
  const uint32_t codec = codec_type_ == kVideoCodecHevc ? platform::kVideoCodecTypeHevc
                                                        : platform::kVideoCodecTypeH264;
  const int32_t status = platform::CompressionSession::Create(
      width_, height_, codec, &attributes, &VideoToolboxEncoder::CompressionOutputCallback, this,
      &session_);
  auto event = std::make_shared<VideoEncoderEventCreate>();
  event->implementation_name = implementation_name_;
  event->width = width_;
  event->height = height_;
  if (status != platform::kCompressionOk) {
    VT_LOG(kLogError, "info") << "Failed to create compression session, status=" << status;
    RaiseError(kVtErrCreateSession, status);
    event->cost = static_cast<int32_t>(NowMs() - t0);
    event->result = status;
    RaiseEvent(std::move(event));
    return kVideoEncoderError;
  }
  ConfigureCompressionSession(color_space);
  // On success the cost covers creation and configuration, on failure creation alone.
  event->cost = static_cast<int32_t>(NowMs() - t0);
  event->result = 0;
  RaiseEvent(std::move(event));
  VT_LOG(kLogInfo, "info") << "ResetCompressionSession end";
  session_setup_cost_ms_.store(static_cast<int32_t>(NowMs() - t0));
  return kVideoEncoderOk;
}

// Finds the centred part of the source that has the session's aspect ratio, so that scaling does
// not distort it. It depends on `width_` and `height_` and must run again after they change.
void VideoToolboxEncoder::ConfigureCropSize(int32_t source_width, int32_t source_height) {
  VT_LOG(kLogInfo, "api") << "begin ConfigureCropSize, sW=" << source_width
                          << ", sH=" << source_height;
  // The crop covers whole chroma pairs: an odd source's last column or row is left out.
  const int32_t sw = CodedSide(source_width);
  const int32_t sh = CodedSide(source_height);
  const int32_t w = width_;
  const int32_t h = height_;
  if (w <= 0 || h <= 0) return;  // no session shape to fit (would divide by zero)
  // The source width that matches the full source height at the session's ratio. For 1920 x 1080
  // into 640 x 480 it is 1080 * 640 / 480 = 1440, so 480 columns are cut.
  const int32_t e = sh * w / h;
  if (e == sw && sw * h / w == sh) {
    crop_x_ = 0;
    crop_y_ = 0;
    crop_width_ = sw;
    crop_height_ = sh;
  } else if (e > sw) {
    // The source is too tall, so rows are cut: 640 x 640 into 1280 x 720 keeps 640 * 720 / 1280 =
    // 360 rows, starting at row 140.
    crop_height_ = sw * h / w;
    crop_width_ = sw;
    crop_x_ = 0;
    crop_y_ = (sh - crop_height_ + 1) / 2;
  } else {
    crop_width_ = e;
    crop_height_ = sh;
    crop_y_ = 0;
    // Half the surplus, rounded up to a multiple of 4: 480 gives 240. The offset stays even, as
    // interleaved chroma requires. A surplus of up to 6 is cut from the right alone; for 2
    // columns, rounding up would give 4 and run past the edge.
    crop_x_ = sw - e > 6 ? ((sw - e + 1) / 2 + 3) / 4 * 4 : 0;
  }
  // Stores the full source size, not the even one, because Encode compares it with the buffer's
  // real size.
  crop_source_width_ = source_width;
  crop_source_height_ = source_height;
  VT_LOG(kLogInfo, "api") << "end ConfigureCropSize, video crop_scale x=" << crop_x_
                          << ", y=" << crop_y_ << ", cropW=" << crop_width_
                          << ", cropH=" << crop_height_;
}

bool VideoToolboxEncoder::ResetSessionInEncode(const VideoFrame& frame, bool size_changed,
                                               bool pool_invalid) {
  // The size being replaced is the session's (a re-initialisation may have changed width_).
  const int32_t old_width = session_ ? session_->Width() : width_;
  const int32_t old_height = session_ ? session_->Height() : height_;
  // From here on the stored size is that of the new session, which ResetCompressionSession reads.
  width_ = CodedSide(frame.width_);
  height_ = CodedSide(frame.height_);
  const int64_t t0 = NowMs();
  // Noted before the reset destroys the old session. Creating the first session is not reported as
  // a reconfiguration.
  const bool had_session = session_ != nullptr;
  const int32_t result = ResetCompressionSession(frame.color_space_);
  if (had_session) {
    auto event = std::make_shared<VideoEncoderEventReconfigure>();
    event->implementation_name = implementation_name_;
    // When several causes coincide, size wins over the pool and the pool over the pause.
    event->reason = size_changed   ? kVideoEncoderReconfigureSize
                    : pool_invalid ? kVideoEncoderReconfigurePool
                                   : kVideoEncoderReconfigurePause;
    event->old_width = old_width;
    event->old_height = old_height;
    event->new_width = width_;
    event->new_height = height_;
    event->result = result;
    event->cost = static_cast<int32_t>(NowMs() - t0);
    RaiseEvent(std::move(event));
  }
  if (result != 0 || !session_) {
    VT_LOG(kLogError, "info") << "failed to reset session, fallback to software encoder!";
    return false;
  }
  // Restarts the diagnostic log lines for the new session.
  input_count_ = 0;
  last_input_ms_ = 0;
  return true;
}

// Returns a buffer with one reference that the caller must release, or null with the locks and the
// reference given back. The caller has already checked that the source is NV12 or BGRA and has set
// the crop.
platform::PixelBuffer* VideoToolboxEncoder::CropAndScalePixelBuffer(const ColorSpace& color_space,
                                                                    platform::PixelBuffer* source,
                                                                    bool* reset) {
  platform::PixelBufferPool* pool = session_ ? session_->GetPixelBufferPool() : nullptr;
  if (pool == nullptr) {
    // A session without a pool cannot supply a destination, so it is replaced. Setting `*reset`
    // makes Encode force a key frame.
    if (ResetCompressionSession(color_space) != 0 || !session_) {
      VT_LOG(kLogError, "info") << "CropAndScalePixelBuffer reset session failed!";
      return nullptr;
    }
    pool = session_->GetPixelBufferPool();
    *reset = true;
    VT_LOG(kLogInfo, "info") << "Resetting compression session due to invalid pool.";
  }
  platform::PixelBufferPtr taken;
  if (pool == nullptr || pool->CreatePixelBuffer(0, &taken) != platform::kPixelBufferOk) {
    VT_LOG(kLogError, "info") << "Failed to CreatePixelBuffer !";
    return nullptr;
  }
  // From here the reference is held by a raw pointer, so every failing exit below has to release
  // it.
  platform::PixelBuffer* destination = taken.release();
  const int lock_status = destination->Lock(platform::kPixelBufferLockReadWrite);
  if (lock_status != platform::kPixelBufferOk) {
    destination->Release();
    VT_LOG(kLogError, "info") << "Failed to lock base address, ret=" << lock_status;
    return nullptr;
  }
  if (source->Lock(platform::kPixelBufferLockReadOnly) != platform::kPixelBufferOk) {
    destination->Unlock(platform::kPixelBufferLockReadWrite);
    destination->Release();
    VT_LOG(kLogError, "info") << "Failed to lock base address of the source";
    return nullptr;
  }
  const int dw = destination->Width();
  const int dh = destination->Height();
  if (source->Format() == platform::PixelFormat::kBGRA) {
    const int result = ScaleBgraToNv12(*source, destination);
    source->Unlock(platform::kPixelBufferLockReadOnly);
    destination->Unlock(platform::kPixelBufferLockReadWrite);
    if (result != 0) {
      destination->Release();
      return nullptr;
    }
    return destination;
  }
  const uint8_t* src_y = source->BaseAddress(0);
  const uint8_t* src_uv = source->BaseAddress(1);
  const size_t y_stride = source->BytesPerRow(0);
  const size_t uv_stride = source->BytesPerRow(1);
  if (crop_x_ > 0) {
    // An NV12 chroma row holds one U,V pair for two columns, so the byte offset equals the luma
    // offset. It has to be even, or U and V would change places.
    src_y += crop_x_;
    src_uv += crop_x_;
  }
  if (crop_y_ > 0) {
    src_y += static_cast<size_t>(crop_y_) * y_stride;
    // Chroma has half as many rows as luma.
    src_uv += static_cast<size_t>(crop_y_ / 2) * uv_stride;
  }
  const int result = libyuv::NV12Scale(
      src_y, static_cast<int>(y_stride), src_uv, static_cast<int>(uv_stride), crop_width_,
      crop_height_, destination->BaseAddress(0), static_cast<int>(destination->BytesPerRow(0)),
      destination->BaseAddress(1), static_cast<int>(destination->BytesPerRow(1)), dw, dh,
      libyuv::kFilterBilinear);
  // Both locks are dropped before the result is looked at, so success and failure share this step.
  source->Unlock(platform::kPixelBufferLockReadOnly);
  destination->Unlock(platform::kPixelBufferLockReadWrite);
  if (result != 0) {
    destination->Release();
    return nullptr;
  }
  return destination;
}

// Scales in BGRA first and converts the result, so only pixels of the output size are converted.
// The caller holds the locks on both buffers. A result other than 0 is a failure.
int VideoToolboxEncoder::ScaleBgraToNv12(const platform::PixelBuffer& source,
                                         platform::PixelBuffer* destination) {
  const int dw = destination->Width();
  const int dh = destination->Height();
  const size_t stride = source.BytesPerRow(0);
  // The crop starts at whole pixels of 4 bytes in a single plane.
  const uint8_t* crop = source.BaseAddress(0) + static_cast<size_t>(std::max(crop_y_, 0)) * stride +
                        static_cast<size_t>(std::max(crop_x_, 0)) * 4;
  std::vector<uint8_t> scaled(static_cast<size_t>(dw) * dh * 4);
  const int scale = libyuv::ARGBScale(crop, static_cast<int>(stride), crop_width_, crop_height_,
                                      scaled.data(), dw * 4, dw, dh, libyuv::kFilterBilinear);
  if (scale != 0) return scale;
  return platform::ArgbToNv12FullRange(scaled.data(), dw * 4, destination->BaseAddress(0),
                                       static_cast<int>(destination->BytesPerRow(0)),
                                       destination->BaseAddress(1),
                                       static_cast<int>(destination->BytesPerRow(1)), dw, dh);
}

// Interleaves the two chroma planes into the destination. Encode has checked the plane pointers
// and matched the session to the picture's size before calling it.
bool VideoToolboxEncoder::CopyI420Frame(const VideoFrame& frame,
                                        platform::PixelBuffer* destination) {
  const int lock_status = destination->Lock(platform::kPixelBufferLockReadWrite);
  if (lock_status != platform::kPixelBufferOk) {
    VT_LOG_NO_ADDRESS(kLogError, "info") << "Failed to lock base address, ret=" << lock_status;
    return false;
  }
  // The session's size: an odd picture's last column or row stays out.
  const int result = libyuv::I420ToNV12(
      frame.DataY(), frame.strides_[0], frame.DataU(), frame.strides_[1], frame.DataV(),
      frame.strides_[2], destination->BaseAddress(0), static_cast<int>(destination->BytesPerRow(0)),
      destination->BaseAddress(1), static_cast<int>(destination->BytesPerRow(1)),
      destination->Width(), destination->Height());
  destination->Unlock(platform::kPixelBufferLockReadWrite);
  if (result != 0) {
    VT_LOG_NO_ADDRESS(kLogError, "info")
        << "Error converting I420 VideoFrame to NV12, ret=" << result;
    return false;
  }
  return true;
}

// Handles one picture from the checks to submission. Pictures dropped on purpose return success,
// while fallback results ask the caller to move to the software encoder. It holds one buffer
// reference and gives it back on each path after obtaining it.
int32_t VideoToolboxEncoder::Encode(std::shared_ptr<VideoFrame> frame, int32_t frame_type) {
  if (Callback() == nullptr) {
    VT_LOG(kLogError, "info") << "encoder callback is null!";
    return kVideoEncoderErrNoInstance;
  }
  if (!frame) return kVideoEncoderErrInvalidArgs;
  if (IsBackground()) {
    // In the background the picture is either handed to the software encoder or dropped without an
    // error.
    return background_switch_to_software_ ? kVideoEncoderErrHardwareFallback : kVideoEncoderOk;
  }
  // Timestamps must rise: a picture that is as old as or older than the last one submitted is
  // dropped.
  if (last_submitted_ms_ >= frame->pts_ms_) return kVideoEncoderOk;
  // Only I420 planes and platform pixel buffers can be fed; other layouts would be read as
  // I420 through missing planes.
  const bool is_pixel_buffer = frame->format_ == kVideoInputPixelBuffer;
  if (!is_pixel_buffer && (frame->format_ != kVideoInputI420 || frame->DataY() == nullptr ||
                           frame->DataU() == nullptr || frame->DataV() == nullptr)) {
    VT_LOG(kLogError, "info") << "unsupported input frame format=" << frame->format_;
    return kVideoEncoderError;
  }
  // CodedSide would turn a side of 1 into 0.
  if (frame->width_ < 2 || frame->height_ < 2) return kVideoEncoderErrInvalidArgs;

  const int64_t now = NowMs();
  bool pause_reset = false;
  // Zero means that no picture has been encoded since InitEncode. Pictures turned away above do
  // not refresh the time, so two seconds in the background also count as a pause.
  if (last_encode_ms_ > 0 && now - last_encode_ms_ >= kPauseResetMs) {
    pause_reset = true;
    VT_LOG(kLogInfo, "info") << "need to reset session due to pause " << (now - last_encode_ms_)
                             << "ms";
  }
  last_encode_ms_ = now;

  // Null when there is no session, which is how the first picture leads to its creation.
  platform::PixelBufferPool* pool = session_ ? session_->GetPixelBufferPool() : nullptr;
  // A re-initialisation changes the stored size but keeps the running session: its own size
  // counts too, or a larger picture would be copied into the old session's buffers.
  const int32_t coded_width = CodedSide(frame->width_);
  const int32_t coded_height = CodedSide(frame->height_);
  const bool size_changed =
      width_ != coded_width || height_ != coded_height ||
      (session_ && (session_->Width() != coded_width || session_->Height() != coded_height));
  const bool pool_invalid = pool == nullptr;
  const bool needs_reset = size_changed || pool_invalid || pause_reset;
  bool was_reset = false;
  platform::PixelBuffer* buffer = nullptr;  // one reference held until submission

  if (is_pixel_buffer) {
    platform::PixelBuffer* source = frame->PixelBuffer();
    if (source == nullptr) return kVideoEncoderErrInvalidArgs;
    const int32_t pw = source->Width();
    const int32_t ph = source->Height();
    if (!needs_reset) {
      // The crop depends on the source and session sizes; with the session unchanged, it is
      // recomputed only for a new source size.
      if (crop_source_width_ != pw || crop_source_height_ != ph) {
        VT_LOG(kLogInfo, "info") << "video encoder scaleWidth old_width=" << crop_source_width_
                                 << ", new_width=" << pw << ", old_height=" << crop_source_height_
                                 << ", new_height=" << ph;
        ConfigureCropSize(pw, ph);
      }
    } else {
      if (!ResetSessionInEncode(*frame, size_changed, pool_invalid)) {
        return kVideoEncoderErrHardwareFallback;
      }
      was_reset = true;
      // Must follow the reset, which sets the size that the crop is fitted to.
      ConfigureCropSize(pw, ph);
      VT_LOG(kLogInfo, "info") << "video encoder scaleWidth=" << width_
                               << ", scalheight=" << height_;
    }
    // The scaler reads two planes or one BGRA plane: any other layout would be read through a
    // missing plane.
    if (!IsNv12(source) && source->Format() != platform::PixelFormat::kBGRA) {
      VT_LOG(kLogError, "info") << "source pixel buffer is not bi-planar 4:2:0";
      RaiseError(kVtErrCropAndScale, 0);
      return kVideoEncoderError;
    }
    if (pw == width_ && ph == height_) {
      // A buffer of the right size is submitted without copying, in either accepted format. The
      // extra reference lets the release after submission serve both branches.
      buffer = source->Retain();
    } else {
      buffer = CropAndScalePixelBuffer(frame->color_space_, source, &was_reset);
      if (buffer == nullptr) {
        RaiseError(kVtErrCropAndScale, 0);
        return kVideoEncoderError;
      }
    }
  } else {
    if (needs_reset) {
      VT_LOG(kLogInfo, "info") << "Resetting compression, frame size from " << width_ << "x"
                               << height_ << " to " << frame->width_ << "x" << frame->height_
                               << ", pixel buffer pool is " << (pool_invalid ? "invalid" : "valid")
                               << ", need reset session=" << (pause_reset ? 1 : 0);
      if (!ResetSessionInEncode(*frame, size_changed, pool_invalid)) {
        return kVideoEncoderErrHardwareFallback;
      }
      was_reset = true;
      // The pool fetched earlier belonged to the destroyed session.
      pool = session_->GetPixelBufferPool();
    }
    int status = platform::kPixelBufferAllocationFailed;
    if (pool == nullptr) {
      VT_LOG(kLogError, "info") << "Failed to get pixel buffer pool";
    } else {
      platform::PixelBufferPtr taken;
      status = pool->CreatePixelBuffer(0, &taken);
      buffer = taken.release();
      if (status != platform::kPixelBufferOk) {
        VT_LOG_NO_ADDRESS(kLogError, "info") << "Failed to create pixel buffer, ret=" << status;
      }
    }
    // Covers a missing pool as well as a failed allocation.
    if (buffer == nullptr) {
      RaiseError(kVtErrNoPixelBuffer, 0);
      return kVideoEncoderError;
    }
    if (!CopyI420Frame(*frame, buffer)) {
      VT_LOG(kLogError, "info") << "Failed to copy frame data";
      buffer->Release();
      RaiseError(kVtErrCopyFrame, 0);
      return kVideoEncoderError;
    }
  }

  // A new session has no reference pictures, so its first picture has to be a key frame.
  bool force_key_frame = was_reset;
  int64_t last_key_frame_ms;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    last_key_frame_ms = last_key_frame_ms_;
  }
  // With a last key frame at 10000 ms, a request at 10600 is still too soon and one at 10601
  // passes.
  const bool too_soon = mode_ == 1 && last_key_frame_ms > 0 &&
                        NowMs() - last_key_frame_ms <= kKeyFrameRequestGuardMs;
  if (!force_key_frame && frame_type == kVideoFrameRequestKey) {
    VT_LOG(kLogInfo, "info") << "required key video frame!";
    if (too_soon) {
      VT_LOG(kLogInfo, "info")
          << "key frame required time < 600ms , set is_keyframe_required = false";
      // Turned down, not forgotten: whoever asked cannot decode and may not ask again.
      deferred_key_request_after_ms_ = last_key_frame_ms;
    } else {
      force_key_frame = true;
    }
  } else if (!force_key_frame && deferred_key_request_after_ms_ == last_key_frame_ms &&
             !too_soon) {
    VT_LOG(kLogInfo, "info") << "key frame turned down as too soon is due now";
    force_key_frame = true;
  }
  // A key frame since the request answers it as well.
  if (force_key_frame || deferred_key_request_after_ms_ != last_key_frame_ms) {
    deferred_key_request_after_ms_ = -1;
  }
  const platform::MediaTime pts = platform::MakeMediaTime(frame->pts_ms_, 1000);
  if (force_key_frame) {
    VT_LOG(kLogInfo, "info") << "force encode key frame!"
                             << ", bind:{ssrc=" << ssrc_ << ", stream=" << stream_label_ << "}";
  }

  const int64_t t = NowMs();
  // The counter stops at 10: this line is logged for the first ten inputs, the cost line below for
  // nine.
  if (input_count_ <= kDiagnosticInputs) {
    ++input_count_;
    VT_LOG(kLogInfo, "info") << "encode input num=" << input_count_ << ", w=" << width_
                             << ", h=" << height_ << ", input interval ms=" << (t - last_input_ms_)
                             << ", capture_ntp_time_ms_=" << frame->pts_ms_;
    last_input_ms_ = t;
  }
  // The picture's size, times and colour travel with it, because the encoder's members may have
  // changed by the time its output arrives.
  auto params = std::make_unique<FrameEncodeParams>();
  params->encoder = this;
  params->width = width_;
  params->height = height_;
  params->pts_ms = frame->pts_ms_;
  params->pts_us = frame->pts_us_;
  params->encode_start_ms = t;
  params->capture_time_ms = frame->capture_time_ms_;
  params->render_end_ms = frame->render_end_ms_;
  params->rotation = frame->rotation_;
  params->input_count = input_count_;
  params->color_space = frame->color_space_;
  submitted_count_.fetch_add(1);
  const int32_t status = session_->EncodeFrame(buffer, pts, platform::kInvalidMediaTime,
                                               force_key_frame, params.get());
  if (input_count_ <= kDiagnosticInputs) {
    VT_LOG(kLogInfo, "info") << "encode input num=" << input_count_ << ", w=" << width_
                             << ", h=" << height_ << ", encode api cost ms=" << (NowMs() - t);
  }
  // Gives back the reference from Retain or the pool, whether or not the submission worked.
  buffer->Release();
  if (status == platform::kCompressionOk) {
    params.release();  // the output callback frees it
    // Updated only for accepted pictures, so one that was refused does not block its timestamp.
    last_submitted_ms_ = frame->pts_ms_;
    return kVideoEncoderOk;
  }
  // A refused picture never reaches the output callback: its record is freed here (by params).
  VT_LOG(kLogError, "info") << "Failed to encode frame with code=" << status;
  RaiseError(kVtErrSubmit, status);
  if (status == platform::kCompressionErrInvalidSession) {
    VT_LOG(kLogInfo, "info") << "Invalid compression session, resetting.";
    // The replacement serves the pictures that follow; this one is lost, so an error is returned
    // even when the reset works.
    if (ResetCompressionSession(frame->color_space_) != 0 || !session_) {
      VT_LOG(kLogError, "info") << "failed to reset session, fallback to software encoder!";
      return kVideoEncoderErrHardwareFallback;
    }
  }
  return kVideoEncoderError;
}

}  // namespace avbase
