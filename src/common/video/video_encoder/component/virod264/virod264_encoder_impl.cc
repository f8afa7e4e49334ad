/*
 * Drives a library H.264 encoder for I420 pictures. InitEncode checks the settings, creates the
 * library encoder, builds its parameter record and initialises it; Encode then applies feedback
 * and pending changes, encodes one picture and hands the copied bitstream to the registered
 * callback. param_ mirrors the library's record: setters change it and push it or a single option
 * through Option, and ReadParamBack refreshes it from the library. A callback must be registered
 * and InitEncode must have succeeded before Encode accepts a frame. Only the process-wide creator
 * is guarded by a mutex, so calls on one instance have to be serialised by the caller.
 */
#include "common/video/video_encoder/component/virod264/virod264_encoder_impl.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <sstream>

#include "common/rtcore/rtc_base/encoded_video_frame.h"
#include "common/rtcore/rtc_base/time_utils.h"
#include "common/rtcore/rtc_base/video_frame.h"
#include "common/video/video_encoder/encoder_adapter_helpers.h"
#include "common/video/video_encoder/encoder_log.h"
#include "platform/video/yuv_full_range.h"

namespace avbase {
namespace {

constexpr char kLogFile[] = "virod264_encoder_impl.cc";
constexpr char kScreenShareLabel[] = "varesh_video_screen_share";
constexpr int32_t kInitialSize = 128;
constexpr int64_t kKeyFrameGuardMs = 600;
// Limit on the longer side for entropy coding mode 1: 1280x720 passes and gets 1, 1920x1080 does
// not and gets 0.
constexpr int32_t kCabacMaxLongerSide = 1300;
constexpr int32_t kFastConvergeQpStep = 40;
constexpr int32_t kAllLayers = 4;
constexpr uint32_t kLtrRecoveryRequest = 1;
constexpr uint32_t kLtrMarkingFeedback = 4;
constexpr uint32_t kReportResolutionChange = 3;
constexpr int32_t kPocModulo = 65536;
// Picture order distances of 0 to 9 are reported as an ordinary reference, which after halving
// gives deltas of 0 to 4. Anything further is treated as a recovery reference.
constexpr int32_t kMaxRefPocDistance = 10;

// Saturates instead of wrapping: 3,000,000 kbps is 3,000,000,000 bps, which does not fit and
// becomes 2,147,483,647 rather than a negative rate.
int32_t ClampToInt32(uint64_t value) {
  return static_cast<int32_t>(
      std::min<uint64_t>(value, static_cast<uint64_t>(std::numeric_limits<int32_t>::max())));
}

// The mutex is a function-local static, so it is built on first use and does not depend on the
// initialisation order of other globals.
std::mutex& ProcessCreatorMutex() {
  static std::mutex mutex;
  return mutex;
}

// Hands out a reference to shared state, so the caller must hold ProcessCreatorMutex for as long
// as it reads or writes through it.
ViroD264EncoderImpl::Creator& ProcessCreator() {
  static ViroD264EncoderImpl::Creator creator;
  return creator;
}

// The instance's own creator wins, then the process-wide one, then the library's factory. The
// process-wide creator is copied under the lock and called after the lock is dropped, so a slow
// creator, or one that replaces the process creator itself, cannot block or deadlock.
int32_t CreateLibraryEncoder(const ViroD264EncoderImpl::Creator& own, ISVCEncoder** out) {
  if (own) return own(out);
  ViroD264EncoderImpl::Creator process;
  {
    std::lock_guard<std::mutex> lock(ProcessCreatorMutex());
    process = ProcessCreator();
  }
  return process ? process(out) : PikeCreateSVCEncoder(out);
}

// A missing key gives an empty string, so callers cannot tell it from a key that is present with
// an empty value.
std::string FindParameter(const VideoEncoderFormat& format, const char* key) {
  auto it = format.parameters.find(key);
  return it == format.parameters.end() ? std::string() : it->second;
}

}  // namespace

// Uses this, so it works only in non-static members; TraceCallback is static and therefore calls
// ENCODER_LOG itself.
#define VIRO_LOG(sev, tag) ENCODER_LOG(sev, kLogFile, "ViroD264EncoderImpl", this, tag)

// No library encoder exists after construction; InitEncode creates it, and until then the setters
// either do nothing or report that there is no instance.
ViroD264EncoderImpl::ViroD264EncoderImpl(const VideoEncoderFormat& format)
    : picture_id_(SeedPictureId()),
      stream_label_(FindParameter(format, kVideoEncoderParamStreamLabel)),
      ssrc_(ParseSsrcParameter(FindParameter(format, kVideoEncoderParamSsrc))) {
  // Only the exact text "true" turns this on; "1" or "TRUE" leaves it off.
  infinite_gop_ = FindParameter(format, kVideoEncoderParamH264InfiniteGop) == "true";
  VIRO_LOG(kLogInfo, "api") << "ctor" << Bind();
}

// Release raises a destroy event if an encoder is still live, so a registered callback must still
// be valid here or have been replaced with null before.
ViroD264EncoderImpl::~ViroD264EncoderImpl() {
  Release();
  VIRO_LOG(kLogInfo, "api") << "dtor" << Bind();
}

// Affects only later InitEncode calls on instances without their own creator; encoders that
// already exist stay as they are. An empty creator brings the library's factory back.
void ViroD264EncoderImpl::SetProcessCreatorForTesting(Creator creator) {
  std::lock_guard<std::mutex> lock(ProcessCreatorMutex());
  ProcessCreator() = std::move(creator);
}

// Every time value in this class comes from here, so a substituted clock_ controls the key frame
// guard, the feedback intervals and the measured encode times together.
int64_t ViroD264EncoderImpl::NowMs() const { return clock_ ? clock_() : rtc::MonotonicMillis(); }

std::string ViroD264EncoderImpl::Bind() const {
  std::ostringstream out;
  out << ", bind={ssrc=" << ssrc_ << ", stream=" << stream_label_ << "}";
  return out.str();
}

// Runs the handler synchronously on the calling thread. Without a callback the event is dropped.
void ViroD264EncoderImpl::RaiseEvent(std::shared_ptr<VideoEncoderEventBase> event) {
  if (callback_) callback_->OnEncoderEvent(std::move(event));
}

// major names the failing stage and minor gives the detail: the library's return code, or a small
// negative number for rejected settings. A zero frame rate, for instance, raises
// kViroErrInvalidSettings with -2.
void ViroD264EncoderImpl::RaiseError(int32_t major, int32_t minor) {
  RaiseEvent(MakeErrorEvent(implementation_name_, major, minor));
}

// The one path for setting library options. Without an encoder it answers cmInitExpected instead
// of dereferencing null. A refusal does not undo a change the caller has already made in param_;
// only ReadParamBack brings the two together again.
int32_t ViroD264EncoderImpl::Option(int32_t id, void* value) {
  return encoder_ ? encoder_->SetOption(id, value) : cmInitExpected;
}

// Static because the library takes a plain function pointer. context is the adapter pointer that
// InitEncode registers, and a null text is logged as an empty one.
void ViroD264EncoderImpl::TraceCallback(void* context, int32_t /*level*/, const char* text) {
  ENCODER_LOG(kLogInfo, kLogFile, "ViroD264EncoderImpl", context, "info")
      << " [virod264 enc log] " << (text ? text : "");
}

// Keeps the raw pointer without owning it, so it must stay valid until it is replaced or the
// adapter is gone. Null is accepted here, but Encode then refuses frames.
int32_t ViroD264EncoderImpl::RegisterEncodeCompleteCallback(VideoEncoderCallback* callback) {
  VIRO_LOG(kLogInfo, "api") << "register encode complete callback="
                            << static_cast<const void*>(callback) << Bind();
  callback_ = callback;
  return kVideoEncoderOk;
}

// The very-low flag takes precedence over the level: with it the result is 8 whatever
// camera_min_qp_level says; without it level 1 gives 15 and every other level 22.
int32_t ViroD264EncoderImpl::CameraMinQp() const {
  if (tuning_.camera_very_low_min_qp) return 8;
  return tuning_.camera_min_qp_level == 1 ? 15 : 22;
}

// The settings are checked before the current encoder is released, so a rejected call leaves a
// running encoder untouched. After that point a failure leaves the adapter without an encoder.
// Mode 0 takes its record from the tuning block and the members, while the other modes use mostly
// fixed records.
int32_t ViroD264EncoderImpl::InitEncode(const VideoEncoderSettings& settings, int32_t mode) {
  VIRO_LOG(kLogInfo, "api") << "init encode, w=" << settings.width << ", h=" << settings.height
                            << Bind();
  if (settings.codec_type != kVideoCodecH264) {
    VIRO_LOG(kLogError, "info") << "wrong codec type=" << settings.codec_type << Bind();
    RaiseError(kViroErrInvalidSettings, -1);
    return kVideoEncoderErrInvalidArgs;
  }
  if (settings.max_framerate == 0) {
    VIRO_LOG(kLogError, "info") << "wrong framerate" << Bind();
    RaiseError(kViroErrInvalidSettings, -2);
    return kVideoEncoderErrInvalidArgs;
  }
  if (settings.width == 0 || settings.height == 0) {
    VIRO_LOG(kLogError, "info") << "wrong size to encode" << Bind();
    RaiseError(kViroErrInvalidSettings, -3);
    return kVideoEncoderErrInvalidArgs;
  }
  // Frees the previous encoder so that InitEncode can be called repeatedly; otherwise the pointer
  // would be overwritten and the old encoder lost.
  const int32_t released = Release();
  if (released != 0) return released;

  // Taken before creation, so both the create event's cost and init_cost_ms_ include the time the
  // factory needs.
  const int64_t t0 = NowMs();
  ISVCEncoder* created = nullptr;
  const int32_t create_result = CreateLibraryEncoder(creator_, &created);
  if (create_result != cmResultSuccess || created == nullptr) {
    VIRO_LOG(kLogError, "info") << "failed to create virod264 encoder, ret=" << create_result
                                << Bind();
    // A creator may report failure and still have set the pointer. encoder_ has not been assigned
    // yet, so Release would not reach that object and it is given back here.
    PikeDestroySVCEncoder(created);
    RaiseError(kViroErrCreate, create_result);
    return kVideoEncoderError;
  }
  encoder_ = created;
  mode_ = mode;
  // A starting size, not the stream's size. The first frame of any other size makes Encode call
  // SetResolution, so a 1280x720 stream reports a reconfiguration from 128x128 and its create
  // event carries 128x128.
  width_ = kInitialSize;
  height_ = kInitialSize;

  frame_rate_ = settings.max_framerate;
  content_type_ = settings.content_type;
  // The period is counted in frames: 30 fps with an interval of 2 gives 60, and an infinite GOP
  // gives 0. Mode 0 leaves intra_period_ at the value it already had.
  if (mode_ != 0) {
    intra_period_ = infinite_gop_ ? 0
                                  : ClampToInt32(static_cast<uint64_t>(settings.max_framerate) *
                                                 settings.key_frame_interval);
  }
  profile_ = H264ProfileIdcForIndex(settings.specific.h264_profile);
  temporal_layers_ = settings.specific.temporal_layers;
  min_qp_ = settings.specific.min_qp;
  max_qp_ = settings.specific.max_qp;
  thread_count_ = settings.thread_count;
  // The product is formed in 64 bits before clamping, so a large kbps value cannot wrap. A maximum
  // of 0 stays 0, which SetRates reads as no maximum.
  target_bps_ = ClampToInt32(static_cast<uint64_t>(settings.target_bitrate_kbps) * 1000);
  max_bps_ = ClampToInt32(static_cast<uint64_t>(settings.max_bitrate_kbps) * 1000);
  standard_stream_ = settings.specific.standard_stream;
  // Order matters: screen content replaces the layer count from the settings with 3, and
  // single_layer then replaces either with 1.
  if (IsScreen()) temporal_layers_ = 3;
  if (tuning_.single_layer) {
    temporal_layers_ = 1;
    VIRO_LOG(kLogInfo, "info") << "this=" << static_cast<const void*>(encoder_)
                               << ", virod264 disables svc!" << Bind();
  }
  // Must come before FillParam, which copies min_qp_, max_qp_ and cabac_ into the record in mode
  // 0.
  ChooseQpLimits();
  FillParam(settings);

  VIRO_LOG(kLogInfo, "info") << "init virod264 encoder, numTempLayer=" << param_.iTemporalLayerNum
                             << ", iusage=" << param_.iUsageType << ", ibc=" << param_.bEnableIBC
                             << ", sccopt=" << param_.bSccOpt << ", rcc=" << param_.bEnableRCC
                             << ", LTR=" << param_.bEnableLongTermReference
                             << ", numLTRRef=" << param_.iLTRRefNum
                             << ", sct0=" << param_.bSceneChangeT0
                             << ", numRef=" << param_.iNumRefFrame
                             << ", force_standard=" << standard_stream_
                             << ", virod264_encoder_=" << static_cast<const void*>(encoder_)
                             << Bind();

  // The trace hooks are installed before InitializeExt so that messages from initialisation itself
  // reach the log.
  int32_t trace_level = PikeCommon::kPikeLogInfo;
  Option(ENCODER_OPTION_TRACE_LEVEL, &trace_level);
  PikeCommon::PikeTraceCallback trace = &ViroD264EncoderImpl::TraceCallback;
  Option(ENCODER_OPTION_TRACE_CALLBACK, &trace);
  void* trace_context = this;
  Option(ENCODER_OPTION_TRACE_CALLBACK_CONTEXT, &trace_context);

  const int32_t result = encoder_->InitializeExt(&param_);
  // Raised for success and failure alike, with the outcome in result. When initialisation fails
  // the callback therefore sees three events in order: create, error and, from Release, destroy.
  if (callback_) {
    auto event = std::make_shared<VideoEncoderEventCreate>();
    event->implementation_name = implementation_name_;
    event->result = result;
    event->cost = static_cast<int32_t>(NowMs() - t0);
    event->width = width_;
    event->height = height_;
    RaiseEvent(std::move(event));
  }
  if (result != cmResultSuccess) {
    VIRO_LOG(kLogError, "info") << "failed to init virod264 encoder, virod264_encoder_="
                                << static_cast<const void*>(encoder_) << ", w=" << param_.iPicWidth
                                << ", h=" << param_.iPicHeight << ", iusage=" << param_.iUsageType
                                << ", ibc=" << param_.bEnableIBC << ", rcc=" << param_.bEnableRCC
                                << ", preset=" << param_.iPreset << ", sccopt=" << param_.bSccOpt
                                << ", sct0=" << param_.bSceneChangeT0
                                << ", fps=" << param_.fMaxFrameRate
                                << ", maxbps=" << param_.iMaxBitrate
                                << ", targetbps=" << param_.iTargetBitrate
                                << ", numTL=" << param_.iTemporalLayerNum
                                << ", numRef=" << param_.iNumRefFrame
                                << ", LTR=" << param_.bEnableLongTermReference
                                << ", numLTRRef=" << param_.iLTRRefNum << Bind();
    RaiseError(kViroErrInit, result);
    Release();
    return kVideoEncoderError;
  }

  int32_t data_format = videoFormatI420;
  Option(ENCODER_OPTION_DATAFORMAT, &data_format);
  SProfileInfo profile;
  profile.iLayer = 0;
  profile.uiProfileIdc = profile_;
  // A refused profile is logged but does not fail the call; the encoder goes on with the profile
  // it already has.
  if (Option(ENCODER_OPTION_PROFILE, &profile) != cmResultSuccess) {
    VIRO_LOG(kLogError, "info") << "failed to set virod264 profile" << Bind();
  }
  int32_t log_interval = 1000;
  Option(ENCODER_OPTION_STATISTICS_LOG_INTERVAL, &log_interval);
  // SetPreset ends by reading the record back, so from here on param_ holds what the library
  // reports rather than what FillParam asked for. Starting at -1 also means AdaptSpeed can only
  // raise the preset at first, since it lowers only values above 0.
  SetPreset(tuning_.auto_slicing && IsScreen() ? 2 : -1);

  VIRO_LOG(kLogInfo, "info") << "init encode success" << Bind();
  init_cost_ms_ = static_cast<int32_t>(NowMs() - t0);
  return kVideoEncoderOk;
}

// Derives the quantiser limits and the entropy coding choice from mode, content type and tuning.
// InitEncode calls it while the size is still 128x128, so for camera content cabac_ always starts
// as 1; later sizes are dealt with in SetResolution.
void ViroD264EncoderImpl::ChooseQpLimits() {
  const int32_t longer = std::max(width_, height_);
  // Screen content in these modes keeps the limits given in the settings. FillParam does not read
  // min_qp_ or max_qp_ for these modes; they take effect later through SetQPNormal and
  // SetResolution.
  if (mode_ != 0) {
    if (!IsScreen()) {
      min_qp_ = CameraMinQp();
      max_qp_ = tuning_.camera_quality_mode ? 45 : 34;
      cabac_ = longer <= kCabacMaxLongerSide ? 1 : 0;
    }
  } else if (IsScreen()) {
    min_qp_ = tuning_.screen_low_min_qp ? 15 : 26;
    max_qp_ = tuning_.screen_high_max_qp ? 45 : 34;
  } else {
    min_qp_ = CameraMinQp();
    if (tuning_.camera_quality_mode) {
      // Level 1 gives 36, for example. A level outside 0 to 3 is not used as an index and leaves
      // the maximum from the settings in place.
      static const int32_t kMaxQpByLevel[] = {42, 36, 33, 30};
      const int32_t level = tuning_.camera_max_qp_level;
      if (level >= 0 && level < 4) max_qp_ = kMaxQpByLevel[level];
    } else {
      max_qp_ = 34;
    }
    cabac_ = longer <= kCabacMaxLongerSide ? 1 : 0;
  }
}

// Starts from the library's defaults, so a field that the chosen branch does not set keeps its
// default. The record is built in a local and stored in param_ only at the end, for InitEncode to
// pass to InitializeExt.
void ViroD264EncoderImpl::FillParam(const VideoEncoderSettings& settings) {
  SEncoderParamExt p;
  encoder_->GetDefaultParams(&p);
  // Mode 0 opens at the 128x128 starting size and waits for the first frame, while the other modes
  // open at the size from the settings.
  p.iPicWidth = mode_ == 0 ? width_ : settings.width;
  p.iPicHeight = mode_ == 0 ? height_ : settings.height;
  p.fMaxFrameRate = frame_rate_;
  p.iTargetBitrate = target_bps_;
  p.iMaxBitrate = max_bps_;
  // A reference into p: the writes to it below become part of the record copied to param_. The
  // layer repeats the picture's size, frame rate and bitrates, and the two sets have to agree.
  SSpatialLayerParam& layer = p.sSpatialLayers[0];
  layer.iVideoWidth = p.iPicWidth;
  layer.iVideoHeight = p.iPicHeight;
  layer.fFrameRate = frame_rate_;
  layer.iSpatialBitrate = target_bps_;
  layer.iMaxSpatialBitrate = max_bps_;
  // The kit's pictures are BT.601 full range (platform/video/yuv_full_range.h): the
  // stream says so, or a decoder would take them as video range and wash them out.
  layer.bVideoSignalTypePresent = true;
  layer.uiVideoFormat = 5;  // unspecified
  layer.bFullRange = true;
  layer.bColorDescriptionPresent = true;
  layer.uiColorPrimaries = 2;           // unspecified
  layer.uiTransferCharacteristics = 2;  // unspecified
  layer.uiColorMatrix = platform::kKitYuvMatrixCode;

  // A fixed record that takes only size, rates and intra period from outside. The quantiser limits
  // are not set, so the library's defaults apply. The profile written here serves InitializeExt;
  // InitEncode afterwards requests profile_ through ENCODER_OPTION_PROFILE.
  if (mode_ == 2) {
    p.iEntropyCodingModeFlag = 1;
    p.iNumRefFrame = 1;
    p.iMultipleThreadIdc = 0;
    p.iRCMode = RC_BITRATE_MODE;
    p.uiIntraPeriod = static_cast<uint32_t>(intra_period_);
    p.iLoopFilterDisableIdc = 0;
    p.iTemporalLayerNum = 1;
    p.iSpatialLayerNum = 1;
    p.bEnableDenoise = false;
    p.bEnableBackgroundDetection = false;
    p.bEnableAdaptiveQuant = false;
    p.bEnableSceneChangeDetect = false;
    p.bEnableFrameSkip = false;
    p.iComplexityMode = 1;
    p.eSpsPpsIdStrategy = CONSTANT_ID;
    layer.uiProfileIdc = 77;
    layer.uiLevelIdc = 41;
    layer.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
    layer.sSliceArgument.uiSliceNum = 1;
  } else if (mode_ != 0) {
    // Mode 1, and any mode the callers do not use.
    p.iUsageType = CAMERA_VIDEO_REAL_TIME;
    p.iTemporalLayerNum = 1;
    p.iSpatialLayerNum = 1;
    p.bSccOpt = true;
    p.bCalcPSNR = false;
    p.bEnableIBC = false;
    p.iPreset = 1;
    // Fixed limits for this mode; min_qp_ and max_qp_ are not consulted here.
    p.iMaxQp = 40;
    p.iMinQp = 15;
    p.uiIntraPeriod = static_cast<uint32_t>(intra_period_);
    p.iLoopFilterDisableIdc = 0;
    p.bEnableLongTermReference = false;
    p.iEntropyCodingModeFlag = 1;
    p.iRCMode = RC_BITRATE_MODE;
    p.bEnableDenoise = false;
    p.bEnableBackgroundDetection = false;
    p.bEnableSceneChangeDetect = false;
    p.bEnableFrameSkip = false;
    p.bSimulcastAVC = false;
    layer.uiProfileIdc = 77;
    layer.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
    layer.sSliceArgument.uiSliceNum = 1;
  } else {
    p.iUsageType = IsScreen() ? SCREEN_CONTENT_REAL_TIME : CAMERA_VIDEO_REAL_TIME;
    // At most one of the two non-standard tools is enabled: intra block copy (IBC) for screen
    // content, RCC for camera content. Encode later copies both flags onto each output frame.
    if (IsScreen()) {
      if (tuning_.non_standard_scc) {
        p.bEnableIBC = true;
        VIRO_LOG(kLogInfo, "info") << "virod264 enables non_stand_scc" << Bind();
      }
    } else if (tuning_.non_standard_rcc) {
      p.bEnableRCC = true;
      VIRO_LOG(kLogInfo, "info") << "virod264 enables non_stand_rcc" << Bind();
    }
    // Has to follow the tool selection above, because it overrides it: a stream that must be
    // standard loses both tools whatever the tuning says.
    if (standard_stream_) {
      p.bEnableIBC = false;
      p.bEnableRCC = false;
      VIRO_LOG(kLogInfo, "info") << "virod264 force use standard encoder for file recorder"
                                 << Bind();
    }
    p.bSccOpt = true;
    if (tuning_.constant_ps_ids) p.eSpsPpsIdStrategy = CONSTANT_ID;
    p.bEnableBackgroundDetection = false;
    p.bEnableFrameSkip = frame_skip_;
    p.uiIntraPeriod = static_cast<uint32_t>(intra_period_);
    p.uiMaxNalSize = 0;
    p.iMultipleThreadIdc = thread_count_;
    p.iTemporalLayerNum = temporal_layers_;
    VIRO_LOG(kLogInfo, "info") << "3stream num_temporary_layers_="
                               << static_cast<int>(temporal_layers_) << " ViroD264 version is " << 1
                               << "." << 8 << Bind();
    // One slice by default; the auto-slicing step further down raises this to two for screen
    // content.
    layer.sSliceArgument.uiSliceMode = SM_FIXEDSLCNUM_SLICE;
    layer.sSliceArgument.uiSliceNum = 1;
    p.iMaxQp = max_qp_;
    p.iMinQp = min_qp_;
    if (!IsScreen()) {
      // The size is still the 128x128 starting size here, so the test passes and cabac_ is used.
      // Larger pictures are re-evaluated in SetResolution when cabac_by_size is set.
      if (std::max(width_, height_) <= kCabacMaxLongerSide) p.iEntropyCodingModeFlag = cabac_;
      if (tuning_.camera_quality_mode && tuning_.fast_converge_at_start) {
        p.bRCFastConverge = true;
        p.iQpFrameDiff = kFastConvergeQpStep;
      }
    }
    p.iRCMode = RC_BITRATE_MODE;
    if (tuning_.long_term_reference) {
      p.bEnableLongTermReference = true;
      p.iLTRRefNum = 1;
      // With three temporal layers the mark period is 1, with any other count it is 2.
      p.iLtrMarkPeriod = temporal_layers_ == 3 ? 1 : 2;
      VIRO_LOG(kLogInfo, "info") << "virod264 enables LTR" << Bind();
    }
    p.bEnableSceneChangeDetect = false;
    p.bEnableAdaptiveQuant = false;
    p.bCalcPSNR = tuning_.psnr != 0;
    if (p.bCalcPSNR) VIRO_LOG(kLogInfo, "info") << "virod264 set bCalcPSNR" << Bind();
    p.bSceneChangeT0 = tuning_.scene_change_t0 != 0;
    // Overrides the thread and slice counts set above, so it must stay after them. AdaptSpeed
    // reads the slice count back from this record.
    if (tuning_.auto_slicing && IsScreen()) {
      p.iMultipleThreadIdc = 0;
      layer.sSliceArgument.uiSliceNum = 2;
    }
    // The flag starts as on, so SetSameMinMaxQpSvc(true) has nothing to do until it has been
    // switched off once.
    same_min_max_qp_svc_ = true;
  }
  param_ = p;
}

// Can be called repeatedly: without an encoder it returns at once and raises no event. picture_id_
// and tuning_ are left alone, so picture ids continue across a new InitEncode.
int32_t ViroD264EncoderImpl::Release() {
  VIRO_LOG(kLogInfo, "api") << "release" << Bind();
  if (encoder_ == nullptr) return kVideoEncoderOk;
  const int64_t t0 = NowMs();
  encoder_->Uninitialize();
  PikeDestroySVCEncoder(encoder_);
  // Cleared before the event is raised, so a handler that calls back into the adapter finds no
  // encoder instead of a destroyed one.
  encoder_ = nullptr;
  if (callback_) {
    auto event = std::make_shared<VideoEncoderEventDestroy>();
    event->implementation_name = implementation_name_;
    event->cost = static_cast<int32_t>(NowMs() - t0);
    RaiseEvent(std::move(event));
  }
  return kVideoEncoderOk;
}

// Takes bits per second, unlike the kbps fields of InitEncode. With a maximum of 2,000,000 a
// request for 3,000,000 is lowered to 2,000,000. Zero for either value is refused before any state
// changes.
int32_t ViroD264EncoderImpl::SetRates(uint32_t bitrate_bps, uint32_t framerate) {
  if (encoder_ == nullptr) return kVideoEncoderErrNoInstance;
  if (bitrate_bps == 0 || framerate == 0) return kVideoEncoderErrInvalidArgs;
  // The parameter is unsigned, so values above 2,147,483,647 are limited here; a plain cast would
  // turn them negative and min would then pick them.
  const int32_t requested = ClampToInt32(bitrate_bps);
  // A maximum of 0 means none was given: capping at it would ask the library for 0 bps.
  target_bps_ = max_bps_ > 0 ? std::min(requested, max_bps_) : requested;
  frame_rate_ = static_cast<float>(framerate);
  SBitrateInfo bitrate;
  bitrate.iLayer = kAllLayers;
  bitrate.iBitrate = target_bps_;
  Option(ENCODER_OPTION_BITRATE, &bitrate);
  float rate = frame_rate_;
  Option(ENCODER_OPTION_FRAME_RATE, &rate);
  // Picks up the rates as the library holds them, so that a later push of the whole record does
  // not carry the old ones.
  ReadParamBack();
  VIRO_LOG(kLogVerbose, "info") << "this=" << static_cast<const void*>(encoder_)
                                << ", set rate, target_bps=" << bitrate_bps
                                << ", final_bps=" << target_bps_ << ", framerate=" << framerate
                                << Bind();
  return kVideoEncoderOk;
}

// Unknown ids are ignored and still answer kVideoEncoderOk. The quantiser and standard-stream
// options need a live encoder and otherwise change nothing, again without an error. Tuning is
// merely stored, so fields that only FillParam reads must be set before InitEncode.
int32_t ViroD264EncoderImpl::SetOption(std::shared_ptr<VideoEncoderOptionBase> option) {
  if (!option) return kVideoEncoderErrInvalidArgs;
  switch (option->id) {
    case kVideoEncoderOptionQpLimits: {
      // Four fields are packed into the value: bits 0-7 minimum QP, bits 8-15 maximum QP, bit 16
      // fast convergence, bit 17 equal limits across layers. 0x1331A means minimum 26, maximum 51,
      // fast convergence on and equal limits off.
      const uint32_t value = static_cast<uint32_t>(option->value);
      SetMinMaxQP(static_cast<int32_t>(value & 0xFF), static_cast<int32_t>((value >> 8) & 0xFF));
      SetFastQP((value >> 16) & 1);
      SetSameMinMaxQpSvc((value >> 17) & 1);
      break;
    }
    case kVideoEncoderOptionStandardStreamScreen:
      // Only the value 0 acts, and it switches the tool off; no value switches it back on. This
      // option applies to streams with the screen share label, the camera option to all others, so
      // sending both affects just one tool.
      if (option->value == 0 && stream_label_ == kScreenShareLabel) SetStandardStream(1);
      break;
    case kVideoEncoderOptionStandardStreamCamera:
      if (option->value == 0 && stream_label_ != kScreenShareLabel) SetStandardStream(2);
      break;
    case kVideoEncoderOptionSoftwareTuning: {
      // Only the option class carries the block: a bare record has nothing to copy.
      auto* tuning = dynamic_cast<VideoEncoderOptionSoftwareTuning*>(option.get());
      if (tuning) tuning_ = tuning->tuning;
      break;
    }
    case kVideoEncoderOptionStreamRestart:
      // A negative time means no key frame is known. The next key request then passes the guard in
      // Encode, and the QP limit after key frames stays off until another key frame time is
      // recorded.
      last_key_frame_ms_ = -1;
      break;
    default:
      break;
  }
  return kVideoEncoderOk;
}

// Writes the answer into the caller's option object. An unknown id leaves the object unchanged and
// still returns kVideoEncoderOk.
int32_t ViroD264EncoderImpl::GetOption(std::shared_ptr<VideoEncoderOptionBase> option) {
  if (!option) return kVideoEncoderErrInvalidArgs;
  switch (option->id) {
    case kVideoEncoderOptionImplementation:
      option->value = kVideoEncoderSoftware;
      break;
    case kVideoEncoderOptionImplementationName:
      option->text = implementation_name_;
      break;
    case kVideoEncoderOptionWidthAlignment:
      option->value = 2;
      break;
    default:
      break;
  }
  return kVideoEncoderOk;
}

// Sends the complete record, so every edit made to param_ since the last push goes out with it,
// not just the field the caller had in mind.
void ViroD264EncoderImpl::ApplyParam() { Option(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &param_); }

// Overwrites the whole mirror, so a change to param_ that has not been pushed yet is lost here.
void ViroD264EncoderImpl::ReadParamBack() {
  if (encoder_) encoder_->GetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &param_);
}

