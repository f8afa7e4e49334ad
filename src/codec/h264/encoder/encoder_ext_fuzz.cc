// Builds a small encoder from a parameter record filled with arbitrary values, then codes a few
// frames, each after a few options with arbitrary arguments. Camera video with CAVLC or CABAC, no
// trellis. Reconstruction dumps stay off so nothing is written to disk.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "codec/h264/common/codec_trace.h"
#include "codec/h264/encoder/isvc_encoder.h"

namespace {

// Cursor over the fuzzer's input, which it borrows and never frees. Reading past the end gives
// zero bytes instead of failing, so an input of any length drives a complete run, and its tail
// behaves as if padded with zeros.
class Bytes {
 public:
  Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return pos_ >= size_; }
  uint8_t U8() { return pos_ < size_ ? data_[pos_++] : 0; }
  // Takes four bytes, most significant first, gathered in an unsigned value so that the shifts
  // stay defined. With a single byte 0x01 left, the result is 0x01000000.
  int32_t I32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | U8();
    return static_cast<int32_t>(v);
  }
  // A small value around the interesting range, sometimes a wild one.
  int32_t Small(int32_t range, int32_t scale = 1) {
    // Bytes below 250 map to (b % range - 1) * scale, so range 7 gives -1 to 5, and range 100 with
    // scale 10000 gives -10000 to 980000. The six highest byte values take four more bytes as an
    // unrestricted number. On exhausted input b is 0 and the result is -scale.
    const uint8_t b = U8();
    return b >= 250 ? I32() : (static_cast<int32_t>(b % range) - 1) * scale;
  }
  void Fill(void* out, size_t n) {
    for (size_t i = 0; i < n; ++i) static_cast<uint8_t*>(out)[i] = U8();
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

void Quiet(void*, int32_t, const char*) {}

// Overwrites chosen fields of a record that already holds the defaults; the other fields keep what
// they had. The order of the reads gives each input byte its meaning, so adding or moving a field
// changes what existing inputs do.
void FillRecord(Bytes* in, SEncoderParamExt* p) {
  p->iUsageType = CAMERA_VIDEO_REAL_TIME;
  // Both sides land in 16 to 96: not below the smallest picture EncodeFrame accepts, and small
  // enough to code quickly.
  p->iPicWidth = 16 + in->U8() % 81;
  p->iPicHeight = 16 + in->U8() % 81;
  p->iTargetBitrate = in->I32();
  p->iRCMode = in->Small(7);
  p->fMaxFrameRate = static_cast<float>(in->Small(90));
  p->iTemporalLayerNum = in->Small(6);
  p->iSpatialLayerNum = in->Small(6);
  for (SSpatialLayerParam& layer : p->sSpatialLayers) {
    layer.iVideoWidth = in->Small(100);
    layer.iVideoHeight = in->Small(100);
    layer.fFrameRate = static_cast<float>(in->Small(90));
    layer.iSpatialBitrate = in->I32();
    layer.iMaxSpatialBitrate = in->Small(100, 10000);
    layer.uiProfileIdc = in->Small(120);
    layer.uiLevelIdc = in->Small(60);
    layer.iDLayerQp = in->Small(60);
    layer.sSliceArgument.uiSliceMode = static_cast<uint32_t>(in->Small(6));
    layer.sSliceArgument.uiSliceNum = static_cast<uint32_t>(in->Small(40));
    layer.sSliceArgument.uiSliceSizeConstraint = static_cast<uint32_t>(in->Small(200, 16));
  }
  p->iComplexityMode = in->Small(4);
  p->uiIntraPeriod = static_cast<uint32_t>(in->Small(40));
  p->iNumRefFrame = in->Small(20);
  p->eSpsPpsIdStrategy = in->Small(9);
  const uint8_t flags = in->U8();
  p->bSimulcastAVC = flags & 1;
  p->bEnableFrameSkip = flags & 2;
  p->bEnableLongTermReference = flags & 4;
  p->bEnableDenoise = flags & 8;
  p->bEnableBackgroundDetection = flags & 16;
  p->bEnableAdaptiveQuant = flags & 32;
  p->bEnableSceneChangeDetect = flags & 64;
  p->bEnableRCC = flags & 128;
  const uint8_t more = in->U8();
  p->bEnableTransform8x8 = more & 1;
  p->bEnableFrameCropping = more & 2;
  p->bPrefixNalAddingCtrl = more & 4;
  p->bIsLosslessLink = more & 8;
  p->bEnableMemRed = more & 16;
  // Takes the top bit as 0 or 1; bits 5 and 6 of this byte go unused.
  p->iPaddingFlag = more >> 7;
  p->iMaxBitrate = in->Small(100, 20000);
  p->iMaxQp = in->Small(60);
  p->iMinQp = in->Small(60);
  p->uiMaxNalSize = static_cast<uint32_t>(in->Small(100, 20));
  p->iLTRRefNum = in->Small(6);
  p->iMultipleThreadIdc = static_cast<uint16_t>(in->U8() % 3);
  p->iLoopFilterDisableIdc = in->Small(8);
  p->iLoopFilterAlphaC0Offset = in->Small(16) - 6;
  p->iLoopFilterBetaOffset = in->Small(16) - 6;
  p->iPreset = in->Small(5);
  p->iSearchParam0 = in->Small(10);
  p->iSubPelRefine = in->Small(9);
  // Ordinary results run from -13 to 16, past both ends of the -12 to 12 that H.264 allows for a
  // chroma QP offset.
  p->iChromaQpOffset = in->Small(30) - 12;
  const uint8_t tools = in->U8();
  for (int i = 0; i < 7; ++i) p->bEncToolSwitch[i] = (tools >> i) & 1;
  p->bEncToolSwitch[7] = false;  // no reconstruction dumps
  p->iEntropyCodingModeFlag = in->Small(2);
  p->bTrellis = false;
}

void ApplyOption(Bytes* in, ISVCEncoder* encoder, SEncoderParamExt* record) {
  // Spans -1 to 42, which puts one unknown id on each side of the options 0 to 41.
  const int32_t id = in->U8() % 44 - 1;
  switch (id) {
    case ENCODER_OPTION_SVC_ENCODE_PARAM_BASE: {
      SEncoderParamBase base;
      base.iPicWidth = 16 + in->U8() % 81;
      base.iPicHeight = 16 + in->U8() % 81;
      base.iTargetBitrate = in->I32();
      base.iRCMode = in->Small(7);
      base.fMaxFrameRate = static_cast<float>(in->Small(90));
      encoder->SetOption(id, &base);
      return;
    }
    case ENCODER_OPTION_SVC_ENCODE_PARAM_EXT:
      // The record is shared by the whole run, so it goes back to the defaults first; otherwise
      // fields that FillRecord leaves alone could carry over from an earlier option.
      encoder->GetDefaultParams(record);
      FillRecord(in, record);
      encoder->SetOption(id, record);
      return;
    case ENCODER_OPTION_DUMP_FILE_NAME: {
      SDumpLayer dump{in->Small(6), "fuzz.yuv"};
      encoder->SetOption(id, &dump);
      return;
    }
    // In the default case these would install input bytes as a function pointer or as its context.
    case ENCODER_OPTION_TRACE_CALLBACK:
    case ENCODER_OPTION_TRACE_CALLBACK_CONTEXT:
      return;  // the quiet callback stays
    case ENCODER_OPTION_RESOLUTION_CHANGE: {
      SResolution size{in->Small(100), in->Small(100)};
      encoder->SetOption(id, &size);
      return;
    }
    case ENCODER_OPTION_TRACE_LEVEL: {
      int32_t level = in->Small(20);
      encoder->SetOption(id, &level);
      return;
    }
    default: {
      // Room for every record the options of this case read or write (the statistics are the
      // largest); the input gives the first 64 bytes.
      alignas(8) uint8_t raw[std::max<size_t>(64, sizeof(SEncoderStatistics))] = {};
      in->Fill(raw, 64);
      if (in->U8() & 1) {
        encoder->SetOption(id, raw);
      } else {
        encoder->GetOption(id, raw);
      }
      return;
    }
  }
}

}  // namespace

