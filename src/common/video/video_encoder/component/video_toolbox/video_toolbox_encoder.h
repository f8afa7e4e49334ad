// The hardware H.264/HEVC encoder: feeds pictures to the platform compression session and
// turns the session's samples into Annex B encoded frames for the registered callback.
//
// Every operation is called from the owner's queue. Encoded frames, the first-frame event
// and output failures arrive on the session's output thread. The state both sides touch
// (key-frame time, first-frame flag, picture id, output timing, the bitstream parser, the
// callback, and the codec type, mode and B-frames flag InitEncode may rewrite) sits behind
// one mutex; a session is invalidated (its output thread joined) before it is replaced or
// released, so no output overlaps a reset. The mutex is never held
// while the session is invalidated or the callback runs.
//
// The session is created by the first Encode and rebuilt when the picture size changes, the
// input pool is gone or 2000 ms or more passed since the previous Encode; the first picture
// after a rebuild is a key frame.
#ifndef COMMON_VIDEO_VIDEO_ENCODER_COMPONENT_VIDEO_TOOLBOX_VIDEO_TOOLBOX_ENCODER_H_
#define COMMON_VIDEO_VIDEO_ENCODER_COMPONENT_VIDEO_TOOLBOX_VIDEO_TOOLBOX_ENCODER_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/rtcore/common_video/h264/h264_bitstream_parser.h"
#include "common/rtcore/rtc_base/color_space.h"
#include "common/video/video_encoder/video_encoder.h"

namespace platform {
class CompressionSession;
class PixelBuffer;
class PixelBufferPool;
class SampleBuffer;
}  // namespace platform

namespace avbase {

// Major codes of the error events.
constexpr int32_t kVtErrCreateSession = -11101001;
constexpr int32_t kVtErrDataRateLimits = -11101002;
constexpr int32_t kVtErrNoPixelBuffer = -11101003;
constexpr int32_t kVtErrCopyFrame = -11101004;
constexpr int32_t kVtErrCropAndScale = -11101005;
constexpr int32_t kVtErrSubmit = -11101006;
constexpr int32_t kVtErrEncodeOutput = -11101007;

// Reasons of a session rebuild beyond a size change.
constexpr int32_t kVideoEncoderReconfigurePool = 2;
constexpr int32_t kVideoEncoderReconfigurePause = 3;

class VideoToolboxEncoder : public VideoEncoder {
 public:
  // What travels with each submitted picture and comes back with its sample.
  struct FrameEncodeParams {
    VideoToolboxEncoder* encoder = nullptr;
    int32_t width = 0;
    int32_t height = 0;
    int64_t pts_ms = 0;
    int64_t pts_us = 0;
    int64_t encode_start_ms = 0;
    int64_t capture_time_ms = 0;
    int64_t render_end_ms = 0;
    int32_t rotation = 0;
    int32_t input_count = 0;
    ColorSpace color_space;
  };

  explicit VideoToolboxEncoder(const VideoEncoderFormat& format);
  ~VideoToolboxEncoder() override;

  int32_t InitEncode(const VideoEncoderSettings& settings, int32_t mode) override;
  int32_t Release() override;
  int32_t RegisterEncodeCompleteCallback(VideoEncoderCallback* callback) override;
  int32_t Encode(std::shared_ptr<VideoFrame> frame, int32_t frame_type) override;
  int32_t CompleteFrames() override;
  std::vector<int32_t> GetSupportedInputTypes() override;
  int32_t SetRates(uint32_t bitrate_bps, uint32_t framerate) override;
  int32_t SetOption(std::shared_ptr<VideoEncoderOptionBase> option) override;
  int32_t GetOption(std::shared_ptr<VideoEncoderOptionBase> option) override;

  // The session's output callback: `output_ref` is the encoder, `frame_ref` a
  // FrameEncodeParams allocated by Encode (taken over and freed here; null: nothing happens).
  static void CompressionOutputCallback(void* output_ref, void* frame_ref, int32_t status,
                                        uint32_t info_flags, platform::SampleBuffer* sample);

