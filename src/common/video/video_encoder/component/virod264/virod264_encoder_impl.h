// The software H.264 encoder behind the VideoEncoder interface: creates and drives one
// library encoder (ISVCEncoder), translating settings, rates and options into library
// options, I420 pictures into library pictures and each library output into one Annex B
// encoded frame delivered synchronously through the callback. Receiver feedback carried on
// the pictures, key-frame requests (rate-limited to one per 600 ms outside mode 0), size
// changes and the measured encoding speed adjust the library while it runs.
//
// Not thread-safe: one queue calls everything. The library's trace lines, which may come from
// any of its threads, only go to the log.
#ifndef COMMON_VIDEO_VIDEO_ENCODER_COMPONENT_VIROD264_VIROD264_ENCODER_IMPL_H_
#define COMMON_VIDEO_VIDEO_ENCODER_COMPONENT_VIROD264_VIROD264_ENCODER_IMPL_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "codec/h264/encoder/isvc_encoder.h"
#include "common/video/video_encoder/video_encoder.h"

namespace avbase {

// Major codes of the software encoder's error events.
constexpr int32_t kViroErrInvalidSettings = -12101001;  // minor -1 codec, -2 rate, -3 size
constexpr int32_t kViroErrCreate = -12101002;
constexpr int32_t kViroErrInit = -12101003;
constexpr int32_t kViroErrEncode = -12101004;

// Adapter options the library has no meaning for: ids past its last one (41), which it answers
// with 1. Each carries a one-byte flag.
constexpr int32_t kViroOptionSameMinMaxQpSvc = 42;
constexpr int32_t kViroOptionDisableIbc = 43;
constexpr int32_t kViroOptionDisableRcc = 44;

// Result of Encode when the library skipped the picture for lack of bitrate.
constexpr int32_t kViroFrameSkipped = 1;

// Switches of the software encoder, carried whole by option 100 after the option's text.
#pragma pack(push, 1)
struct SoftwareEncoderTuning {
  uint8_t auto_slicing = 1;       // screen content, mode 0: two slices, automatic threads
  uint8_t screen_low_min_qp = 0;  // screen, mode 0: minimum QP 15 instead of 26
  uint8_t non_standard_rcc = 0;   // camera, mode 0: resolution change without a new stream
  uint8_t non_standard_scc = 0;   // screen, mode 0: intra block copy
  uint8_t scene_change_t0 = 0;
  uint8_t constant_ps_ids = 0;  // constant SPS/PPS ids
  uint8_t reserved6[2] = {0, 0};
  int32_t speed_level = 0;             // 1 or 2: preset by size and speed adaptation
  int32_t long_term_reference = 0;     // mode 0
  int32_t camera_min_qp_level = 0;     // 1: minimum QP 15, otherwise 22
  uint8_t camera_very_low_min_qp = 0;  // minimum QP 8
  uint8_t camera_quality_mode = 0;
  uint8_t screen_high_max_qp = 0;  // screen, mode 0: maximum QP 45 instead of 34
  uint8_t reserved23 = 0;
  int32_t camera_max_qp_level = 0;  // mode 0 with quality mode: 42, 36, 33, 30
  uint8_t fast_converge_at_start = 0;
  uint8_t large_picture_preset = 0;  // without speed level: preset (value - 1) above 129600 px
  uint8_t cabac_by_size = 0;         // camera: CABAC only below 1301 px on the longer side
  uint8_t three_temporal_layers = 0;
  uint8_t temporal_layers_by_frame_rate = 0;
  uint8_t reserved33 = 0;
  uint8_t qp_limit_after_key_frame = 0;
  uint8_t reserved35 = 0;
  int32_t reserved36 = 1000;
  int32_t key_frame_qp_limit_interval_ms = 1000;
  int32_t reserved44 = 500;
  uint8_t reserved48[6] = {0, 0, 0, 0, 0, 0};
  uint8_t record_extension = 0;
  uint8_t psnr = 0;
  uint8_t single_layer = 0;
};
#pragma pack(pop)
static_assert(sizeof(SoftwareEncoderTuning) == 57, "tuning block is 57 bytes");

// Option 100.
class VideoEncoderOptionSoftwareTuning : public VideoEncoderOptionBase {
 public:
  VideoEncoderOptionSoftwareTuning()
      : VideoEncoderOptionBase(kVideoEncoderOptionSoftwareTuning, 0) {}
  SoftwareEncoderTuning tuning;
};

class ViroD264EncoderImpl : public VideoEncoder {
 public:
  using Creator = std::function<int32_t(ISVCEncoder**)>;

  explicit ViroD264EncoderImpl(const VideoEncoderFormat& format);
  ~ViroD264EncoderImpl() override;

  ViroD264EncoderImpl(const ViroD264EncoderImpl&) = delete;
  ViroD264EncoderImpl& operator=(const ViroD264EncoderImpl&) = delete;