// True only when the tuning asks for more temporal layers and the current record has fewer than
// configured, such as 1 against 3.
bool ViroD264EncoderImpl::WantsConfiguredLayers() const {
  return (tuning_.three_temporal_layers || tuning_.temporal_layers_by_frame_rate) &&
         param_.iTemporalLayerNum < temporal_layers_;
}

// When more layers are wanted, the record is pushed twice: first with the configured count, then
// with the previous one. With 1 current and 3 configured the library sees 3 and then 1, and param_
// ends on the count it started with.
void ViroD264EncoderImpl::ApplyParamWithLayers() {
  if (!WantsConfiguredLayers()) {
    ApplyParam();
    return;
  }
  const int32_t previous = param_.iTemporalLayerNum;
  param_.iTemporalLayerNum = temporal_layers_;
  ApplyParam();
  param_.iTemporalLayerNum = previous;
  ApplyParam();
}

// preset_ keeps the value that was asked for, while the read-back lets param_.iPreset show what
// the library holds. AdaptSpeed steps from the first and SetResolution compares with the second.
void ViroD264EncoderImpl::SetPreset(int32_t preset) {
  if (encoder_ == nullptr) return;
  VIRO_LOG(kLogInfo, "info") << "this=" << static_cast<const void*>(encoder_)
                             << ", set preset from " << preset_ << " to " << preset << Bind();
  preset_ = preset;
  param_.iPreset = preset;
  Option(ENCODER_OPTION_PRESET, &preset);
  ReadParamBack();
}