  // Test hooks: the millisecond clock, the picture id, the crop rectangle.
  void SetClockForTesting(std::function<int64_t()> clock) { clock_ = std::move(clock); }
  void SetPictureIdForTesting(uint16_t picture_id);
  uint16_t PictureIdForTesting();
  struct CropRect {
    int32_t x, y, width, height;
  };
  CropRect CropForTesting() const { return {crop_x_, crop_y_, crop_width_, crop_height_}; }
  uint32_t SsrcForTesting() const { return ssrc_; }
  platform::CompressionSession* SessionForTesting() const { return session_.get(); }

 private:
  int64_t NowMs() const;
  VideoEncoderCallback* Callback();
  void RaiseError(int32_t major, int32_t minor);
  void RaiseEvent(std::shared_ptr<VideoEncoderEventBase> event);

  int32_t ResetCompressionSession(const ColorSpace& color_space);
  void DestroyCompressionSession();
  void ConfigureCompressionSession(const ColorSpace& color_space);
  void SetEncoderBitrateBps(uint32_t bitrate_bps, uint32_t frame_rate);
  void ConfigureCropSize(int32_t source_width, int32_t source_height);
  // Resets inside Encode; false (after the log line) when the hardware path is over.
  bool ResetSessionInEncode(const VideoFrame& frame, bool size_changed, bool pool_invalid);
  platform::PixelBuffer* CropAndScalePixelBuffer(const ColorSpace& color_space,
                                                 platform::PixelBuffer* source, bool* reset);
  bool CopyI420Frame(const VideoFrame& frame, platform::PixelBuffer* destination);
  // Crops, scales and converts a locked BGRA source into a locked NV12 destination; libyuv's
  // result.
  int ScaleBgraToNv12(const platform::PixelBuffer& source, platform::PixelBuffer* destination);

  void OnEncodedFrame(int32_t status, uint32_t info_flags, platform::SampleBuffer* sample,
                      const FrameEncodeParams& params, int64_t callback_time_ms);

  std::function<int64_t()> clock_;
  std::unique_ptr<platform::CompressionSession> session_;
  uint32_t target_bitrate_bps_ = 0;
  uint32_t applied_bitrate_bps_ = 0;
  int32_t width_ = 0;
  int32_t height_ = 0;
  int32_t crop_x_ = 0;
  int32_t crop_y_ = 0;
  int32_t crop_width_ = 0;
  int32_t crop_height_ = 0;
  int32_t crop_source_width_ = 0;
  int32_t crop_source_height_ = 0;
  uint32_t frame_rate_ = 15;
  int64_t last_encode_ms_ = 0;
  uint32_t key_frame_interval_s_ = 0;
  bool background_switch_to_software_ = false;
  std::string profile_level_;
  std::string stream_label_;
  uint32_t ssrc_ = 0;
  int32_t min_longer_side_ = 0;
  int32_t min_shorter_side_ = 0;
  int32_t input_count_ = 0;
  int64_t last_input_ms_ = 0;
  const std::string implementation_name_ = "VideoToolbox";
  int64_t last_submitted_ms_ = -1;
  std::atomic<int32_t> session_setup_cost_ms_{0};
  std::atomic<int32_t> submitted_count_{0};
  // A key-frame request turned down as too soon after a key frame, kept until it may be honoured:
  // the time of the key frame it came after (the owner's thread only).
  int64_t deferred_key_request_after_ms_ = -1;

  // Shared with the output thread (the owner's thread writes them under the mutex and may read
  // them without it).
  std::mutex mutex_;
  int32_t codec_type_ = kVideoCodecH264;
  int32_t mode_ = 0;
  bool b_frames_ = false;
  VideoEncoderCallback* callback_ = nullptr;
  int64_t last_key_frame_ms_ = 0;
  bool first_frame_encoded_ = false;
  uint16_t picture_id_ = 0;
  int64_t output_count_ = 0;
  int64_t first_pts_ms_ = 0;
  int64_t dts_offset_ms_ = -1;
  rtcore::H264BitstreamParser parser_;
};

}  // namespace avbase

#endif  // COMMON_VIDEO_VIDEO_ENCODER_COMPONENT_VIDEO_TOOLBOX_VIDEO_TOOLBOX_ENCODER_H_
