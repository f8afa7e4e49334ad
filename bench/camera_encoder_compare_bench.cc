// The kit's software H.264 encoder against libx264, over two 10 s clips at 1280x720, 30 frames/s
// and 1.5 Mbit/s with a key frame every 2 s, on one thread. The kit codes at two settings: the
// library's defaults (the encoder interface's default record with only size, frame rate,
// bitrate mode at the target and key-frame interval set) and the camera path (the software encoder
// adapter in mode 1, as the video encoder plugin drives it); each also with the portable operation
// table, which must code the same bytes. libx264 codes with presets ultrafast, superfast and
// veryfast (zerolatency, average-bitrate mode at the same target) through libavcodec. Every stream
// is decoded with libavcodec in its strictest mode and compared with the source. Every coder gets
// each picture from a buffer the caller has just written (libavcodec's frame for libx264, one
// staging buffer for the kit), copied outside the timed calls, so none of them pays for reading the
// clip from main memory where another does not. Counters per stream: frames per second of the
// encode calls (CPU time of the calling thread, which alone codes, so a busy machine distorts the
// comparison less), achieved bitrate and its deviation from the target, mean PSNR-Y (a frame the
// rate control skipped counts as the picture shown in its place), the number of skipped frames, and
// a 32-bit FNV-1a hash of the stream (exact in JSON output) that shows whether a change of the
// encoder kept its bytes. The comparison rows give, per clip and setting, the speed ratio against
// each preset (libx264's encode time over the kit's: 1.0 is as fast), the PSNR-Y difference in dB,
// and whether the portable table coded the same bytes. Each stream is coded once per run; with
// MORVO_COMPARE_ROUNDS=N (at most 9) the timed coders (the kit at both settings and the three
// presets, not the portable tables) code each clip N times in interleaved rounds and report the
// median encode time, which a loaded machine distorts less; every round must code the same bytes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "codec/h264/common/cpu_features.h"
#include "codec/h264/common/cpu_model_for_test.h"
#include "codec/h264/encoder/isvc_encoder.h"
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

enum class Coder {
  kDefault,
  kDefaultPortable,
  kCamera,
  kCameraPortable,
  kX264Ultrafast,
  kX264Superfast,
  kX264Veryfast,
};

struct Result {
  std::string error;  // empty when the stream was coded and decoded
  double encode_seconds = 0.0;
  std::vector<std::vector<uint8_t>> units;  // Annex B access units
  // The source frame of each unit when the coder skipped frames (empty: one unit per frame).
  std::vector<int> unit_frames;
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

// Forces the portable operation table for its lifetime when `portable`; false if it could not.
class PortableScope {
 public:
  explicit PortableScope(bool portable) {
    if (!portable) return;
    model_ = std::make_unique<PikeCommon::ScopedCpuModel>(&bare_);
    int32_t processors = 0;
    ok_ = PikeCommon::PikeCPUFeatureDetect(&processors) == 0;
  }
  bool ok() const { return ok_; }