// The unchanged case returns early because Encode may call this for every frame outside mode 0;
// without it each frame would send the option again.
void ViroD264EncoderImpl::SetFastQP(bool on) {
  if (encoder_ == nullptr || on == param_.bRCFastConverge) return;
  VIRO_LOG(kLogInfo, "info") << ", virod264 set fast_qp from " << param_.bRCFastConverge << " to "
                             << on << Bind();
  param_.bRCFastConverge = on;
  param_.iQpFrameDiff = kFastConvergeQpStep;
  SRcFastConverge converge;
  converge.bRCFastConverge = on;
  converge.iQpFrameDiff = kFastConvergeQpStep;
  Option(ENCODER_OPTION_RC_FAST_CONVERGE, &converge);
}

void ViroD264EncoderImpl::SetSpeedup(int32_t index) {
  if (encoder_ == nullptr) return;
  VIRO_LOG(kLogInfo, "info") << ", set speedup from " << param_.iEncSpeedupIdx << " to " << index
                             << Bind();
  param_.iEncSpeedupIdx = index;
  Option(ENCODER_OPTION_SPEEDUP, &index);
}

// A lasting change: the members, the mirror and the library all take the new pair, and SetQPNormal
// later restores to it. Compare SetQPLimit, which is temporary.
void ViroD264EncoderImpl::SetMinMaxQP(int32_t min_qp, int32_t max_qp) {
  if (encoder_ == nullptr) return;
  if (min_qp == param_.iMinQp && max_qp == param_.iMaxQp) return;
  // The library refuses such a pair; storing it would leave the adapter and library apart.
  if (min_qp > max_qp || max_qp > 51) {
    VIRO_LOG(kLogError, "info") << ", SetMinMaxQP refused, minqp=" << min_qp << " maxqp=" << max_qp
                                << Bind();
    return;
  }
  VIRO_LOG(kLogInfo, "info") << ", SetMinMaxQP, old minqp=" << param_.iMinQp
                             << " old maxqp=" << param_.iMaxQp << " new minqp=" << min_qp
                             << " new maxqp=" << max_qp << Bind();
  min_qp_ = min_qp;
  max_qp_ = max_qp;
  param_.iMinQp = min_qp;
  param_.iMaxQp = max_qp;
  SMinMaxQp qp;
  qp.iMinQp = min_qp;
  qp.iMaxQp = max_qp;
  Option(ENCODER_OPTION_MINMAX_QP, &qp);
}

