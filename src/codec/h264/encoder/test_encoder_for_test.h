// Test helper: an encoder context of one layer driven through the frame driver, and the
// access units it produced. By default every frame is IDR, CAVLC and a fixed QP; `adjust` changes
// the coding parameters before the encoder is created. Header-only, tests only.
#ifndef CODEC_H264_ENCODER_TEST_ENCODER_FOR_TEST_H_
#define CODEC_H264_ENCODER_TEST_ENCODER_FOR_TEST_H_

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "codec/h264/common/codec_trace.h"
#include "codec/h264/common/trace_capture_for_test.h"
#include "codec/h264/encoder/coding_param.h"
#include "codec/h264/encoder/encode_frame.h"
#include "codec/h264/encoder/encoder_context.h"
#include "codec/h264/encoder/encoder_init.h"
#include "codec/h264/encoder/test_clips_for_test.h"

namespace PikeEnc {

struct EncodedStream {
  std::vector<std::vector<uint8_t>> units;  // one access unit per coded frame
  std::vector<SFrameBitstreamInfo> infos;
  std::vector<uint8_t> first_nal_headers;
  // The access units of each spatial id alone (simulcast layers are streams of their own).
  std::vector<std::vector<uint8_t>> spatial_units[MAX_SPATIAL_LAYER_NUM];
};

// Everything an encoder of one layer needs, with every frame IDR (unless `adjust` sets another
// intra period), CAVLC and a fixed QP.
class TestEncoder {
 public:
  // `slices` > 1: that many fixed slices; `size_limit` > 0: size-limited slices of that many bytes.
  TestEncoder(int32_t width, int32_t height, int32_t qp, const std::string& dump,
              uint32_t slices = 1, uint32_t size_limit = 0, int32_t usage = 0,
              const std::function<void(SPikeSvcCodingParam*)>& adjust = nullptr) {
    log_.pCodecInstance = &trace_;
    const int32_t coded_w = (width + 15) & ~15;
    const int32_t coded_h = (height + 15) & ~15;
    param_.iUsageType = usage;
    param_.iPicWidth = coded_w;
    param_.iPicHeight = coded_h;
    param_.fMaxFrameRate = 30.0f;
    param_.iRCMode = RC_OFF_MODE;
    param_.uiIntraPeriod = 1;
    param_.iLoopFilterDisableIdc = 1;
    param_.bCalcPSNR = true;
    param_.bDumpRecon = !dump.empty();
    param_.sSpatialLayers[0].iVideoWidth = coded_w;
    param_.sSpatialLayers[0].iVideoHeight = coded_h;
    param_.sSpatialLayers[0].fFrameRate = 30.0f;
    param_.sSpatialLayers[0].iDLayerQp = qp;
    if (slices > 1) {
      param_.sSpatialLayers[0].sSliceArgument.uiSliceMode = SM_FIXEDSLCNUM_SLICE;
      param_.sSpatialLayers[0].sSliceArgument.uiSliceNum = slices;
    }
    if (size_limit > 0) {
      param_.sSpatialLayers[0].sSliceArgument.uiSliceMode = SM_SIZELIMITED_SLICE;
      param_.sSpatialLayers[0].sSliceArgument.uiSliceSizeConstraint = size_limit;
    }
    param_.sLayerInternals[0].iActualWidth = width;
    param_.sLayerInternals[0].iActualHeight = height;
    param_.sLayerInternals[0].fInputFrameRate = 30.0f;
    param_.sLayerInternals[0].fOutputFrameRate = 30.0f;
    snprintf(param_.sLayerInternals[0].sRecFileName, sizeof(param_.sLayerInternals[0].sRecFileName),
             "%s", dump.c_str());
    if (adjust) adjust(&param_);
    init_result_ = PikeInitEncoderExt(&ctx_, &param_, &log_, nullptr);
  }
  ~TestEncoder() { PikeUninitEncoderExt(&ctx_); }

  int32_t init_result() const { return init_result_; }
  SPikeEncoderContext* ctx() { return ctx_; }

  // Codes every frame of `clip`, 33 ms apart; stops at the first failure and returns it.
  int32_t EncodeClip(const pike_test::Clip& clip, EncodedStream* stream) {
    for (size_t n = 0; n < clip.frames.size(); ++n) {
      const int32_t result =
          Encode(clip.frames[n], clip.width, clip.height, static_cast<int64_t>(n * 33), stream);
      if (result != 0) return result;
    }
    return 0;
  }

  // Codes one I420 frame; appends its access unit to `stream`.
  int32_t Encode(const std::vector<uint8_t>& frame, int32_t width, int32_t height, int64_t ts,
                 EncodedStream* stream) {
    SSourcePicture pic;
    pic.iPicWidth = width;
    pic.iPicHeight = height;
    pic.iStride[0] = width;
    pic.iStride[1] = pic.iStride[2] = width / 2;
    pic.pData[0] = const_cast<uint8_t*>(frame.data());
    pic.pData[1] = pic.pData[0] + width * height;
    pic.pData[2] = pic.pData[1] + (width / 2) * (height / 2);
    pic.uiTimeStamp = ts;
    SFrameBitstreamInfo info;
    const int32_t result = PikeEncoderEncodeExt(ctx_, &info, &pic);
    if (result != 0) return result;
    ctx_->iLastOutputTimestamp = info.uiTimeStamp;
    std::vector<uint8_t> au;
    std::vector<uint8_t> spatial_au[MAX_SPATIAL_LAYER_NUM];
    for (int32_t i = 0; i < info.iLayerNum; ++i) {
      const SLayerBitstreamInfo& layer = info.sLayerInfo[i];
      int32_t size = 0;
      for (int32_t n = 0; n < layer.iNalCount; ++n) {
        // The NAL header follows the four-byte start code.
        stream->first_nal_headers.push_back(layer.pBsBuf[size + 4]);
        size += layer.pNalLengthInByte[n];
      }
      au.insert(au.end(), layer.pBsBuf, layer.pBsBuf + size);
      std::vector<uint8_t>& own = spatial_au[layer.uiSpatialId & 3];
      own.insert(own.end(), layer.pBsBuf, layer.pBsBuf + size);
    }
    for (int32_t d = 0; d < MAX_SPATIAL_LAYER_NUM; ++d) {
      if (!spatial_au[d].empty()) stream->spatial_units[d].push_back(spatial_au[d]);
    }
    // A skipped frame leaves no access unit (an empty packet would end a decoder's stream).
    if (!au.empty()) stream->units.push_back(au);
    stream->infos.push_back(info);
    return result;
  }

  PikeCommon::PikeCodecTrace trace_;
  PikeCommon::TraceCaptureForTest capture_{&trace_, PikeCommon::kPikeLogWarning};

 private:
  SLogContext log_;
  SPikeSvcCodingParam param_;
  SPikeEncoderContext* ctx_ = nullptr;
  int32_t init_result_ = -1;
};

}  // namespace PikeEnc

#endif  // CODEC_H264_ENCODER_TEST_ENCODER_FOR_TEST_H_
