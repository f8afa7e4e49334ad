// The kit's software H.264 encoder on the camera path against libx264, over two 10 s clips at
// 1280x720, 30 frames/s and 1.5 Mbit/s on one thread: (a) the software encoder adapter in mode 1
// (the camera path of the video encoder plugin), (b) the same with the portable operation table,
// (c) libx264 preset ultrafast and (d) superfast, average-bitrate mode at the same target,
// through libavcodec. Every stream is decoded with libavcodec and compared with the source.
// Counters: frames per second of the encode calls (CPU time of the calling thread, which alone
// codes, so a busy machine distorts the comparison less), achieved bitrate and its deviation from
// the target, mean PSNR-Y, and a 32-bit FNV-1a hash of the stream (exact in JSON output) that
// shows whether a change of the encoder kept its bytes. The comparison rows give (a) over (c) in
// speed and PSNR, and whether (a) and (b) coded the same bytes. Each benchmark runs once.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "codec/h264/common/cpu_features.h"
#include "codec/h264/common/cpu_model_for_test.h"
#include "codec/h264/encoder/test_clips_for_test.h"
#include "common/rtcore/common_video/h264/x264_test_stream.h"
#include "common/rtcore/rtc_base/encoded_video_frame.h"
#include "common/rtcore/rtc_base/video_frame.h"
#include "common/video/video_encoder/component/virod264/virod264_encoder_impl.h"

namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kFrameRate = 30;
constexpr int kFrames = 10 * kFrameRate;
constexpr int kTargetBps = 1500000;
constexpr int kKeyFrameSeconds = 2;  // the pusher's default GOP
constexpr int32_t kCodecH264 = 3;
constexpr int32_t kCameraMode = 1;

enum class Coder { kKit, kKitPortable, kX264Ultrafast, kX264Superfast };

struct Result {
  std::string error;  // empty when the stream was coded and decoded
  double encode_seconds = 0.0;
  std::vector<std::vector<uint8_t>> units;  // Annex B access units
  double bitrate_bps = 0.0;
  double psnr_y = 0.0;  // mean over the frames, dB
};

const pike_test::Clip* SourceClip(pike_test::ClipKind kind) {
  static std::map<pike_test::ClipKind, std::unique_ptr<pike_test::Clip>> clips;
  std::unique_ptr<pike_test::Clip>& clip = clips[kind];
  if (!clip) {
    clip = std::make_unique<pike_test::Clip>();
    if (!pike_test::MakeClip(kind, kWidth, kHeight, kFrames, clip.get())) clip->frames.clear();
  }
  return clip->frames.empty() ? nullptr : clip.get();
}

class Collector : public avbase::VideoEncoderCallback {
 public:
  explicit Collector(std::vector<std::vector<uint8_t>>* units) : units_(units) {}
  int32_t OnEncodedImage(std::shared_ptr<avbase::EncodedVideoFrame> frame) override {
    units_->emplace_back(frame->Data(), frame->Data() + frame->size_);
    return 0;
  }
  void OnEncoderEvent(std::shared_ptr<avbase::VideoEncoderEventBase>) override {}

 private:
  std::vector<std::vector<uint8_t>>* units_;
};