// A temporary limit: it goes to the library only and leaves min_qp_, max_qp_ and param_ alone, so
// SetQPNormal can undo it. The maximum comes first here, the reverse of SetMinMaxQP. If either
// value is not positive the pair 35 to 51 is used, which Encode selects by passing 0, 0.
int32_t ViroD264EncoderImpl::SetQPLimit(int32_t max_qp, int32_t min_qp) {
  if (encoder_ == nullptr) return kVideoEncoderErrNoInstance;
  if (max_qp <= 0 || min_qp <= 0) {
    min_qp = 35;
    max_qp = 51;
  }
  VIRO_LOG(kLogInfo, "info") << ", virod264 SetQPLimit, max_qp=" << max_qp << ", min_qp=" << min_qp
                             << Bind();
  SMinMaxQp qp;
  qp.iMinQp = min_qp;
  qp.iMaxQp = max_qp;
  Option(ENCODER_OPTION_MINMAX_QP, &qp);
  return kVideoEncoderOk;
}

// Ends a SetQPLimit by sending the lasting limits again; Encode pairs the two calls around a
// single picture.
int32_t ViroD264EncoderImpl::SetQPNormal() {
  if (encoder_ == nullptr) return kVideoEncoderErrNoInstance;
  VIRO_LOG(kLogInfo, "info") << ", virod264 SetQPNormal" << Bind();
  SMinMaxQp qp;
  qp.iMinQp = min_qp_;
  qp.iMaxQp = max_qp_;
  Option(ENCODER_OPTION_MINMAX_QP, &qp);
  return kVideoEncoderOk;
}

