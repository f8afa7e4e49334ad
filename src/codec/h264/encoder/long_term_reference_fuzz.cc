// Runs a small camera encoder with long-term references and, between its frames, hands it
// marking feedback and recovery requests built from the input: mostly plausible ones (the
// current IDR period, recent frame numbers, the request pair 1/0), some wild. Nothing is lost
// on the way, so whatever the receiver says, the stream must still decode without a decoder
// error; the process aborts otherwise.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "codec/h264/common/codec_trace.h"
#include "codec/h264/encoder/isvc_encoder.h"
#include "common/rtcore/common_video/h264/x264_test_stream.h"

namespace {

constexpr int kWidth = 48;
constexpr int kHeight = 32;
constexpr int kMaxFrames = 48;

class Bytes {
 public:
  Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return pos_ >= size_; }
  uint8_t U8() { return pos_ < size_ ? data_[pos_++] : 0; }
  int32_t I32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | U8();
    return static_cast<int32_t>(v);
  }
  // `usual` most of the time, else a wild value.
  int32_t Mostly(int32_t usual) { return U8() < 220 ? usual : I32(); }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

void Quiet(void*, int32_t, const char*) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 2048) return 0;
  Bytes in(data, size);
  ISVCEncoder* encoder = nullptr;
  if (PikeCreateSVCEncoder(&encoder) != 0) return 0;
  PikeCommon::PikeTraceCallback quiet = &Quiet;
  encoder->SetOption(ENCODER_OPTION_TRACE_CALLBACK, &quiet);
  SEncoderParamExt p;
  encoder->GetDefaultParams(&p);
  p.iPicWidth = kWidth;
  p.iPicHeight = kHeight;
  p.iRCMode = -1;  // rate control off: fixed QP
  p.fMaxFrameRate = 30.0f;
  p.uiIntraPeriod = 0;
  p.iTemporalLayerNum = 1 + in.U8() % 3;
  p.bEnableLongTermReference = true;
  p.iLTRRefNum = 2;
  p.iLtrMarkPeriod = in.U8() % 8;
  p.bEncInitiativeLTR = in.U8() % 4 == 0;
  p.sSpatialLayers[0].iVideoWidth = kWidth;
  p.sSpatialLayers[0].iVideoHeight = kHeight;
  p.sSpatialLayers[0].fFrameRate = 30.0f;
  p.sSpatialLayers[0].iDLayerQp = 30;
  if (encoder->InitializeExt(&p) != 0) {
    PikeDestroySVCEncoder(encoder);
    return 0;
  }
  std::vector<std::vector<uint8_t>> units;
  std::vector<uint8_t> frame(kWidth * kHeight * 3 / 2);
  SFrameBitstreamInfo info;
  info.uiIdrPicId = 0;
  int32_t frame_num = 0;  // of the last coded frame, as a receiver would parse it
  while (!in.empty() && static_cast<int>(units.size()) < kMaxFrames) {
    const uint8_t op = in.U8();
    if (op % 4 == 0) {
      SLTRRecoverRequest r;
      r.uiFeedbackType = static_cast<uint32_t>(in.Mostly(1));
      r.uiIDRPicId = static_cast<uint32_t>(in.Mostly(info.uiIdrPicId));
      r.uiPPSId = in.Mostly(0);
      r.iLastCorrectFrameNum = in.Mostly(1);
      r.iCurrentFrameNum = in.Mostly(0);
      r.iLayerId = in.Mostly(0);
      r.bIDRFrameAllowed = in.U8() & 1;
      encoder->SetOption(ENCODER_OPTION_LTR_RECOVERY_REQUEST, &r);
    } else if (op % 4 == 1) {
      SLTRMarkingFeedback fb;
      fb.uiFeedbackType = static_cast<uint32_t>(in.Mostly(4 + (in.U8() & 1)));
      fb.uiIDRPicId = static_cast<uint32_t>(in.Mostly(info.uiIdrPicId));
      fb.iLTRFrameNum = in.Mostly(frame_num - in.U8() % 8);
      fb.iLayerId = in.Mostly(0);
      encoder->SetOption(ENCODER_OPTION_LTR_MARKING_FEEDBACK, &fb);
    } else {
      // A moving gradient with a little of the input in it, so motion search has work.
      const uint8_t salt = in.U8();
      for (size_t i = 0; i < frame.size(); ++i) {
        frame[i] = static_cast<uint8_t>(i + units.size() * 3 + (i % 7 == 0 ? salt : 0));
      }
      SSourcePicture pic;
      pic.iPicWidth = kWidth;
      pic.iPicHeight = kHeight;
      pic.iStride[0] = kWidth;
      pic.iStride[1] = pic.iStride[2] = kWidth / 2;
      pic.pData[0] = frame.data();
      pic.pData[1] = pic.pData[0] + kWidth * kHeight;
      pic.pData[2] = pic.pData[1] + kWidth * kHeight / 4;
      pic.uiTimeStamp = static_cast<int64_t>(units.size()) * 33;
      if (encoder->EncodeFrame(&pic, &info) != 0) abort();
      std::vector<uint8_t> au;
      for (int32_t i = 0; i < info.iLayerNum; ++i) {
        const SLayerBitstreamInfo& layer = info.sLayerInfo[i];
        int32_t bytes = 0;
        for (int32_t n = 0; n < layer.iNalCount; ++n) bytes += layer.pNalLengthInByte[n];
        au.insert(au.end(), layer.pBsBuf, layer.pBsBuf + bytes);
      }
      if (!au.empty()) units.push_back(au);
      frame_num = info.eFrameType == videoFrameTypeIDR ? 0 : frame_num + 1;
    }
  }
  PikeDestroySVCEncoder(encoder);
  if (!units.empty()) {
    const h264_test::DecodeResult decoded = h264_test::DecodeH264(units);
    if (decoded.error || decoded.frames != static_cast<int>(units.size())) abort();
  }
  return 0;
}