// The adapter as the video encoder plugin drives it for the camera: mode 1, I420 pictures.
void EncodeWithAdapter(const pike_test::Clip& clip, bool portable, Result* result) {
  PikeCommon::CpuModel bare;  // a processor without any feature: the portable operation table
  std::unique_ptr<PikeCommon::ScopedCpuModel> model;
  if (portable) {
    model = std::make_unique<PikeCommon::ScopedCpuModel>(&bare);
    int32_t processors = 0;
    if (PikeCommon::PikeCPUFeatureDetect(&processors) != 0) {
      result->error = "the CPU word could not be forced to 0";
      return;
    }
  }
  avbase::ViroD264EncoderImpl encoder{avbase::VideoEncoderFormat()};
  Collector collector(&result->units);
  encoder.RegisterEncodeCompleteCallback(&collector);
  avbase::VideoEncoderSettings settings;
  settings.codec_type = kCodecH264;
  settings.width = kWidth;
  settings.height = kHeight;
  settings.target_bitrate_kbps = kTargetBps / 1000;
  settings.max_bitrate_kbps = kTargetBps / 1000;
  settings.max_framerate = kFrameRate;
  settings.key_frame_interval = kKeyFrameSeconds;
  if (encoder.InitEncode(settings, kCameraMode) != 0) {
    result->error = "the adapter did not initialise";
    return;
  }
  const int32_t strides[4] = {kWidth, kWidth / 2, kWidth / 2, 0};
  const int luma = kWidth * kHeight;
  double spent = 0.0;
  for (int n = 0; n < kFrames; ++n) {
    auto* y = const_cast<uint8_t*>(clip.frames[n].data());
    // No block of its own: the frame frees nothing.
    auto frame = std::make_shared<avbase::VideoFrame>(nullptr, y, y + luma, y + luma + luma / 4,
                                                      luma * 3 / 2, strides, kWidth, kHeight,
                                                      avbase::kVideoI420, 0);
    frame->capture_time_ms_ = (n * 1000 + kFrameRate / 2) / kFrameRate;
    frame->pts_us_ = frame->capture_time_ms_ * 1000;
    const double start = h264_test::ThreadCpuSeconds();
    const int32_t encoded = encoder.Encode(frame, avbase::kVideoFrameRequestNormal);
    spent += h264_test::ThreadCpuSeconds() - start;
    if (encoded != 0) {
      result->error = "frame " + std::to_string(n) + " refused with " + std::to_string(encoded);
      return;
    }
  }
  result->encode_seconds = spent;
}

void EncodeWithX264(const pike_test::Clip& clip, const char* preset, Result* result) {
  h264_test::EncodeOptions options;
  options.width = kWidth;
  options.height = kHeight;
  options.frames = kFrames;
  options.preset = preset;
  options.gop_size = kFrameRate * kKeyFrameSeconds;
  options.bitrate_bps = kTargetBps;
  options.threads = 1;
  options.source = &clip.frames;
  options.encode_seconds = &result->encode_seconds;
  for (h264_test::EncodedPicture& picture : h264_test::EncodeX264(options)) {
    result->units.push_back(std::move(picture.data));
  }
  if (result->units.empty()) result->error = "libx264 is not available";
}

uint32_t StreamHash(const std::vector<std::vector<uint8_t>>& units) {
  uint32_t hash = 2166136261u;
  for (const auto& unit : units) {
    for (uint8_t byte : unit) hash = (hash ^ byte) * 16777619u;
  }
  return hash;
}

double PsnrY(const std::vector<uint8_t>& source, const std::vector<uint8_t>& decoded) {
  double sse = 0.0;
  for (int i = 0; i < kWidth * kHeight; ++i) {
    const double d = static_cast<double>(source[i]) - static_cast<double>(decoded[i]);
    sse += d * d;
  }
  if (sse == 0.0) return 100.0;
  return 10.0 * std::log10(255.0 * 255.0 * kWidth * kHeight / sse);
}

// Decodes the stream and fills the bitrate and PSNR, or the error.
void Measure(const pike_test::Clip& clip, Result* result) {
  size_t bytes = 0;
  for (const auto& unit : result->units) bytes += unit.size();
  result->bitrate_bps = static_cast<double>(bytes) * 8.0 * kFrameRate / kFrames;
  const h264_test::DecodeResult decoded = h264_test::DecodeH264(result->units, true);
  if (decoded.error || decoded.frames != kFrames || decoded.width != kWidth ||
      decoded.height != kHeight) {
    result->error = "the stream did not decode: " + std::to_string(decoded.frames) + " frames";
    return;
  }
  double sum = 0.0;
  for (int n = 0; n < kFrames; ++n) sum += PsnrY(clip.frames[n], decoded.pictures[n]);
  result->psnr_y = sum / kFrames;
}