  // 0; -4 (codec, rate or size refused, error event); -1 (library not created or not
  // initialised, error event). A second call rebuilds the library encoder.
  int32_t InitEncode(const VideoEncoderSettings& settings, int32_t mode) override;
  int32_t Release() override;
  int32_t RegisterEncodeCompleteCallback(VideoEncoderCallback* callback) override;
  // 0 (also when nothing came out), 1 skipped, -7 no encoder or callback, -4 not I420,
  // -1 library failure.
  int32_t Encode(std::shared_ptr<VideoFrame> frame, int32_t frame_type) override;
  int32_t CompleteFrames() override { return 0; }
  std::vector<int32_t> GetSupportedInputTypes() override { return {kVideoInputI420}; }
  // -7 without encoder, -4 for a zero argument; the bitrate is capped at the maximum.
  int32_t SetRates(uint32_t bitrate_bps, uint32_t framerate) override;
  int32_t SetOption(std::shared_ptr<VideoEncoderOptionBase> option) override;
  int32_t GetOption(std::shared_ptr<VideoEncoderOptionBase> option) override;

  // Test hooks: the library encoder's creation and the monotonic millisecond clock.
  void SetCreatorForTesting(Creator creator) { creator_ = std::move(creator); }
  // For the whole process: adapters without a creator of their own create their library
  // encoder through `creator` (empty: the library's own). Any thread.
  static void SetProcessCreatorForTesting(Creator creator);
  void SetClockForTesting(std::function<int64_t()> clock) { clock_ = std::move(clock); }
  uint16_t picture_id() const { return picture_id_; }
  void SetPictureIdForTesting(uint16_t id) { picture_id_ = id; }
  const SEncoderParamExt& param() const { return param_; }
  int32_t min_qp() const { return min_qp_; }
  int32_t max_qp() const { return max_qp_; }
  bool same_min_max_qp_svc() const { return same_min_max_qp_svc_; }

 private:
  int64_t NowMs() const;
  std::string Bind() const;
  void RaiseEvent(std::shared_ptr<VideoEncoderEventBase> event);
  void RaiseError(int32_t major, int32_t minor);
  int32_t Option(int32_t id, void* value);

  void ChooseQpLimits();
  void FillParam(const VideoEncoderSettings& settings);

  void SetPreset(int32_t preset);
  void SetFastQP(bool on);
  void SetSpeedup(int32_t index);
  void SetMinMaxQP(int32_t min_qp, int32_t max_qp);
  int32_t SetQPLimit(int32_t max_qp, int32_t min_qp);
  int32_t SetQPNormal();
  void SetSameMinMaxQpSvc(bool on);
  int32_t SetStandardStream(int32_t kind);
  int32_t SetResolution();
  void ApplyParam();
  void ReadParamBack();
  // Applies the record with the configured temporal layers when a layering switch wants more
  // than it has, then with its own count again.
  void ApplyParamWithLayers();
  int32_t CameraMinQp() const;
  static void TraceCallback(void* context, int32_t level, const char* text);
  bool WantsConfiguredLayers() const;

  void HandleFeedback(const VideoFrame& frame);
  void AdaptSpeed(int32_t encode_ms);
  bool IsScreen() const { return content_type_ == 1; }

  Creator creator_;
  std::function<int64_t()> clock_;
  ISVCEncoder* encoder_ = nullptr;
  int32_t width_ = 0;
  int32_t height_ = 0;
  float frame_rate_ = 0.0f;
  int32_t target_bps_ = 0;
  int32_t max_bps_ = 0;
  bool frame_skip_ = false;
  int32_t intra_period_ = 0;
  int32_t profile_ = 77;
  bool standard_stream_ = false;
  VideoEncoderCallback* callback_ = nullptr;
  uint16_t picture_id_ = 0;
  uint8_t temporal_layers_ = 1;
  int64_t last_key_frame_ms_ = -1;
  int64_t last_report_ms_ = -1;
  int64_t last_recovery_ms_ = 0;
  bool frame_output_before_ = false;
  int32_t slow_count_ = 0;
  int32_t fast_count_ = 0;
  int32_t very_fast_count_ = 0;
  int32_t max_qp_ = 0;
  int32_t min_qp_ = 0;
  int32_t cabac_ = 0;
  SEncoderParamExt param_;
  int32_t preset_ = -1;
  int32_t content_type_ = 0;
  uint8_t thread_count_ = 0;
  bool infinite_gop_ = false;
  std::string stream_label_;
  uint32_t ssrc_ = 0;
  const std::string implementation_name_ = "ViroD264";
  static constexpr int32_t kMaxFrameRate = 24;
  bool first_frame_done_ = false;
  int32_t init_cost_ms_ = 0;
  int32_t submitted_frames_ = 0;
  SoftwareEncoderTuning tuning_;
  int32_t mode_ = 0;
  bool same_min_max_qp_svc_ = false;
  int32_t last_encode_ms_ = 0;  // library encoding time of the previous picture
  SFrameBitstreamInfo info_;    // cleared per picture, never reallocated
};

}  // namespace avbase

#endif  // COMMON_VIDEO_VIDEO_ENCODER_COMPONENT_VIROD264_VIROD264_ENCODER_IMPL_H_