// The library refuses this option; the adapter keeps the flag for its own log lines.
void ViroD264EncoderImpl::SetSameMinMaxQpSvc(bool on) {
  if (encoder_ == nullptr || param_.iTemporalLayerNum < 2 || on == same_min_max_qp_svc_) return;
  uint8_t flag = on ? 1 : 0;
  Option(kViroOptionSameMinMaxQpSvc, &flag);
  same_min_max_qp_svc_ = on;
}

// kind 1 switches off intra block copy and kind 2 switches off RCC, the same numbering as a
// frame's stream_request_. In mode 0 only the tool changes; the other modes also recompute the
// entropy coding mode and push the whole record.
int32_t ViroD264EncoderImpl::SetStandardStream(int32_t kind) {
  if (encoder_ == nullptr) return kVideoEncoderErrNoInstance;
  VIRO_LOG(kLogInfo, "info") << ", virod264 SetStandardStream, old non_stand_scc="
                             << param_.bEnableIBC << ", old non_stand_rcc=" << param_.bEnableRCC
                             << Bind();
  if (kind == 2) param_.bEnableRCC = false;
  if (kind == 1) param_.bEnableIBC = false;
  uint8_t cleared = 0;
  const int32_t answer =
      Option(kind == 1 ? kViroOptionDisableIbc : kViroOptionDisableRcc, &cleared);
  if (mode_ == 0) {
    // The library refuses the switch-off: only the whole record turns the tool off, and
    // without it the stream asked to be standard would go on using the tool.
    if (answer != cmResultSuccess) ApplyParam();
    return kVideoEncoderOk;
  }
  // Screen content always gets 0 here; camera content gets 1 only with cabac_by_size set and a
  // longer side of at most 1300.
  cabac_ = (!IsScreen() && tuning_.cabac_by_size)
               ? (std::max(width_, height_) <= kCabacMaxLongerSide ? 1 : 0)
               : 0;
  param_.iEntropyCodingModeFlag = cabac_;
  ApplyParamWithLayers();
  // The record just pushed carries its own rate fields, so the current targets are sent again
  // after it.
  SBitrateInfo bitrate;
  bitrate.iLayer = kAllLayers;
  bitrate.iBitrate = target_bps_;
  Option(ENCODER_OPTION_BITRATE, &bitrate);
  float rate = frame_rate_;
  Option(ENCODER_OPTION_FRAME_RATE, &rate);
  return kVideoEncoderOk;
}

// Applies width_ and height_, which Encode has already set to the new frame's size. In order: size
// and entropy coding, then the rates, then the preset for the new area, then the camera's minimum
// QP. Later steps rely on the mirror as refreshed by the read-back in the middle.
int32_t ViroD264EncoderImpl::SetResolution() {
  if (encoder_ == nullptr) return kVideoEncoderErrNoInstance;
  VIRO_LOG(kLogInfo, "info") << ", virod264 SetResolution, oldW=" << param_.iPicWidth
                             << " oldH=" << param_.iPicHeight << " newW=" << width_
                             << " newH=" << height_ << ", cur maxqp_=" << max_qp_
                             << ", fastqp=" << param_.bRCFastConverge << ", picid=" << picture_id_
                             << Bind();
  // Picture and spatial layer 0 must carry the same size, so both are updated together.
  param_.iPicWidth = width_;
  param_.iPicHeight = height_;
  param_.sSpatialLayers[0].iVideoWidth = width_;
  param_.sSpatialLayers[0].iVideoHeight = height_;
  bool cabac_change = false;
  if (!IsScreen() && tuning_.cabac_by_size) {
    const int32_t cabac = std::max(width_, height_) <= kCabacMaxLongerSide ? 1 : 0;
    // Going from 1280x720 to 1920x1080 flips the mode from 1 to 0. The resolution option carries
    // only a size, so such a change has to go through the full record instead.
    cabac_change = cabac != cabac_;
    cabac_ = cabac;
    param_.iEntropyCodingModeFlag = cabac;
  }
  bool changed = false;
  if (!cabac_change) {
    SResolution size;
    size.iWidth = width_;
    size.iHeight = height_;
    if (Option(ENCODER_OPTION_RESOLUTION_CHANGE, &size) == cmResultSuccess) {
      VIRO_LOG(kLogInfo, "info") << ", virod264 frame encoding non-stand RESOLUTION_CHANGE succeed"
                                 << Bind();
      changed = true;
    }
  }
  // Reached when the entropy mode changes or the library refuses the light option. The record goes
  // out with the configured layer count if that is wanted; after an entropy change it is pushed
  // again with the remembered count, otherwise the raised count stays.
  if (!changed) {
    const int32_t remembered = param_.iTemporalLayerNum;
    if (WantsConfiguredLayers()) param_.iTemporalLayerNum = temporal_layers_;
    ApplyParam();
    if (cabac_change) {
      param_.iTemporalLayerNum = remembered;
      ApplyParam();
    }
  }
  param_.iTargetBitrate = target_bps_;
  param_.fMaxFrameRate = frame_rate_;
  param_.sSpatialLayers[0].iSpatialBitrate = target_bps_;
  param_.sSpatialLayers[0].fFrameRate = frame_rate_;
  SBitrateInfo bitrate;
  bitrate.iLayer = kAllLayers;
  bitrate.iBitrate = target_bps_;
  Option(ENCODER_OPTION_BITRATE, &bitrate);
  float rate = frame_rate_;
  Option(ENCODER_OPTION_FRAME_RATE, &rate);
  ReadParamBack();

  // Multiplied in 64 bits so that large dimensions cannot overflow.
  const int64_t area = static_cast<int64_t>(width_) * height_;
  const int32_t level = tuning_.speed_level;
  if (!IsScreen() && (level == 1 || level == 2)) {
    int32_t preset;
    // Smaller pictures get a higher preset. At level 1, 640x360 is exactly 230400 and gives 1, and
    // 1280x720 gives 0. Level 2 shifts the limits up: 960x540 gives 2, 1280x720 exactly 1, and
    // 1920x1080 gives 0.
    if (level == 1) {
      preset = area < 230400 ? 2 : area <= 518400 ? 1 : 0;
    } else {
      preset = area < 921600 ? 2 : area == 921600 ? 1 : 0;
    }
    if (preset != param_.iPreset) {
      VIRO_LOG(kLogInfo, "info") << ", virod264 setPreset due to resolution change" << Bind();
      SetPreset(preset);
    }
  }
  // Screen content ends here: the presets and minimum QP below are for camera content only.
  if (IsScreen()) return kVideoEncoderOk;
  if (level == 0) {
    if (area > 129600) {
      // The tuning value is one higher than the preset it selects, so a setting of 3 gives preset
      // 2. This applies above 480x270, which is 129600 pixels.
      SetPreset(tuning_.large_picture_preset - 1);
    } else {
      VIRO_LOG(kLogInfo, "info") << ", virod264 setPreset=2 due to resolution less equal than "
                                    "480x270"
                                 << Bind();
      SetPreset(2);
    }
  }
  int32_t min_qp;
  // Above 76800 pixels, the area of 320x240, the minimum returns to the tuned camera value,
  // replacing one set through SetMinMaxQP. At or below it the minimum drops to 15, unless it is
  // already 15 or less, in which case nothing is sent.
  if (area > 76800) {
    min_qp = CameraMinQp();
  } else {
    if (min_qp_ < 16) return kVideoEncoderOk;
    min_qp = 15;
  }
  min_qp_ = min_qp;
  param_.iMinQp = min_qp;
  SMinMaxQp qp;
  qp.iMinQp = min_qp;
  qp.iMaxQp = max_qp_;
  Option(ENCODER_OPTION_MINMAX_QP, &qp);
  VIRO_LOG(kLogInfo, "info") << ", virod264 re-set minqp according to resolution: minqp=" << min_qp
                             << " maxqp=" << max_qp_ << Bind();
  return kVideoEncoderOk;
}