// One run: create, silence the log, initialise from a filled record, then alternate options and
// frames. A refused record gives zero frames, but control still reaches the destroy call at the
// end.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  Bytes in(data, size);
  ISVCEncoder* encoder = nullptr;
  if (PikeCreateSVCEncoder(&encoder) != 0) return 0;
  PikeCommon::PikeTraceCallback quiet = &Quiet;
  encoder->SetOption(ENCODER_OPTION_TRACE_CALLBACK, &quiet);
  SEncoderParamExt record;
  encoder->GetDefaultParams(&record);
  FillRecord(&in, &record);
  // A few frames, each after a few options: state left by one frame or option meets the next.
  const int frames = encoder->InitializeExt(&record) == 0 ? 1 + in.U8() % 4 : 0;
  for (int f = 0; f < frames; ++f) {
    const int options = in.U8() % 4;
    for (int i = 0; i < options; ++i) ApplyOption(&in, encoder, &record);
    SEncoderParamBase running;
    // An option may have changed the size, so the picture follows the running record and not the
    // one filled above. A size outside 16 to 128 skips this frame and the loop goes on.
    if (encoder->GetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_BASE, &running) == 0 &&
        running.iPicWidth >= 16 && running.iPicHeight >= 16 && running.iPicWidth <= 128 &&
        running.iPicHeight <= 128) {
      const int w = running.iPicWidth;
      const int h = running.iPicHeight;
      // Two bytes per pixel leave room for chroma planes rounded up at odd sizes: 17x17 needs 289
      // + 2 * 81 = 451 bytes and gets 578.
      std::vector<uint8_t> frame(static_cast<size_t>(w) * h * 2);
      // A 96x96 picture asks for 18432 bytes, more than the 4096 an input may have, so the rest of
      // it is zero and later frames get no options.
      for (size_t i = 0; i < frame.size(); ++i) frame[i] = in.U8();
      SSourcePicture pic;
      pic.iPicWidth = w;
      pic.iPicHeight = h;
      pic.iStride[0] = w;
      pic.iStride[1] = pic.iStride[2] = (w + 1) / 2;
      pic.pData[0] = frame.data();
      pic.pData[1] = pic.pData[0] + w * h;
      pic.pData[2] = pic.pData[1] + ((w + 1) / 2) * ((h + 1) / 2);
      SFrameBitstreamInfo info;
      encoder->EncodeFrame(&pic, &info);
    }
  }
  PikeDestroySVCEncoder(encoder);
  return 0;
}