// Each stream is coded once and kept for the comparison rows.
const Result& Run(pike_test::ClipKind kind, Coder coder) {
  static std::map<std::pair<pike_test::ClipKind, Coder>, Result> results;
  auto found = results.find({kind, coder});
  if (found != results.end()) return found->second;
  Result& result = results[{kind, coder}];
  const pike_test::Clip* clip = SourceClip(kind);
  if (clip == nullptr) {
    result.error = "ffmpeg could not make the clip";
    return result;
  }
  switch (coder) {
    case Coder::kKit:
      EncodeWithAdapter(*clip, false, &result);
      break;
    case Coder::kKitPortable:
      EncodeWithAdapter(*clip, true, &result);
      break;
    case Coder::kX264Ultrafast:
      EncodeWithX264(*clip, "ultrafast", &result);
      break;
    case Coder::kX264Superfast:
      EncodeWithX264(*clip, "superfast", &result);
      break;
  }
  if (result.error.empty()) Measure(*clip, &result);
  return result;
}

void BM_Encode(benchmark::State& state, pike_test::ClipKind kind, Coder coder) {
  const Result* result = nullptr;
  for (auto _ : state) {
    result = &Run(kind, coder);
    state.SetIterationTime(result->encode_seconds);
  }
  if (!result->error.empty()) {
    state.SkipWithError(result->error.c_str());
    return;
  }
  state.counters["fps"] = kFrames / result->encode_seconds;
  state.counters["kbps"] = result->bitrate_bps / 1000.0;
  state.counters["deviation_pct"] = 100.0 * (result->bitrate_bps - kTargetBps) / kTargetBps;
  state.counters["psnr_y"] = result->psnr_y;
  state.counters["stream_hash"] = StreamHash(result->units);
}

// (a) against (c): speed ratio, PSNR-Y difference in dB; and whether (a) and (b) are identical.
void BM_Compare(benchmark::State& state, pike_test::ClipKind kind) {
  const Result* kit = nullptr;
  const Result* portable = nullptr;
  const Result* x264 = nullptr;
  for (auto _ : state) {
    kit = &Run(kind, Coder::kKit);
    portable = &Run(kind, Coder::kKitPortable);
    x264 = &Run(kind, Coder::kX264Ultrafast);
  }
  for (const Result* r : {kit, portable, x264}) {
    if (!r->error.empty()) {
      state.SkipWithError(r->error.c_str());
      return;
    }
  }
  state.counters["speed_vs_ultrafast"] = x264->encode_seconds / kit->encode_seconds;
  state.counters["psnr_y_ratio"] = kit->psnr_y / x264->psnr_y;
  state.counters["psnr_y_gain_db"] = kit->psnr_y - x264->psnr_y;
  state.counters["portable_identical"] = kit->units == portable->units ? 1.0 : 0.0;
}

using pike_test::ClipKind;
BENCHMARK_CAPTURE(BM_Encode, camera_kit, ClipKind::kCamera, Coder::kKit)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Encode, camera_kit_portable, ClipKind::kCamera, Coder::kKitPortable)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Encode, camera_x264_ultrafast, ClipKind::kCamera, Coder::kX264Ultrafast)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Encode, camera_x264_superfast, ClipKind::kCamera, Coder::kX264Superfast)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Compare, camera, ClipKind::kCamera)->Iterations(1);
BENCHMARK_CAPTURE(BM_Encode, testsrc2_kit, ClipKind::kMotion, Coder::kKit)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Encode, testsrc2_kit_portable, ClipKind::kMotion, Coder::kKitPortable)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Encode, testsrc2_x264_ultrafast, ClipKind::kMotion, Coder::kX264Ultrafast)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Encode, testsrc2_x264_superfast, ClipKind::kMotion, Coder::kX264Superfast)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Compare, testsrc2, ClipKind::kMotion)->Iterations(1);

}  // namespace