// Decodes the receiver's packed 64-bit entries in list order and passes them to the library. A bit
// set at position 47 or above marks a recovery request; anything else is a report. Order counts,
// because a report earlier in the list lengthens the interval applied to a request after it.
void ViroD264EncoderImpl::HandleFeedback(const VideoFrame& frame) {
  const int64_t now = NowMs();
  for (uint64_t entry : frame.feedback_) {
    const uint32_t idr_pic_id = static_cast<uint32_t>((entry >> 16) & 0xFFFF);
    if ((entry >> 47) != 0) {
      // Recovery layout: bits 0-15 last correct frame, 16-31 IDR id, 32-39 layer, 40-46 current
      // frame. 0x850200070009 gives last correct 9, IDR 7, layer 2 and current 5. The signed cast
      // lets 0xFFFF arrive as -1.
      const int32_t last_correct = static_cast<int16_t>(entry & 0xFFFF);
      const int32_t layer = static_cast<int32_t>((entry >> 32) & 0xFF);
      const int32_t current = static_cast<int32_t>((entry >> 40) & 0x7F);
      VIRO_LOG(kLogInfo, "info") << ", encoder received ltr recovery request, rpsi_nat_str="
                                 << entry << ", lastCorFn=" << last_correct
                                 << ", IDRNr=" << idr_pic_id << ", curFn=" << current << Bind();
      // If a report came within the last 5 seconds the interval is 3000 ms, otherwise 1000 ms. It
      // serves twice: it decides whether the library may answer with an IDR frame, and it spaces
      // out requests for screen content.
      const int64_t interval = last_report_ms_ >= 0 && now - last_report_ms_ < 5000 ? 3000 : 1000;
      const bool idr_allowed = now - last_key_frame_ms_ > interval;
      VIRO_LOG(kLogInfo, "info") << ", encoder receive LTR_RECOVERY_REQUEST! idrInterval="
                                 << interval << ", IAllowed=" << idr_allowed << Bind();
      // Only screen content is throttled; for camera content each request is forwarded, with
      // idr_allowed still limiting key frames.
      if (now - last_recovery_ms_ > interval || !IsScreen()) {
        SLTRRecoverRequest request;
        request.uiFeedbackType = kLtrRecoveryRequest;
        request.uiIDRPicId = idr_pic_id;
        request.iLastCorrectFrameNum = last_correct;
        request.iCurrentFrameNum = current;
        request.iLayerId = layer;
        request.bIDRFrameAllowed = idr_allowed;
        Option(ENCODER_OPTION_LTR_RECOVERY_REQUEST, &request);
        last_recovery_ms_ = now;
      }
      continue;
    }
    last_report_ms_ = now;
    // Report layout: bits 0-7 type, 16-31 IDR id, 32-46 frame number. 0xC00070004 is a marking
    // feedback for frame 12 of IDR 7.
    const uint32_t type = static_cast<uint32_t>(entry & 0xFF);
    const int32_t frame_num = static_cast<int32_t>((entry >> 32) & 0x7FFF);
    if (frame_num != 0 && type == kReportResolutionChange) {
      VIRO_LOG(kLogInfo, "info") << ", encoder received resolution changing feedback" << Bind();
    }
    if (frame_num == 0) {
      VIRO_LOG(kLogInfo, "info") << ", encoder received idr=" << idr_pic_id
                                 << " feedback, this=" << static_cast<const void*>(this) << Bind();
    }
    if (type == kLtrMarkingFeedback) {
      VIRO_LOG(kLogInfo, "info") << ", encoder received LTR_Marking_Feedback! frameNum="
                                 << frame_num << ", idrNr=" << idr_pic_id << Bind();
      SLTRMarkingFeedback feedback;
      feedback.uiFeedbackType = kLtrMarkingFeedback;
      feedback.uiIDRPicId = idr_pic_id;
      feedback.iLTRFrameNum = frame_num;
      Option(ENCODER_OPTION_LTR_MARKING_FEEDBACK, &feedback);
    }
  }
}

// Adjusts encoder effort to the measured encode time. Runs of slow or fast frames are counted
// against multiples of the frame rate, so the thresholds stand for seconds of video. Screen
// content switches the speedup index, camera content moves the preset.
void ViroD264EncoderImpl::AdaptSpeed(int32_t encode_ms) {
  const int32_t fps = static_cast<int32_t>(frame_rate_);
  if (fps <= 0) return;
  // Milliseconds times frame rate, so 1000 is exactly one frame's time budget. At 30 fps, 41 ms
  // gives 1230 and counts as slow, 30 ms gives 900 and is neutral, 20 ms gives 600 and is fast, 13
  // ms gives 390 and is also very fast.
  const int64_t p = static_cast<int64_t>(encode_ms) * fps;
  if (p >= 1201) {
    ++slow_count_;
    fast_count_ = 0;
    very_fast_count_ = 0;
  } else if (p >= 700) {
    // A single frame in the neutral band ends every run. A merely fast frame, between 400 and 699,
    // leaves very_fast_count_ as it was.
    slow_count_ = fast_count_ = very_fast_count_ = 0;
  } else {
    ++fast_count_;
    slow_count_ = 0;
    if (p <= 399) ++very_fast_count_;
  }
  const uint32_t slices = param_.sSpatialLayers[0].sSliceArgument.uiSliceNum;
  // At 30 fps this branch opens after 60 slow frames, but the changes inside need 90.
  if (slow_count_ >= 2 * fps) {
    if (IsScreen() && tuning_.auto_slicing && slices == 1) {
      slow_count_ = 0;  // the slice count stays as configured
    } else if (IsScreen()) {
      if (slow_count_ >= 3 * fps && param_.bEnableIBC && param_.iEncSpeedupIdx == 0) {
        VIRO_LOG(kLogInfo, "info") << ", encoding too slow: actual encT>1.2*default encT! lasts 3 "
                                      "seconds "
                                   << slow_count_ << " frames! set speedupIdx=1!" << Bind();
        SetSpeedup(1);
        slow_count_ = 0;
      }
    } else if (slow_count_ >= 3 * fps && preset_ > 0 && tuning_.speed_level > 0) {
      VIRO_LOG(kLogInfo, "info") << ", encoding too slow: actual encT>1.2*default encT! lasts 3 "
                                    "seconds "
                                 << slow_count_ << " frames! set preset=" << preset_ - 1 << Bind();
      SetPreset(preset_ - 1);
      slow_count_ = 0;
    }
    return;
  }
  // At 30 fps this is 150 fast frames without a slow or neutral one between them.
  if (fast_count_ < 5 * fps) return;
  bool changed = false;
  if (IsScreen()) {
    // Undoes the SetSpeedup(1) made when encoding was too slow.
    if (param_.iEncSpeedupIdx == 1 && param_.bEnableIBC) {
      VIRO_LOG(kLogInfo, "info") << ", encoding fast enough: actual encT<0.7*default encT! lasts 5 "
                                    "seconds "
                                 << fast_count_ << " frames! set speedupIdx=0" << Bind();
      SetSpeedup(0);
      changed = true;
    } else if (tuning_.auto_slicing && slices == 2 && very_fast_count_ >= 30 * fps) {
      very_fast_count_ = 0;  // the slice count stays as configured
    }
  } else if (tuning_.speed_level > 0) {
    // Up to preset 0, five fast seconds are enough for one step, so -1 becomes 0. Going from 1 to
    // 2 takes 30 seconds' worth of very fast frames, which is 900 at 30 fps.
    if (preset_ <= 0) {
      VIRO_LOG(kLogInfo, "info") << ", encoding fast enough: actual encT<0.7*default encT! lasts 5 "
                                    "seconds "
                                 << fast_count_ << " frames! set preset=" << preset_ + 1 << Bind();
      SetPreset(preset_ + 1);
      changed = true;
    } else if (preset_ == 1 && very_fast_count_ >= 30 * fps) {
      VIRO_LOG(kLogInfo, "info") << ", encoding fast enough: actual encT<0.4*default encT! lasts "
                                    "30 seconds "
                                 << very_fast_count_ << " frames! set preset=" << 2 << Bind();
      SetPreset(2);
      changed = true;
    }
  }
  // The counts restart only after a change. Without one they keep growing, and the conditions
  // above are tested again on each further fast frame.
  if (changed) fast_count_ = very_fast_count_ = 0;
}

