// The encoder the plugin drives: it owns a software encoder and, when asked for, a platform
// encoder, forwards every call to the one in use and, before a picture, switches between them
// as the preferred implementation (option 200) or the application's background state asks.
// A platform failure (-13) moves it to the software encoder until Release. Every switch is an
// implementation-switch event, and the picture that triggers it is encoded as a key frame.
//
// Beyond that contract: a pixel-buffer picture headed for an encoder that takes only I420 is
// converted first; a key-frame request stays pending until an encoder accepts a picture; and a
// software encoder that failed to initialise is never switched to (the stream stays on the
// platform encoder, or reports the platform failure). Behind a platform encoder that started,
// the software encoder is initialised only when first switched to, and then given the rates
// and the latest value of each option set since.
//
// Not thread-safe: the plugin's queue calls everything. Events of the platform encoder's
// output thread reach the callback directly, not through this class.
#ifndef COMMON_VIDEO_VIDEO_ENCODER_FACTORY_DYNAMIC_VIDEO_ENCODER_H_
#define COMMON_VIDEO_VIDEO_ENCODER_FACTORY_DYNAMIC_VIDEO_ENCODER_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/video/video_encoder/video_encoder.h"

namespace avbase {

class DynamicVideoEncoderFactory;

class DynamicVideoEncoder : public VideoEncoder {
 public:
  // Takes both encoders from `factory` (used only here).
  DynamicVideoEncoder(const VideoEncoderFormat& format, DynamicVideoEncoderFactory* factory);
  ~DynamicVideoEncoder() override;

  DynamicVideoEncoder(const DynamicVideoEncoder&) = delete;
  DynamicVideoEncoder& operator=(const DynamicVideoEncoder&) = delete;

  int32_t InitEncode(const VideoEncoderSettings& settings, int32_t mode) override;
  int32_t Release() override;
  int32_t RegisterEncodeCompleteCallback(VideoEncoderCallback* callback) override;
  int32_t Encode(std::shared_ptr<VideoFrame> frame, int32_t frame_type) override;
  int32_t CompleteFrames() override;
  std::vector<int32_t> GetSupportedInputTypes() override;
  int32_t SetRates(uint32_t bitrate_bps, uint32_t framerate) override;
  int32_t SetOption(std::shared_ptr<VideoEncoderOptionBase> option) override;
  int32_t GetOption(std::shared_ptr<VideoEncoderOptionBase> option) override;

  bool is_dynamic() const { return is_dynamic_; }
  bool fallback() const { return fallback_; }
  VideoEncoder* real_encoder() const { return real_encoder_; }
  VideoEncoder* software_encoder() const { return software_encoder_.get(); }
  VideoEncoder* hardware_encoder() const { return hardware_encoder_.get(); }

 private:
  std::string Bind() const;
  void CreateEncoders(const VideoEncoderFormat& format);
  // Encodes on `encoder`, converting the picture when the encoder cannot take its storage.
  int32_t EncodeOn(VideoEncoder* encoder, const std::shared_ptr<VideoFrame>& frame,
                   int32_t frame_type);
  // The first picture on the encoder just switched to: a key frame, whatever came before.
  int32_t EncodeFirstOn(VideoEncoder* encoder, const std::shared_ptr<VideoFrame>& frame);
  // The rest of a platform failure: onto the software encoder for good, or -13 without one.
  int32_t FallBack(const std::shared_ptr<VideoFrame>& frame, const char* what, int32_t direction);
  void RaiseSwitch(int32_t direction, bool is_fallback, int32_t result);
  bool SoftwareUsable() const { return software_encoder_ && software_ready_; }
  // Initialises a deferred software encoder; true when the software encoder can take pictures.
  bool PrepareSoftware();
  int32_t SetUpSoftware(const VideoEncoderSettings& settings, int32_t mode);
  void ForgetDeferredSoftware();

  int32_t type_;
  VideoEncoder* real_encoder_ = nullptr;
  std::unique_ptr<VideoEncoder> software_encoder_;
  std::unique_ptr<VideoEncoder> hardware_encoder_;
  DynamicVideoEncoderFactory* factory_;
  VideoEncoderCallback* callback_ = nullptr;
  std::string stream_label_;
  bool is_dynamic_ = false;
  int32_t preferred_type_;
  bool fallback_ = false;
  bool background_switch_to_software_ = false;
  bool software_ready_ = false;     // the software encoder's InitEncode succeeded
  bool key_frame_pending_ = false;  // a requested key frame not yet accepted by an encoder
  bool software_refusal_logged_ = false;
  // The software encoder's initialisation waits for its first use.
  bool software_deferred_ = false;
  bool software_set_up_ = false;  // InitEncode called since construction or the last Release
  VideoEncoderSettings deferred_settings_;
  int32_t deferred_mode_ = 0;
  std::optional<std::pair<uint32_t, uint32_t>> deferred_rates_;  // bitrate (bit/s), frame rate
  std::vector<std::shared_ptr<VideoEncoderOptionBase>> deferred_options_;
};

}  // namespace avbase

#endif  // COMMON_VIDEO_VIDEO_ENCODER_FACTORY_DYNAMIC_VIDEO_ENCODER_H_
