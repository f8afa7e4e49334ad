// Frames per second of the encoder core over the camera-like clip, at 640x360 and 1280x720, with
// the portable operation table and with the kernels of the detected CPU: QP 26, deblocking on.
// Two GOPs: every frame IDR, and an IDR every 60 frames with P frames between. One slice on one
// thread, or four fixed slices on one, two or four slice threads (real time, not CPU time).
#include <benchmark/benchmark.h>

#include <algorithm>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "codec/h264/common/codec_trace.h"
#include "codec/h264/encoder/encode_frame.h"
#include "codec/h264/encoder/encoder_init.h"
#include "codec/h264/encoder/function_table.h"
#include "codec/h264/encoder/test_clips_for_test.h"

namespace PikeEnc {
namespace {

constexpr int32_t kClipFrames = 30;

// The clip of each size, made once.
const pike_test::Clip* CameraClip(int32_t width, int32_t height) {
  static std::map<std::pair<int32_t, int32_t>, pike_test::Clip> clips;
  auto it = clips.find({width, height});
  if (it == clips.end()) {
    pike_test::Clip clip;
    if (!pike_test::MakeClip(pike_test::ClipKind::kCamera, width, height, kClipFrames, &clip)) {
      return nullptr;
    }
    it = clips.emplace(std::make_pair(width, height), std::move(clip)).first;
  }
  return &it->second;
}

void BM_EncodeCameraClip(benchmark::State& state, int32_t width, int32_t height,
                         uint32_t intra_period, bool portable, int32_t slice_threads) {
  const pike_test::Clip* clip = CameraClip(width, height);
  if (clip == nullptr) {
    state.SkipWithError("ffmpeg could not make the clip");
    return;
  }
  PikeCommon::PikeCodecTrace trace;
  trace.SetTraceLevel(0);
  SLogContext log;
  log.pCodecInstance = &trace;
  SPikeSvcCodingParam param;
  param.iPicWidth = (width + 15) & ~15;
  param.iPicHeight = (height + 15) & ~15;
  param.fMaxFrameRate = 30.0f;
  param.iRCMode = RC_OFF_MODE;
  param.uiIntraPeriod = intra_period;
  param.iMultipleThreadIdc = static_cast<uint16_t>(std::max(1, slice_threads));
  SSpatialLayerSetting& layer = param.sSpatialLayers[0];
  if (slice_threads > 0) {
    // Four fixed slices whatever the thread count, so only the threading differs.
    layer.sSliceArgument.uiSliceMode = SM_FIXEDSLCNUM_SLICE;
    layer.sSliceArgument.uiSliceNum = 4;
  }
  layer.iVideoWidth = param.iPicWidth;
  layer.iVideoHeight = param.iPicHeight;
  layer.fFrameRate = 30.0f;
  layer.iDLayerQp = 26;
  SLayerParamInternal& internal = param.sLayerInternals[0];
  internal.iActualWidth = width;
  internal.iActualHeight = height;
  internal.fInputFrameRate = internal.fOutputFrameRate = 30.0f;
  SPikeEncoderContext* ctx = nullptr;
  if (PikeInitEncoderExt(&ctx, &param, &log, nullptr) != 0 ||
      (portable && SetupFuncPtrList(ctx, ctx->pSvcParam, 0) != 0)) {
    state.SkipWithError("the encoder did not initialise");
    PikeUninitEncoderExt(&ctx);
    return;
  }

  SSourcePicture pic;
  pic.iPicWidth = width;
  pic.iPicHeight = height;
  pic.iStride[0] = width;
  pic.iStride[1] = pic.iStride[2] = width / 2;
  int64_t frames = 0;
  for (auto _ : state) {
    const std::vector<uint8_t>& frame = clip->frames[frames % kClipFrames];
    pic.pData[0] = const_cast<uint8_t*>(frame.data());
    pic.pData[1] = pic.pData[0] + width * height;
    pic.pData[2] = pic.pData[1] + (width / 2) * (height / 2);
    pic.uiTimeStamp = frames * 33;
    SFrameBitstreamInfo info;
    const int32_t result = PikeEncoderEncodeExt(ctx, &info, &pic);
    if (result != 0) {
      const std::string error =
          "frame " + std::to_string(frames) + " refused with result " + std::to_string(result);
      state.SkipWithError(error.c_str());
      break;
    }
    ctx->iLastOutputTimestamp = info.uiTimeStamp;
    ++frames;
  }
  state.counters["fps"] =
      benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
  PikeUninitEncoderExt(&ctx);
}

BENCHMARK_CAPTURE(BM_EncodeCameraClip, idr_640x360_portable, 640, 360, 1u, true, 0);
BENCHMARK_CAPTURE(BM_EncodeCameraClip, idr_640x360_detected, 640, 360, 1u, false, 0);
BENCHMARK_CAPTURE(BM_EncodeCameraClip, idr_1280x720_portable, 1280, 720, 1u, true, 0);
BENCHMARK_CAPTURE(BM_EncodeCameraClip, idr_1280x720_detected, 1280, 720, 1u, false, 0);
BENCHMARK_CAPTURE(BM_EncodeCameraClip, gop60_640x360_portable, 640, 360, 60u, true, 0);
BENCHMARK_CAPTURE(BM_EncodeCameraClip, gop60_640x360_detected, 640, 360, 60u, false, 0);
BENCHMARK_CAPTURE(BM_EncodeCameraClip, gop60_1280x720_portable, 1280, 720, 60u, true, 0);
BENCHMARK_CAPTURE(BM_EncodeCameraClip, gop60_1280x720_detected, 1280, 720, 60u, false, 0);
// Four slices coded in turn on one thread, and as tasks on two and four pool threads.
BENCHMARK_CAPTURE(BM_EncodeCameraClip, gop60_1280x720_4slices_1thread, 1280, 720, 60u, false, 1)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_EncodeCameraClip, gop60_1280x720_4slices_2threads, 1280, 720, 60u, false, 2)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_EncodeCameraClip, gop60_1280x720_4slices_4threads, 1280, 720, 60u, false, 4)
    ->UseRealTime();

}  // namespace
}  // namespace PikeEnc
