/*
 * Puts one encoder interface in front of a software and a platform encoder and decides, picture by
 * picture, which one works. The constructor creates them, InitEncode picks the starting one, and
 * Encode may move real_encoder_, a plain pointer to one of the two owned objects. Rates and shared
 * options go to both so that a switch needs no catching up, except while the software set-up is
 * deferred: then they are stored and PrepareSoftware replays them. Calls sent to both return the
 * result of the one in use. Once fallback_ is set, Encode stops choosing until InitEncode or
 * Release clears it.
 */
#include "common/video/video_encoder/factory/dynamic_video_encoder.h"

#include <algorithm>

#include "common/rtcore/rtc_base/device_status.h"
#include "common/rtcore/rtc_base/video_frame.h"
#include "common/video/frame_buffer/video_frame_i420.h"
#include "common/video/video_encoder/encoder_log.h"
#include "common/video/video_encoder/factory/dynamic_video_encoder_factory.h"

namespace avbase {
namespace {

constexpr char kLogFile[] = "dynamic_video_encoder.cc";

// An absent key reads as an empty string, so callers cannot tell it from a key with an empty
// value.
std::string FindParameter(const VideoEncoderFormat& format, const char* key) {
  auto it = format.parameters.find(key);
  return it == format.parameters.end() ? std::string() : it->second;
}

bool Accepts(VideoEncoder* encoder, int32_t storage) {
  const std::vector<int32_t> types = encoder->GetSupportedInputTypes();
  return std::find(types.begin(), types.end(), storage) != types.end();
}

// An I420 copy of a pixel-buffer picture, carrying its times, side values and feedback.
std::shared_ptr<VideoFrame> I420Copy(const VideoFrame& frame) {
  std::shared_ptr<VideoFrame> copy = ToI420(frame);
  if (!copy) return nullptr;
  // A field added to VideoFrame must be considered here too, or a converted picture carries
  // whatever ToI420 left in it.
  copy->rotation_ = frame.rotation_;
  copy->kind_ = frame.kind_;
  copy->color_space_ = frame.color_space_;
  copy->id_ = frame.id_;
  copy->reserved_ = frame.reserved_;
  copy->source_ = frame.source_;
  copy->pts_ms_ = frame.pts_ms_;
  copy->pts_us_ = frame.pts_us_;
  copy->capture_time_ms_ = frame.capture_time_ms_;
  copy->render_end_ms_ = frame.render_end_ms_;
  copy->feedback_valid_ = frame.feedback_valid_;
  copy->feedback_ = frame.feedback_;
  copy->stream_request_ = frame.stream_request_;
  return copy;
}

}  // namespace

// Logs the address of this, so it works only inside member functions.
#define DYN_LOG(sev, tag) ENCODER_LOG(sev, kLogFile, "DynamicVideoEncoder", this, tag)

// Only the exact text "true" turns switching on; "True" or "1" leaves the stream on its starting
// encoder unless that one fails. The preferred type starts as the requested type, so a dynamic
// stream has no reason to switch until the option or the background state changes.
DynamicVideoEncoder::DynamicVideoEncoder(const VideoEncoderFormat& format,
                                         DynamicVideoEncoderFactory* factory)
    : type_(format.implementation_type),
      factory_(factory),
      stream_label_(FindParameter(format, kVideoEncoderParamStreamLabel)),
      is_dynamic_(FindParameter(format, kVideoEncoderParamEnableDynamic) == "true"),
      preferred_type_(format.implementation_type) {
  DYN_LOG(kLogInfo, "api") << "ctor, type=" << type_ << ", is dynamic=" << is_dynamic_
                           << ", bind={stream=" << stream_label_ << "}";
  CreateEncoders(format);
}

DynamicVideoEncoder::~DynamicVideoEncoder() {
  DYN_LOG(kLogInfo, "api") << "dtor";
  // The software encoder is released only if InitEncode was called on it, since its set-up may
  // still be deferred; the platform encoder is released whenever it exists.
  if (software_encoder_ && software_set_up_) software_encoder_->Release();
  if (hardware_encoder_) hardware_encoder_->Release();
  software_encoder_.reset();
  hardware_encoder_.reset();
}

std::string DynamicVideoEncoder::Bind() const { return ", bind={stream=" + stream_label_ + "}"; }

// The software encoder is created even for a hardware stream, because it is the fallback. A
// software stream gets a platform encoder only when dynamic. If creation leaves nothing to use,
// real_encoder_ stays null and the calls that need an encoder return kVideoEncoderError.
void DynamicVideoEncoder::CreateEncoders(const VideoEncoderFormat& format) {
  if (!software_encoder_ && factory_) {
    software_encoder_ = factory_->CreateRealEncoder(kVideoEncoderSoftware, format, stream_label_);
    DYN_LOG(kLogInfo, "info") << "create software encoder "
                              << (software_encoder_ ? "succeed" : "fail")
                              << ", bind={stream=" << stream_label_ << ", software_encoder_="
                              << static_cast<const void*>(software_encoder_.get()) << "}";
  }
  const bool wants_hardware = format.implementation_type == kVideoEncoderHardware;
  if ((is_dynamic_ || wants_hardware) && !hardware_encoder_ && factory_) {
    hardware_encoder_ = factory_->CreateRealEncoder(kVideoEncoderHardware, format, stream_label_);
    DYN_LOG(kLogInfo, "info") << "create hardware encoder "
                              << (hardware_encoder_ ? "succeed" : "fail")
                              << ", bind={stream=" << stream_label_ << ", hardware_encoder_="
                              << static_cast<const void*>(hardware_encoder_.get()) << "}";
  }
  if (wants_hardware && hardware_encoder_) {
    real_encoder_ = hardware_encoder_.get();
  } else {
    real_encoder_ = software_encoder_.get();
    if (wants_hardware) {
      DYN_LOG(kLogWarning, "info")
          << "failed to create hardware encoder, fallback to software encoder"
          << ", bind={stream=" << stream_label_
          << ", hardware_encoder_=" << static_cast<const void*>(hardware_encoder_.get()) << "}";
    }
  }
  DYN_LOG(kLogInfo, "info") << "create real encoder=" << static_cast<const void*>(real_encoder_);
}

int32_t DynamicVideoEncoder::InitEncode(const VideoEncoderSettings& settings, int32_t mode) {
  DYN_LOG(kLogInfo, "api") << "init encode" << Bind();
  if (!real_encoder_) {
    DYN_LOG(kLogError, "info") << "null encoder" << Bind();
    return kVideoEncoderError;
  }
  // Rates and options stored for an earlier start must not be replayed into this one.
  ForgetDeferredSoftware();
  fallback_ = false;
  // False also when a hardware stream has no platform encoder; the code below then takes the
  // software path and marks it as a fallback.
  const bool hardware_first = type_ == kVideoEncoderHardware && hardware_encoder_;
  int32_t hw = hardware_first ? hardware_encoder_->InitEncode(settings, mode) : kVideoEncoderError;
  if (hardware_first && hw == kVideoEncoderOk) {
    // The software encoder is set up only when a switch or a fallback first needs it: most
    // streams never use it, and its set-up costs tens of milliseconds and its buffers.
    real_encoder_ = hardware_encoder_.get();
    background_switch_to_software_ = settings.switch_to_software_in_background;
    // Not ready until PrepareSoftware has run, even if an earlier InitEncode had set the software
    // encoder up.
    software_ready_ = false;
    if (software_encoder_) {
      software_deferred_ = true;
      deferred_settings_ = settings;
      deferred_mode_ = mode;
    }
    return hw;
  }
  const int32_t sw = software_encoder_ ? SetUpSoftware(settings, mode) : kVideoEncoderError;
  software_ready_ = sw == kVideoEncoderOk;
  // A dynamic software stream initialises its platform encoder now, because the switch in Encode
  // calls no InitEncode. When the platform encoder was tried first and failed, it is not tried
  // again here.
  if (!hardware_first && hardware_encoder_) hw = hardware_encoder_->InitEncode(settings, mode);
  if (type_ != kVideoEncoderHardware) {
    real_encoder_ = software_encoder_.get();
    // A software encoder that cannot run would drop every picture: stay on the platform one.
    if (!software_ready_ && hardware_encoder_ && hw == kVideoEncoderOk) {
      DYN_LOG(kLogError, "info") << "software encoder init failed (" << sw
                                 << "), stay on hardware encoder" << Bind();
      real_encoder_ = hardware_encoder_.get();
      background_switch_to_software_ = settings.switch_to_software_in_background;
    }
  } else {
    real_encoder_ = software_encoder_.get();
    // Stops Encode from switching back to the platform encoder that has just failed to start.
    fallback_ = true;
    DYN_LOG(kLogError, "info") << "hardware encoder init failed, fallback to software encoder"
                               << Bind();
  }
  return real_encoder_ == software_encoder_.get() ? sw : hw;
}

int32_t DynamicVideoEncoder::SetUpSoftware(const VideoEncoderSettings& settings, int32_t mode) {
  // Set before the call and whatever its result, so a failed InitEncode is still followed by a
  // Release.
  software_set_up_ = true;
  return software_encoder_->InitEncode(settings, mode);
}

// Makes at most one attempt per InitEncode: the deferral is cleared before the set-up runs, so
// after a failure later calls just return false. With no deferral pending it only reports whether
// the earlier set-up worked.
bool DynamicVideoEncoder::PrepareSoftware() {
  if (software_deferred_) {
    software_deferred_ = false;
    const int32_t sw = SetUpSoftware(deferred_settings_, deferred_mode_);
    software_ready_ = sw == kVideoEncoderOk;
    DYN_LOG(kLogInfo, "info") << "software encoder set up on first use, result=" << sw << Bind();
    if (software_ready_) {
      // What the stream was told since its start, in the order it was told.
      if (deferred_rates_) {
        software_encoder_->SetRates(deferred_rates_->first, deferred_rates_->second);
      }
      for (const auto& option : deferred_options_) software_encoder_->SetOption(option);
    }
    // Dropped after a failed set-up too; from here on SetRates and SetOption reach the software
    // encoder directly.
    deferred_rates_.reset();
    deferred_options_.clear();
  }
  return SoftwareUsable();
}

void DynamicVideoEncoder::ForgetDeferredSoftware() {
  software_deferred_ = false;
  deferred_rates_.reset();
  deferred_options_.clear();
}

int32_t DynamicVideoEncoder::Release() {
  DYN_LOG(kLogInfo, "api") << "release encoder" << Bind();
  // A software encoder never set up has nothing to release.
  const int32_t sw = software_encoder_ && software_set_up_ ? software_encoder_->Release() : 0;
  // Keeps the destructor from releasing the software encoder a second time.
  software_set_up_ = false;
  const int32_t hw = hardware_encoder_ ? hardware_encoder_->Release() : 0;
  ForgetDeferredSoftware();
  fallback_ = false;
  return real_encoder_ == software_encoder_.get() ? sw : hw;
}

int32_t DynamicVideoEncoder::RegisterEncodeCompleteCallback(VideoEncoderCallback* callback) {
  DYN_LOG(kLogInfo, "api") << "register encoder callback" << Bind();
  if (!real_encoder_) {
    DYN_LOG(kLogError, "info") << "null encoder" << Bind();
    return kVideoEncoderError;
  }
  // Kept for the switch events raised here. The encoders get the same pointer and call it
  // themselves, the software one even before its set-up.
  callback_ = callback;
  const int32_t sw = software_encoder_ ? software_encoder_->RegisterEncodeCompleteCallback(callback)
                                       : kVideoEncoderError;
  const int32_t hw = hardware_encoder_ ? hardware_encoder_->RegisterEncodeCompleteCallback(callback)
                                       : kVideoEncoderError;
  return real_encoder_ == software_encoder_.get() ? sw : hw;
}

// Runs on the thread that called Encode and does nothing when no callback is registered.
void DynamicVideoEncoder::RaiseSwitch(int32_t direction, bool is_fallback, int32_t result) {
  if (!callback_) return;
  auto event = std::make_shared<VideoEncoderEventImpSwitch>();
  event->direction = direction;
  event->cached_hardware_encoder = true;
  event->is_fallback = is_fallback;
  event->result = result;
  callback_->OnEncoderEvent(std::move(event));
}

int32_t DynamicVideoEncoder::EncodeOn(VideoEncoder* encoder,
                                      const std::shared_ptr<VideoFrame>& frame,
                                      int32_t frame_type) {
  // Recorded before the conversion, so a picture that cannot be converted does not lose the
  // request. If a key request is refused and the next picture is an ordinary one, that picture is
  // sent as a key frame.
  if (frame_type == kVideoFrameRequestKey) key_frame_pending_ = true;
  std::shared_ptr<VideoFrame> input = frame;
  // A null frame skips the conversion and goes to the encoder as it is.
  if (frame && frame->format_ == kVideoInputPixelBuffer &&
      !Accepts(encoder, kVideoInputPixelBuffer)) {
    input = I420Copy(*frame);
    if (!input) {
      DYN_LOG(kLogError, "info") << "failed to convert pixel buffer to I420" << Bind();
      return kVideoEncoderError;
    }
  }
  const int32_t result =
      encoder->Encode(input, key_frame_pending_ ? kVideoFrameRequestKey : frame_type);
  if (result == kVideoEncoderOk) key_frame_pending_ = false;
  return result;
}

int32_t DynamicVideoEncoder::EncodeFirstOn(VideoEncoder* encoder,
                                           const std::shared_ptr<VideoFrame>& frame) {
  // The encoder's own stream may have ended with a key frame moments ago: its limit on
  // repeated key requests must not turn the first picture after the switch into a P-frame
  // that refers to pictures the receiver saw before the other encoder's stream.
  encoder->SetOption(std::make_shared<VideoEncoderOptionBase>(kVideoEncoderOptionStreamRestart, 1));
  // Passing the key request through EncodeOn keeps it pending if this encoder refuses the picture,
  // so it carries over to the next attempt.
  return EncodeOn(encoder, frame, kVideoFrameRequestKey);
}

int32_t DynamicVideoEncoder::FallBack(const std::shared_ptr<VideoFrame>& frame, const char* what,
                                      int32_t direction) {
  // Must come before real_encoder_ changes: without a usable software encoder the stream stays on
  // the platform one and the caller gets the failure code.
  if (!PrepareSoftware()) {
    DYN_LOG(kLogError, "info") << what << kVideoEncoderErrHardwareFallback
                               << ", no software encoder to fall back to" << Bind();
    return kVideoEncoderErrHardwareFallback;
  }
  real_encoder_ = software_encoder_.get();
  fallback_ = true;
  DYN_LOG(kLogError, "info") << what << kVideoEncoderErrHardwareFallback
                             << ", fallback to software encoder" << Bind();
  // The event is raised before the picture is encoded, so the callback learns of the change ahead
  // of the first software output.
  RaiseSwitch(direction, true, 1);
  // Encodes the same picture the platform encoder refused, so the failure itself does not drop it.
  return EncodeFirstOn(real_encoder_, frame);
}

int32_t DynamicVideoEncoder::Encode(std::shared_ptr<VideoFrame> frame, int32_t frame_type) {
  if (!real_encoder_) {
    DYN_LOG(kLogError, "info") << "null encoder" << Bind();
    return kVideoEncoderError;
  }
  // After a fallback neither the preferred implementation nor the background state is looked at.
  if (fallback_) return EncodeOn(real_encoder_, frame, frame_type);
  if (is_dynamic_) {
    bool want_hardware = preferred_type_ == kVideoEncoderHardware;
    // Loaded afresh for each picture, so a move to the background takes effect at the next one.
    rtc::DeviceStatus status;
    status.Load();
    // The background can only take hardware away, and only if the settings asked for it. With
    // hardware preferred and the setting on, entering the background gives software and returning
    // gives hardware again.
    if (status.app_background) want_hardware = want_hardware && !background_switch_to_software_;
    auto option = std::make_shared<VideoEncoderOptionBase>(kVideoEncoderOptionImplementation, 0);
    // The encoder in use is asked what it is; one that cannot answer counts as software.
    const int32_t current =
        real_encoder_->GetOption(option) == kVideoEncoderOk ? option->value : kVideoEncoderSoftware;
    if (current == kVideoEncoderSoftware && want_hardware && hardware_encoder_) {
      DYN_LOG(kLogInfo, "event") << "switch to hardware encoder" << Bind();
      real_encoder_ = hardware_encoder_.get();
      const int32_t result = EncodeFirstOn(real_encoder_, frame);
      const bool failed = result == kVideoEncoderErrHardwareFallback;
      // Raised after the encode, unlike the switch to software, because the event carries its
      // outcome: 1 for a platform failure, 0 otherwise. Other errors count as a completed switch
      // and are returned below.
      RaiseSwitch(kVideoEncoderSwitchToHardware, false, failed ? 1 : 0);
      if (!failed) return result;
      // The callback then sees two events for one picture: the failed switch, and the fallback if
      // the software encoder is usable.
      return FallBack(frame, "switch to hardware encoder error=", kVideoEncoderSwitchToHardware);
    }
    if (current == kVideoEncoderHardware && !want_hardware && software_encoder_) {
      // The first switch pays for the deferred set-up here, while the platform encoder is still
      // the one in use, so a failure changes nothing and the picture is encoded below.
      if (PrepareSoftware()) {
        DYN_LOG(kLogInfo, "event") << "switch to software encoder" << Bind();
        // The platform encoder delivers on its own thread: frames it still holds would reach
        // the callback after the software encoder's key frame and interleave two streams.
        real_encoder_->CompleteFrames();
        real_encoder_ = software_encoder_.get();
        RaiseSwitch(kVideoEncoderSwitchToSoftware, false, 0);
        return EncodeFirstOn(real_encoder_, frame);
      }
      if (!software_refusal_logged_) {
        // Never cleared, so the refusal is logged once in this object's life and not for each
        // picture.
        software_refusal_logged_ = true;
        DYN_LOG(kLogError, "info")
            << "software encoder not initialized, stay on hardware encoder" << Bind();
      }
    }
  }
  const int32_t result = EncodeOn(real_encoder_, frame, frame_type);
  if (result != kVideoEncoderErrHardwareFallback) return result;
  // The software encoder has nothing to fall back to, so its own failure code goes straight to the
  // caller.
  if (real_encoder_ != hardware_encoder_.get()) return result;
  return FallBack(frame, "encode error=", kVideoEncoderSwitchToSoftware);
}

int32_t DynamicVideoEncoder::CompleteFrames() {
  return real_encoder_ ? real_encoder_->CompleteFrames() : kVideoEncoderError;
}

std::vector<int32_t> DynamicVideoEncoder::GetSupportedInputTypes() {
  // The answer can change at a switch. A caller that still sends pixel buffers after a move to an
  // I420-only encoder is served by the conversion in EncodeOn.
  return real_encoder_ ? real_encoder_->GetSupportedInputTypes() : std::vector<int32_t>();
}

int32_t DynamicVideoEncoder::SetRates(uint32_t bitrate_bps, uint32_t framerate) {
  if (!real_encoder_) return kVideoEncoderError;
  int32_t sw = kVideoEncoderError;
  if (software_deferred_) {
    // Replaces the earlier pair: 500000 at 15 followed by 800000 at 30 leaves only 800000 at 30 to
    // replay.
    deferred_rates_.emplace(bitrate_bps, framerate);
  } else if (software_encoder_) {
    sw = software_encoder_->SetRates(bitrate_bps, framerate);
  }
  const int32_t hw =
      hardware_encoder_ ? hardware_encoder_->SetRates(bitrate_bps, framerate) : kVideoEncoderError;
  // While the software set-up is deferred the platform encoder is in use, so the unset sw value is
  // not what the caller gets.
  return real_encoder_ == software_encoder_.get() ? sw : hw;
}

int32_t DynamicVideoEncoder::SetOption(std::shared_ptr<VideoEncoderOptionBase> option) {
  if (!option) return kVideoEncoderErrInvalidArgs;
  DYN_LOG(kLogVerbose, "api") << "set option=" << option->id << Bind();
  // Handled before the deferral, so this option is neither stored nor replayed to the software
  // encoder.
  if (option->id == kVideoEncoderOptionHardwareOnly) {
    return hardware_encoder_ ? hardware_encoder_->SetOption(option) : kVideoEncoderError;
  }
  if (option->id == kVideoEncoderOptionPreferredImplementation) {
    // Only recorded: the next Encode of a dynamic stream acts on it, so no switch happens without
    // a picture. A stream that is not dynamic accepts the option and keeps its encoder.
    preferred_type_ = option->value;
    return kVideoEncoderOk;
  }
  if (!software_encoder_ && !hardware_encoder_) return kVideoEncoderError;
  const int32_t hw = hardware_encoder_ ? hardware_encoder_->SetOption(option) : kVideoEncoderError;
  int32_t sw = kVideoEncoderError;
  if (software_deferred_) {
    // Kept for the set-up: only the latest value of each option, after the ones set before it.
    deferred_options_.erase(
        std::remove_if(deferred_options_.begin(), deferred_options_.end(),
                       [&](const auto& kept) { return kept->id == option->id; }),
        deferred_options_.end());
    // Setting A=1, B=2, A=3 leaves B=2, A=3, which is the order of the replay.
    deferred_options_.push_back(option);
  } else if (software_encoder_) {
    sw = software_encoder_->SetOption(option);
  }
  return real_encoder_ == software_encoder_.get() ? sw : hw;
}

int32_t DynamicVideoEncoder::GetOption(std::shared_ptr<VideoEncoderOptionBase> option) {
  if (!option) return kVideoEncoderErrInvalidArgs;
  DYN_LOG(kLogVerbose, "api") << "get option=" << option->id << Bind();
  // Only the encoder in use answers, so the same query may give another value after a switch.
  return real_encoder_ ? real_encoder_->GetOption(option) : kVideoEncoderError;
}

}  // namespace avbase