// Encodes one picture synchronously and delivers it through the callback before returning. Changes
// that came with the frame or the tuning are applied first, then the library runs, then its output
// is checked, copied and described. Nothing is delivered when the library produces no bytes.
int32_t ViroD264EncoderImpl::Encode(std::shared_ptr<VideoFrame> frame, int32_t frame_type) {
  if (encoder_ == nullptr) {
    VIRO_LOG(kLogError, "info") << "virod264 not initialized" << Bind();
    return kVideoEncoderErrNoInstance;
  }
  if (callback_ == nullptr) {
    VIRO_LOG(kLogError, "info") << "callback is null" << Bind();
    return kVideoEncoderErrNoInstance;
  }
  if (!frame) return kVideoEncoderErrInvalidArgs;
  if (frame->format_ != kVideoInputI420) {
    VIRO_LOG(kLogError, "info") << "wrong frame type=" << frame->format_ << Bind();
    return kVideoEncoderErrInvalidArgs;
  }
  // The library reads every plane row: a frame without planes or with rows shorter than the
  // picture would be read out of bounds.
  const int32_t chroma_width = (frame->width_ + 1) / 2;
  if (frame->width_ < 1 || frame->height_ < 1 || !frame->DataY() || !frame->DataU() ||
      !frame->DataV() || frame->strides_[0] < frame->width_ || frame->strides_[1] < chroma_width ||
      frame->strides_[2] < chroma_width) {
    VIRO_LOG(kLogError, "info") << "invalid I420 planes, w=" << frame->width_
                                << ", h=" << frame->height_ << Bind();
    return kVideoEncoderErrInvalidArgs;
  }
  const int64_t t0 = NowMs();

  // Long-term reference can be withdrawn by new tuning after initialisation. The flag is cleared
  // by hand so that the next frame does not send the option again.
  if (!tuning_.long_term_reference && param_.bEnableLongTermReference) {
    SLTRConfig ltr;
    Option(ENCODER_OPTION_LTR, &ltr);
    param_.bEnableLongTermReference = false;
    VIRO_LOG(kLogInfo, "info") << "this=" << static_cast<const void*>(encoder_) << ", disable LTR"
                               << Bind();
  }
  if (frame->feedback_valid_) HandleFeedback(*frame);
  const int32_t request = frame->stream_request_;
  if (request == 1 || request == 2) {
    // In mode 0 the request counts only while the matching tool is still on, so repeated requests
    // do no further work. Other modes act on each request.
    const bool honour = mode_ != 0 || (request == 1 ? param_.bEnableIBC : param_.bEnableRCC);
    if (honour) {
      VIRO_LOG(kLogInfo, "info") << ", encoder received standard stream request=" << request
                                 << ", need to reset-encoder!" << Bind();
      SetStandardStream(request);
    }
  }
  // Frame type 0 means do not encode. It is tested only after feedback and stream requests have
  // been handled, so those still take effect on a frame that is not encoded.
  if (frame_type == 0) return kVideoEncoderOk;

  bool force_key_frame = false;
  if (mode_ != 0) {
    if (!IsScreen() && tuning_.camera_quality_mode) SetFastQP(true);
    // Outside mode 0, key requests are limited to one per 600 ms after the last recorded key
    // frame: with one at 10000, a request at 10600 is ignored and one at 10601 is honoured. A
    // negative time means none is recorded, and the request passes.
    force_key_frame = frame_type == kVideoFrameRequestKey &&
                      (last_key_frame_ms_ < 0 || t0 - last_key_frame_ms_ > kKeyFrameGuardMs);
  } else {
    force_key_frame = frame_type == kVideoFrameRequestKey;
  }
  if (force_key_frame) {
    encoder_->ForceIntraFrame(true, -1);
    VIRO_LOG(kLogInfo, "info") << ", force encode key frame" << Bind();
  }
  bool qp_limited = false;
  // For a while after a recorded key frame, pictures are coded with the coarser 35 to 51 range.
  // With an interval of 500 and a key frame at 10000, this covers frames starting before 10500.
  if (tuning_.qp_limit_after_key_frame && last_key_frame_ms_ >= 0 &&
      t0 - last_key_frame_ms_ < tuning_.key_frame_qp_limit_interval_ms) {
    VIRO_LOG(kLogInfo, "info") << ", set QP limit=" << 1 << " i_op_min_qplimit_interval_="
                               << tuning_.key_frame_qp_limit_interval_ms
                               << " last_key_frame=" << last_key_frame_ms_ << " now=" << t0
                               << Bind();
    qp_limited = SetQPLimit(0, 0) == kVideoEncoderOk;
  }

  if (frame->width_ != width_ || frame->height_ != height_) {
    const int32_t old_width = width_;
    const int32_t old_height = height_;
    // The members must hold the new size before the call, since SetResolution reads them rather
    // than taking arguments.
    width_ = frame->width_;
    height_ = frame->height_;
    const int64_t t = NowMs();
    SetResolution();
    if (callback_) {
      auto event = std::make_shared<VideoEncoderEventReconfigure>();
      event->implementation_name = implementation_name_;
      event->reason = kVideoEncoderReconfigureSize;
      event->old_width = old_width;
      event->old_height = old_height;
      event->new_width = width_;
      event->new_height = height_;
      event->cost = static_cast<int32_t>(NowMs() - t);
      RaiseEvent(std::move(event));
    }
  }

  SSourcePicture picture;
  picture.iColorFormat = videoFormatI420;
  picture.iStride[0] = frame->strides_[0];
  picture.iStride[1] = frame->strides_[1];
  picture.iStride[2] = frame->strides_[2];
  // The picture only borrows the frame's planes; the shared pointer held by this call keeps them
  // alive while the library reads them.
  picture.pData[0] = frame->MutableDataY();
  picture.pData[1] = frame->MutableDataU();
  picture.pData[2] = frame->MutableDataV();
  picture.iPicWidth = frame->width_;
  picture.iPicHeight = frame->height_;
  picture.uiTimeStamp = frame->pts_ms_;

  // Uses the previous frame's encode time, as this one has not been measured yet.
  if (tuning_.non_standard_scc || tuning_.speed_level > 0) AdaptSpeed(last_encode_ms_);

  // A standard stream gets the widest range used here, 1 to 51. The test looks at the mirror, so
  // once the read-back shows the range the option is not sent again.
  if (standard_stream_ && (param_.iMinQp > 1 || param_.iMaxQp <= 50)) {
    param_.iMinQp = 1;
    param_.iMaxQp = 51;
    SMinMaxQp qp;
    qp.iMinQp = 1;
    qp.iMaxQp = 51;
    Option(ENCODER_OPTION_MINMAX_QP, &qp);
    ReadParamBack();
  }
  // Raises the layer count on a running encoder. param_ then holds 3, so the push is not repeated
  // unless the library reports 1 again.
  if (tuning_.three_temporal_layers && param_.iTemporalLayerNum == 1) {
    VIRO_LOG(kLogInfo, "info") << "this=" << static_cast<const void*>(encoder_)
                               << ", virod264 set temporal layer num=3 from 1, due to !1v1 or bad "
                                  "network"
                               << Bind();
    param_.iTemporalLayerNum = 3;
    ApplyParam();
  } else if (IsScreen() && tuning_.temporal_layers_by_frame_rate && param_.iTemporalLayerNum == 2 &&
             kMaxFrameRate >= 10) {
    param_.iTemporalLayerNum = 3;
    VIRO_LOG(kLogInfo, "info") << ", virod264 set temporal layer num=3 from " << 2
                               << ", due to max fps(" << kMaxFrameRate << ") > 10" << Bind();
    ApplyParam();
  }

  // Counted before encoding, so failed attempts are included: if two calls fail and the third
  // succeeds, the first-frame event reports 3.
  ++submitted_frames_;
  // Cleared so that no layer or length from the previous picture can be taken for output of this
  // one.
  info_ = SFrameBitstreamInfo();
  const int64_t encode_start = NowMs();
  const int32_t result = encoder_->EncodeFrame(&picture, &info_);
  last_encode_ms_ = static_cast<int32_t>(NowMs() - encode_start);
  // Placed before the result check so that the normal limits return even when encoding fails.
  if (qp_limited) SetQPNormal();
  if (result != cmResultSuccess) {
    VIRO_LOG(kLogError, "info") << ", ViroD264 frame encoding failed, EncodeFrame ret=" << result
                                << Bind();
    RaiseError(kViroErrEncode, result);
    return kVideoEncoderError;
  }

  // Fires on the first successful EncodeFrame, even if that call turns out to have produced no
  // bytes. Its cost runs from t0 and so includes reconfiguration, not just the library call.
  if (!first_frame_done_) {
    VIRO_LOG(kLogInfo, "event") << "this=" << static_cast<const void*>(encoder_)
                                << ", first frame encoded" << Bind();
    auto event = std::make_shared<VideoEncodingFirstFrame>();
    event->implementation_name = implementation_name_;
    event->submitted_pictures = static_cast<uint16_t>(submitted_frames_ & 0xFFFF);
    event->init_cost = init_cost_ms_;
    event->cost = static_cast<int32_t>(NowMs() - t0);
    event->width = width_;
    event->height = height_;
    RaiseEvent(std::move(event));
    first_frame_done_ = true;
  }
  if (info_.eFrameType == videoFrameTypeIDR || info_.eFrameType == videoFrameTypeI) {
    VIRO_LOG(kLogInfo, "vlog") << "this=" << static_cast<const void*>(encoder_)
                               << ", ViroD264 frame encoding I frame ! IDRID=" << info_.uiIdrPicId
                               << ", w=" << width_ << ", h=" << height_
                               << ", picid=" << ((picture_id_ + 1) & 0x7FFF) << Bind();
  }

  // The library's lengths are checked before any byte is copied: a negative count or a sum
  // past the size field would copy out of bounds.
  if (info_.iLayerNum < 0 || info_.iLayerNum > MAX_LAYER_NUM_OF_FRAME) {
    RaiseError(kViroErrEncode, cmUnknownReason);
    return kVideoEncoderError;
  }
  int64_t encoded_bytes = 0;
  // The checked sums are kept per layer so that the copy loop below uses exactly the sizes that
  // were validated.
  int64_t layer_bytes[MAX_LAYER_NUM_OF_FRAME] = {};
  for (int32_t i = 0; i < info_.iLayerNum; ++i) {
    const SLayerBitstreamInfo& layer = info_.sLayerInfo[i];
    if (layer.iNalCount < 0 || (layer.iNalCount > 0 && layer.pNalLengthInByte == nullptr)) {
      RaiseError(kViroErrEncode, cmUnknownReason);
      return kVideoEncoderError;
    }
    for (int32_t n = 0; n < layer.iNalCount; ++n) {
      if (layer.pNalLengthInByte[n] < 0) {
        RaiseError(kViroErrEncode, cmUnknownReason);
        return kVideoEncoderError;
      }
      layer_bytes[i] += layer.pNalLengthInByte[n];
    }
    if (layer_bytes[i] > 0 && layer.pBsBuf == nullptr) {
      RaiseError(kViroErrEncode, cmUnknownReason);
      return kVideoEncoderError;
    }
    encoded_bytes += layer_bytes[i];
    if (encoded_bytes > std::numeric_limits<int32_t>::max()) {
      RaiseError(kViroErrEncode, cmUnknownReason);
      return kVideoEncoderError;
    }
  }
  // No output frame is built, so the callback is not called and picture_id_ does not advance,
  // which keeps delivered ids free of gaps. Only a skip by the library gets its own return code.
  if (encoded_bytes == 0) {
    if (info_.eFrameType == videoFrameTypeSkip) {
      VIRO_LOG(kLogInfo, "info") << "codec skip a frame if bitrate is not enough" << Bind();
      return kViroFrameSkipped;
    }
    return kVideoEncoderOk;
  }
  // Size of the I420 picture with chroma rounded up: 641x361 gives 231401 luma bytes plus 2 * 321
  // * 181 = 116202 chroma bytes, 347603 in total.
  const int64_t raw_bytes = static_cast<int64_t>(frame->width_) * frame->height_ +
                            2 * static_cast<int64_t>(chroma_width) * ((frame->height_ + 1) / 2);
  if (encoded_bytes > raw_bytes) {
    VIRO_LOG(kLogInfo, "info") << "Encoding produced more bytes than the original image "
                               << "data! Original bytes=" << raw_bytes
                               << ", encoded bytes=" << encoded_bytes << "." << Bind();
  }
  // Holds whichever is larger, so output that exceeds the raw size still fits. The buffer is
  // handed to the EncodedVideoFrame below and is not freed in this method.
  auto* payload =
      static_cast<uint8_t*>(std::malloc(static_cast<size_t>(std::max(raw_bytes, encoded_bytes))));
  if (payload == nullptr) return kVideoEncoderError;
  size_t offset = 0;
  for (int32_t i = 0; i < info_.iLayerNum; ++i) {
    // An empty layer may have a null pBsBuf, which the checks above allow, and memcpy must not be
    // given a null source.
    if (layer_bytes[i] == 0) continue;
    std::memcpy(payload + offset, info_.sLayerInfo[i].pBsBuf, static_cast<size_t>(layer_bytes[i]));
    offset += static_cast<size_t>(layer_bytes[i]);
  }

  SEncoderStatistics statistics;
  // Statistics only feed the reported QP and the log, so a failure falls back to default values
  // instead of dropping the frame.
  if (encoder_->GetOption(ENCODER_OPTION_GET_STATISTICS, &statistics) != cmResultSuccess) {
    statistics = SEncoderStatistics();
  }
  const int32_t out_type =
      info_.eFrameType == videoFrameTypeIDR ? kEncodedFrameKey
      : (info_.eFrameType >= videoFrameTypeI && info_.eFrameType <= videoFrameTypeIPMixed)
          ? kEncodedFrameDelta
          : 0;
  auto encoded = std::make_shared<EncodedVideoFrame>(
      payload, static_cast<int32_t>(encoded_bytes), frame->width_, frame->height_, ssrc_,
      frame->pts_ms_, frame->pts_us_, out_type, frame->rotation_, kVideoCodecH264);
  encoded->dts_us_ = frame->pts_us_;
  encoded->encoder_pts_us_ = frame->pts_us_;
  encoded->capture_time_ms_ = frame->capture_time_ms_;
  encoded->render_end_ms_ = frame->render_end_ms_;
  encoded->encode_start_ms_ = t0;
  encoded->encode_end_ms_ = NowMs();
  // With one configured layer the id is reported as 3, except when single_layer tuning forced that
  // count; otherwise it is the id of the library's first layer.
  encoded->temporal_id_ =
      temporal_layers_ == 1 && !tuning_.single_layer ? 3 : info_.sLayerInfo[0].uiTemporalId;
  if (out_type == kEncodedFrameDelta) {
    int32_t difference = info_.iPoc - info_.iRefPoc;
    VIRO_LOG(kLogVerbose, "vlog") << ", idrid=" << info_.uiIdrPicId << " poc=" << info_.iPoc
                                  << Bind();
    // The order count wraps at 65536: a picture at 2 that refers to 65534 gives -65532, and adding
    // the modulus yields the true distance of 4.
    if (difference < 0) {
      difference += kPocModulo;
      VIRO_LOG(kLogVerbose, "vlog")
          << ", refpoc=" << info_.iRefPoc << ". Poc reached max and re-start" << Bind();
    }
    if (difference >= 0 && difference < kMaxRefPocDistance) {
      // Half the order count distance is stored, so a picture at 10 referring to 6 gets a delta of
      // 2. Distances of 10 or more leave the field at its initial value.
      encoded->reference_delta_ = static_cast<uint8_t>(difference / 2);
    } else {
      VIRO_LOG(kLogVerbose, "vlog")
          << ", ViroD264 frame encoding ltr recovery frame"
          << ", ref_pic_id_delta=" << difference << ", picid=" << picture_id_
          << ", curPoc=" << info_.iPoc << ", refPoc=" << info_.iRefPoc << Bind();
    }
  }
  // Ids have 15 bits, so 32767 is followed by 0. The advance happens only here, once a frame is
  // certain to be delivered.
  picture_id_ = static_cast<uint16_t>((picture_id_ + 1) & 0x7FFF);
  encoded->picture_id_ = picture_id_;
  encoded->non_standard_scc_ = param_.bEnableIBC ? 1 : 0;
  encoded->non_standard_rcc_ = param_.bEnableRCC ? 1 : 0;
  encoded->key_flag_ = out_type == kEncodedFrameKey ? 1 : 0;
  // Limited to 255 first, because the field is one byte and a larger value would wrap to a
  // misleadingly small one.
  encoded->qp_ = static_cast<uint8_t>(std::min<uint32_t>(statistics.uiAverageFrameQP, 255));
  if (tuning_.psnr) {
    encoded->psnr_ = (8.0f * info_.fPsnrY + info_.fPsnrU + info_.fPsnrV) / 8.0f;
  }
  VIRO_LOG(kLogVerbose, "vlog") << "encoded qp=" << statistics.uiAverageFrameQP
                                << ", bps=" << statistics.uiBitRate
                                << ", fps=" << statistics.fLatestFrameRate
                                << ", target bps=" << target_bps_ << ", target fps=" << frame_rate_
                                << ", T" << static_cast<int>(encoded->temporal_id_)
                                << ", qp range [" << param_.iMinQp << ", " << param_.iMaxQp << "]"
                                << ", fastqp=" << param_.bRCFastConverge
                                << ", sameMinMaxQpSvc=" << same_min_max_qp_svc_
                                << ", this=" << static_cast<const void*>(encoder_)
                                << ", w=" << frame->width_ << ", h=" << frame->height_
                                << ", len=" << encoded_bytes << ", ftype=" << out_type
                                << ", preset=" << preset_ << ", pictureid=" << picture_id_
                                << ", encT=" << last_encode_ms_ << Bind();
  // A key frame that is the very first output is not recorded, so the start of a stream triggers
  // neither the 600 ms guard nor the QP limit after key frames.
  if (out_type == kEncodedFrameKey && frame_output_before_) last_key_frame_ms_ = NowMs();
  frame_output_before_ = true;
  VIRO_LOG(kLogVerbose, "vlog") << "mode_=" << mode_ << " type=" << out_type
                                << " len=" << encoded_bytes << " qp=" << statistics.uiAverageFrameQP
                                << " tid=" << static_cast<int>(encoded->temporal_id_) << Bind();
  // Comes last, after the picture id, key frame time and other state are updated, so a handler
  // that calls back into the adapter sees this frame as complete.
  callback_->OnEncodedImage(std::move(encoded));
  return kVideoEncoderOk;
}

}  // namespace avbase