 private:
  PikeCommon::CpuModel bare_;  // a processor without any feature
  std::unique_ptr<PikeCommon::ScopedCpuModel> model_;
  bool ok_ = true;
};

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
  PortableScope scope(portable);
  if (!scope.ok()) {
    result->error = "the CPU word could not be forced to 0";
    return;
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
  std::vector<uint8_t> staging;
  double spent = 0.0;
  for (int n = 0; n < kFrames; ++n) {
    staging = clip.frames[n];
    uint8_t* y = staging.data();
    // No block of its own: the frame frees nothing.
    auto frame = std::make_shared<avbase::VideoFrame>(nullptr, y, y + luma, y + luma + luma / 4,
                                                      luma * 3 / 2, strides, kWidth, kHeight,
                                                      avbase::kVideoI420, 0);
    frame->pts_ms_ = (n * 1000 + kFrameRate / 2) / kFrameRate;
    frame->pts_us_ = frame->pts_ms_ * 1000;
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

// The encoder interface with its default record; only what the comparison fixes is set.
void EncodeWithDefaults(const pike_test::Clip& clip, bool portable, Result* result) {
  PortableScope scope(portable);
  if (!scope.ok()) {
    result->error = "the CPU word could not be forced to 0";
    return;
  }
  ISVCEncoder* encoder = nullptr;
  if (PikeCreateSVCEncoder(&encoder) != 0) {
    result->error = "the encoder could not be created";
    return;
  }
  std::unique_ptr<ISVCEncoder, void (*)(ISVCEncoder*)> owner(encoder, &PikeDestroySVCEncoder);
  SEncoderParamExt param;
  encoder->GetDefaultParams(&param);
  param.iPicWidth = kWidth;
  param.iPicHeight = kHeight;
  param.iTargetBitrate = kTargetBps;
  param.iRCMode = RC_BITRATE_MODE;
  param.fMaxFrameRate = kFrameRate;
  param.uiIntraPeriod = kFrameRate * kKeyFrameSeconds;
  SSpatialLayerParam& layer = param.sSpatialLayers[0];
  layer.iVideoWidth = kWidth;
  layer.iVideoHeight = kHeight;
  layer.fFrameRate = kFrameRate;
  layer.iSpatialBitrate = kTargetBps;
  if (encoder->InitializeExt(&param) != 0) {
    result->error = "the encoder did not initialise";
    return;
  }
  SSourcePicture picture;
  picture.iPicWidth = kWidth;
  picture.iPicHeight = kHeight;
  picture.iStride[0] = kWidth;
  picture.iStride[1] = picture.iStride[2] = kWidth / 2;
  std::vector<uint8_t> staging;
  double spent = 0.0;
  for (int n = 0; n < kFrames; ++n) {
    staging = clip.frames[n];
    picture.pData[0] = staging.data();
    picture.pData[1] = picture.pData[0] + kWidth * kHeight;
    picture.pData[2] = picture.pData[1] + kWidth * kHeight / 4;
    picture.uiTimeStamp = (n * 1000 + kFrameRate / 2) / kFrameRate;
    SFrameBitstreamInfo info;
    const double start = h264_test::ThreadCpuSeconds();
    const int32_t encoded = encoder->EncodeFrame(&picture, &info);
    spent += h264_test::ThreadCpuSeconds() - start;
    if (encoded != 0) {
      result->error = "frame " + std::to_string(n) + " refused with " + std::to_string(encoded);
      return;
    }
    std::vector<uint8_t> unit;
    for (int32_t i = 0; i < info.iLayerNum; ++i) {
      const SLayerBitstreamInfo& coded = info.sLayerInfo[i];
      int32_t size = 0;
      for (int32_t k = 0; k < coded.iNalCount; ++k) size += coded.pNalLengthInByte[k];
      unit.insert(unit.end(), coded.pBsBuf, coded.pBsBuf + size);
    }
    // Rate control may skip a frame (the defaults allow it): no unit for it.
    if (unit.empty()) continue;
    result->units.push_back(std::move(unit));
    result->unit_frames.push_back(n);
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

// Decodes the stream and fills the bitrate and PSNR, or the error. A skipped frame is shown as
// the last picture before it, as a player would, and measured so.
void Measure(const pike_test::Clip& clip, Result* result) {
  size_t bytes = 0;
  for (const auto& unit : result->units) bytes += unit.size();
  result->bitrate_bps = static_cast<double>(bytes) * 8.0 * kFrameRate / kFrames;
  const h264_test::DecodeResult decoded = h264_test::DecodeH264(result->units, true);
  const int units = static_cast<int>(result->units.size());
  const bool skipped = !result->unit_frames.empty();
  if (decoded.error || decoded.frames != units || (!skipped && units != kFrames) ||
      (skipped && result->unit_frames[0] != 0) || decoded.width != kWidth ||
      decoded.height != kHeight) {
    result->error = "the stream did not decode: " + std::to_string(decoded.frames) + " frames";
    return;
  }
  double sum = 0.0;
  int shown = 0;
  for (int n = 0; n < kFrames; ++n) {
    if (skipped) {
      while (shown + 1 < units && result->unit_frames[shown + 1] <= n) ++shown;
    } else {
      shown = n;
    }
    sum += PsnrY(clip.frames[n], decoded.pictures[shown]);
  }
  result->psnr_y = sum / kFrames;
}

void Encode(const pike_test::Clip& clip, Coder coder, Result* result) {
  switch (coder) {
    case Coder::kDefault:
    case Coder::kDefaultPortable:
      EncodeWithDefaults(clip, coder == Coder::kDefaultPortable, result);
      break;
    case Coder::kCamera:
    case Coder::kCameraPortable:
      EncodeWithAdapter(clip, coder == Coder::kCameraPortable, result);
      break;
    case Coder::kX264Ultrafast:
      EncodeWithX264(clip, "ultrafast", result);
      break;
    case Coder::kX264Superfast:
      EncodeWithX264(clip, "superfast", result);
      break;
    case Coder::kX264Veryfast:
      EncodeWithX264(clip, "veryfast", result);
      break;
  }
}

int Rounds() {
  const char* env = std::getenv("MORVO_COMPARE_ROUNDS");
  return env == nullptr ? 1 : std::clamp(std::atoi(env), 1, 9);
}

constexpr Coder kTimedCoders[] = {Coder::kDefault, Coder::kCamera, Coder::kX264Ultrafast,
                                  Coder::kX264Superfast, Coder::kX264Veryfast};

// Each stream is coded once (the timed ones once per round) and kept for the comparison rows.
const Result& Run(pike_test::ClipKind kind, Coder coder) {
  static std::map<std::pair<pike_test::ClipKind, Coder>, Result> results;
  auto found = results.find({kind, coder});
  if (found != results.end()) return found->second;
  const pike_test::Clip* clip = SourceClip(kind);
  if (clip == nullptr) {
    Result& result = results[{kind, coder}];
    result.error = "ffmpeg could not make the clip";
    return result;
  }
  const bool timed = std::find(std::begin(kTimedCoders), std::end(kTimedCoders), coder) !=
                     std::end(kTimedCoders);
  const int rounds = timed ? Rounds() : 1;
  if (rounds > 1) {
    // All timed coders of the clip, round after round, so that a change of load during the run
    // falls on every coder alike.
    std::map<Coder, std::vector<double>> seconds;
    for (int round = 0; round < rounds; ++round) {
      for (Coder c : kTimedCoders) {
        Result attempt;
        Encode(*clip, c, &attempt);
        Result& kept = results[{kind, c}];
        if (round == 0) {
          kept = std::move(attempt);
        } else if (kept.error.empty() && attempt.error.empty() && attempt.units != kept.units) {
          kept.error = "round " + std::to_string(round) + " coded other bytes";
        }
        seconds[c].push_back(round == 0 ? kept.encode_seconds : attempt.encode_seconds);
      }
    }
    for (Coder c : kTimedCoders) {
      Result& kept = results[{kind, c}];
      std::vector<double>& spent = seconds[c];
      std::nth_element(spent.begin(), spent.begin() + rounds / 2, spent.end());
      kept.encode_seconds = spent[rounds / 2];
      if (kept.error.empty()) Measure(*clip, &kept);
    }
    return results[{kind, coder}];
  }
  Result& result = results[{kind, coder}];
  Encode(*clip, coder, &result);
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
  state.counters["skipped_frames"] = kFrames - static_cast<double>(result->units.size());
  state.counters["stream_hash"] = StreamHash(result->units);
}

// One setting of the kit against the three presets: speed ratio (above 1: faster than the
// preset) and PSNR-Y difference in dB each; and whether the portable table coded the same bytes.
void BM_Compare(benchmark::State& state, pike_test::ClipKind kind, Coder kit_coder,
                Coder portable_coder) {
  struct Preset {
    const char* name;
    Coder coder;
  };
  static constexpr Preset kPresets[] = {{"ultrafast", Coder::kX264Ultrafast},
                                        {"superfast", Coder::kX264Superfast},
                                        {"veryfast", Coder::kX264Veryfast}};
  const Result* kit = nullptr;
  const Result* portable = nullptr;
  const Result* x264[3] = {};
  for (auto _ : state) {
    kit = &Run(kind, kit_coder);
    portable = &Run(kind, portable_coder);
    for (int i = 0; i < 3; ++i) x264[i] = &Run(kind, kPresets[i].coder);
  }
  for (const Result* r : {kit, portable, x264[0], x264[1], x264[2]}) {
    if (!r->error.empty()) {
      state.SkipWithError(r->error.c_str());
      return;
    }
  }
  for (int i = 0; i < 3; ++i) {
    const std::string name = kPresets[i].name;
    state.counters["speed_vs_" + name] = x264[i]->encode_seconds / kit->encode_seconds;
    state.counters["psnr_y_gain_db_vs_" + name] = kit->psnr_y - x264[i]->psnr_y;
  }
  state.counters["portable_identical"] = kit->units == portable->units ? 1.0 : 0.0;
  state.counters["rounds"] = Rounds();
}

// The streams of a clip in turn, then its comparison rows.
void RegisterClip(const std::string& clip_name, pike_test::ClipKind kind) {
  static constexpr std::pair<const char*, Coder> kCoders[] = {
      {"kit_default", Coder::kDefault},
      {"kit_default_portable", Coder::kDefaultPortable},
      {"kit_camera", Coder::kCamera},
      {"kit_camera_portable", Coder::kCameraPortable},
      {"x264_ultrafast", Coder::kX264Ultrafast},
      {"x264_superfast", Coder::kX264Superfast},
      {"x264_veryfast", Coder::kX264Veryfast}};
  for (const auto& [name, coder] : kCoders) {
    benchmark::RegisterBenchmark(("BM_Encode/" + clip_name + "_" + name).c_str(), BM_Encode, kind,
                                 coder)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark(("BM_Compare/" + clip_name + "_default").c_str(), BM_Compare, kind,
                               Coder::kDefault, Coder::kDefaultPortable)
      ->Iterations(1);
  benchmark::RegisterBenchmark(("BM_Compare/" + clip_name + "_camera").c_str(), BM_Compare, kind,
                               Coder::kCamera, Coder::kCameraPortable)
      ->Iterations(1);
}

const bool kRegistered = [] {
  RegisterClip("camera", pike_test::ClipKind::kCamera);
  RegisterClip("testsrc2", pike_test::ClipKind::kMotion);
  return true;
}();

}  // namespace
