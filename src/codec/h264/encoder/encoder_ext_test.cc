/*
 * Drives the encoder object through its public interface and checks return codes, log lines, the
 * running parameters inside the context and, in many tests, a decode of the stream. The fixture
 * creates an encoder, routes its log into a buffer, and gives helpers that build parameter records
 * and code synthetic pictures whose access units are collected in order. A test initialises the
 * encoder, codes frames and sets options between them. The log line "PikeInitEncoderExt(), pCtx="
 * marks a newly built context, so counting it tells a rebuild from a change in place. Tests that
 * loop over cases call SetUp again to get a new encoder.
 */
#include "codec/h264/encoder/encoder_ext.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "codec/h264/common/codec_trace.h"
#include "codec/h264/encoder/encoder_context.h"
#include "codec/h264/encoder/param_adjust.h"
#include "codec/h264/encoder/param_sets.h"
#include "codec/h264/encoder/param_validation.h"
#include "codec/h264/encoder/rate_control.h"
#include "codec/h264/encoder/reference_strategy.h"
#include "common/rtcore/common_video/h264/x264_test_stream.h"
#include "common/rtcore/rtc_base/bit_buffer.h"

namespace PikeEnc {
namespace {

// Lines the encoder logged, through its public trace options.
struct Lines {
  // Held for each access to lines from these methods, since the callback may run on another thread
  // than the test that counts.
  std::mutex mutex;
  std::vector<std::string> lines;
  // Static so that it fits the plain callback pointer; the instance arrives as the context
  // pointer, which therefore has to be set before the callback is.
  static void OnLine(void* context, int32_t, const char* text) {
    Lines* self = static_cast<Lines*>(context);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->lines.emplace_back(text);
  }
  int Count(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex);
    int n = 0;
    // Counts lines, not occurrences: a line that holds the text twice adds one. The match is a
    // plain substring, so a test can give just the fixed part of a message.
    for (const std::string& line : lines) n += line.find(text) != std::string::npos;
    return n;
  }
  // Lets a test count only what is logged from here on, for instance after the initialisation has
  // already logged its own context line.
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex);
    lines.clear();
  }
};

// Deleter that pairs PikeCreateSVCEncoder with its own release function, so that a test leaving
// early through a failed ASSERT still releases the encoder.
struct Destroy {
  void operator()(ISVCEncoder* e) const { PikeDestroySVCEncoder(e); }
};

// A moving gradient, different in every frame.
std::vector<uint8_t> MakeFrame(int w, int h, int n) {
  // Size of a planar 4:2:0 picture: luma, then two quarter-size chroma planes. It expects even
  // sides, as Encode does when it computes the plane pointers.
  std::vector<uint8_t> frame(static_cast<size_t>(w) * h * 3 / 2);
  for (int y = 0; y < h; ++y) {
    // A pixel of frame n equals the one three columns to the right in frame n - 1, because x + 3n
    // = (x + 3) + 3(n - 1). The picture therefore slides left by three pixels a frame, wrapping at
    // 256.
    for (int x = 0; x < w; ++x) frame[y * w + x] = static_cast<uint8_t>((x + 2 * y + 3 * n) & 0xFF);
  }
  for (size_t i = static_cast<size_t>(w) * h; i < frame.size(); ++i) {
    frame[i] = static_cast<uint8_t>(128 + (i + n) % 16);
  }
  return frame;
}

// The base-layer size in MBs (minus one) that the first PPS of an access unit carries in its
// resolution-change extension, and the crop flag after it; false without a PPS.
bool RccPpsExtension(const std::vector<uint8_t>& au, uint32_t* w, uint32_t* h, uint32_t* crop) {
  // Looks for a four-byte start code followed by a NAL header of type 8, the PPS. The bound i + 5
  // < size leaves the header byte and at least one payload byte to read.
  for (size_t i = 0; i + 5 < au.size(); ++i) {
    if (au[i] != 0 || au[i + 1] != 0 || au[i + 2] != 0 || au[i + 3] != 1) continue;
    if ((au[i + 4] & 0x1F) != 8) continue;
    rtc::BitBuffer r(au.data() + i + 5, au.size() - i - 5);
    uint32_t v = 0;
    // Skips the PPS id, the SPS id and two one-bit flags, then reads the extension. The chain
    // stops at the first read that fails, so on false the outputs may be partly written.
    return r.ReadExponentialGolomb(&v) && r.ReadExponentialGolomb(&v) && r.ReadBits(&v, 2) &&
           r.ReadExponentialGolomb(w) && r.ReadExponentialGolomb(h) && r.ReadBits(crop, 1);
  }
  return false;
}

// Fixture with one encoder, its log and the access units coded so far. The context behind object()
// and running() exists only after a successful initialisation and may be replaced by an option, so
// tests fetch it anew instead of keeping pointers.
class EncoderExtTest : public ::testing::Test {
 protected:
  // Also called directly by the tests that loop over cases. It replaces the encoder but leaves
  // lines_, units_ and frame_number_ alone, so a loop that decodes its stream clears the last two
  // itself.
  void SetUp() override {
    ISVCEncoder* created = nullptr;
    ASSERT_EQ(cmResultSuccess, PikeCreateSVCEncoder(&created));
    // Takes ownership and destroys an encoder from an earlier round, whose release may still log
    // into lines_.
    encoder_.reset(created);
    int32_t level = PikeCommon::kPikeLogDetail;
    void* context = &lines_;
    PikeCommon::PikeTraceCallback callback = &Lines::OnLine;
    ASSERT_EQ(0, encoder_->SetOption(ENCODER_OPTION_TRACE_LEVEL, &level));
    // The option takes the address of the pointer, not the pointer. It comes before the callback
    // so that the first line to reach OnLine already finds lines_ as its context.
    ASSERT_EQ(0, encoder_->SetOption(ENCODER_OPTION_TRACE_CALLBACK_CONTEXT, &context));
    ASSERT_EQ(0, encoder_->SetOption(ENCODER_OPTION_TRACE_CALLBACK, &callback));
  }

  CPikeH264SVCEncoder* object() { return static_cast<CPikeH264SVCEncoder*>(encoder_.get()); }
  // Needs an initialised encoder, as context() is null before that.
  SPikeSvcCodingParam* running() { return object()->context()->pSvcParam; }

  // Starts from the defaults and turns rate control off; tests that need it switch it on. The
  // layer's frame rate is set together with the maximum because both default to 60.
  SEncoderParamExt Params(int w, int h) {
    SEncoderParamExt p;
    encoder_->GetDefaultParams(&p);
    p.iPicWidth = w;
    p.iPicHeight = h;
    p.iTargetBitrate = 800000;
    p.fMaxFrameRate = 30.0f;
    p.iRCMode = RC_OFF_MODE;
    p.sSpatialLayers[0].fFrameRate = 30.0f;
    return p;
  }

  // 320x184 and 640x368 spatial layers at 300 and 700 kbit/s.
  SEncoderParamExt TwoLayerParams() {
    SEncoderParamExt p = Params(640, 368);
    p.iSpatialLayerNum = 2;
    p.iTargetBitrate = 1000000;
    p.sSpatialLayers[0].iVideoWidth = 320;
    p.sSpatialLayers[0].iVideoHeight = 184;
    p.sSpatialLayers[0].iSpatialBitrate = 300000;
    p.sSpatialLayers[1].iVideoWidth = 640;
    p.sSpatialLayers[1].iVideoHeight = 368;
    p.sSpatialLayers[1].iSpatialBitrate = 700000;
    // Params sets the frame rate of layer 0 only; without this, layer 1 would stay at the default
    // 60.
    p.sSpatialLayers[1].fFrameRate = 30.0f;
    return p;
  }

  // Codes one frame; appends its access unit to units_ and returns the result.
  int32_t Encode(int w, int h, int64_t ts, SFrameBitstreamInfo* info = nullptr) {
    // The frame number advances even when coding fails, so two calls do not send the same picture
    // in a row. The vector lives to the end of the call, which keeps the plane pointers valid
    // while EncodeFrame reads them.
    std::vector<uint8_t> frame = MakeFrame(w, h, frame_number_++);
    SSourcePicture pic;
    pic.iPicWidth = w;
    pic.iPicHeight = h;
    pic.iStride[0] = w;
    pic.iStride[1] = pic.iStride[2] = w / 2;
    pic.pData[0] = frame.data();
    pic.pData[1] = pic.pData[0] + w * h;
    pic.pData[2] = pic.pData[1] + (w / 2) * (h / 2);
    pic.uiTimeStamp = ts;
    SFrameBitstreamInfo local;
    SFrameBitstreamInfo* out = info != nullptr ? info : &local;
    const int32_t result = encoder_->EncodeFrame(&pic, out);
    // A failed call returns before its output record is read.
    if (result != 0) return result;
    std::vector<uint8_t> au;
    for (int32_t i = 0; i < out->iLayerNum; ++i) {
      const SLayerBitstreamInfo& layer = out->sLayerInfo[i];
      int32_t size = 0;
      // A layer's NAL units lie back to back from pBsBuf, so the sum of their lengths is the
      // layer's size: lengths 12, 8 and 300 make one run of 320 bytes.
      for (int32_t n = 0; n < layer.iNalCount; ++n) size += layer.pNalLengthInByte[n];
      au.insert(au.end(), layer.pBsBuf, layer.pBsBuf + size);
    }
    // A frame that produced no bytes adds no unit, so units_ can hold fewer entries than frames
    // were sent.
    if (!au.empty()) units_.push_back(au);
    return result;
  }

  Lines lines_;  // outlives the encoder, which logs from its destructor
  std::unique_ptr<ISVCEncoder, Destroy> encoder_;
  std::vector<std::vector<uint8_t>> units_;
  int frame_number_ = 0;
};

TEST(EncoderCreationTest, RefusesNullArguments) {
  EXPECT_EQ(cmInitParaError, PikeCreateSVCEncoder(nullptr));
  PikeDestroySVCEncoder(nullptr);
  ISVCEncoder* e = nullptr;
  ASSERT_EQ(cmResultSuccess, PikeCreateSVCEncoder(&e));
  EXPECT_EQ(cmInitParaError, e->GetDefaultParams(nullptr));
  EXPECT_EQ(cmInitParaError, e->Initialize(nullptr));
  EXPECT_EQ(cmInitParaError, e->InitializeExt(nullptr));
  // Releasing an encoder that was never initialised succeeds. Coding parameter sets in that state
  // gives 4, the same code the options return before initialisation.
  EXPECT_EQ(cmResultSuccess, e->Uninitialize());
  EXPECT_EQ(4, e->EncodeParameterSets(nullptr));
  PikeDestroySVCEncoder(e);
}

#if !defined(NDEBUG)
// One caller thread at a time: a second thread that calls in while the first is still inside
// (here from the trace callback of the first thread's initialisation) stops the process.
TEST(EncoderExtDeathTest, SecondCallerWhileOneIsInsideFires) {
  // This style runs the test binary anew for the child process instead of only forking, which
  // matters because the statement starts a thread of its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Callback context that makes the second call. It sits in the trace callback because that runs
  // while the first thread is still inside the encoder.
  struct Intruder {
    ISVCEncoder* encoder = nullptr;
    static void OnLine(void* context, int32_t level, const char* text) {
      // The host's console: the check's report ends the process right after this line.
      if (level == PikeCommon::kPikeLogError) {
        std::fprintf(stderr, "%s\n", text);
        return;
      }
      auto* self = static_cast<Intruder*>(context);
      // The join holds the first caller inside the encoder until the second has called in; without
      // it the initialisation could finish first and the two calls would not overlap.
      std::thread([self] { self->encoder->ForceIntraFrame(true); }).join();
    }
  };
  EXPECT_DEATH(
      {
        ISVCEncoder* created = nullptr;
        PikeCreateSVCEncoder(&created);
        Intruder intruder{created};
        int32_t level = PikeCommon::kPikeLogInfo;
        void* context = &intruder;
        PikeCommon::PikeTraceCallback callback = &Intruder::OnLine;
        created->SetOption(ENCODER_OPTION_TRACE_LEVEL, &level);
        created->SetOption(ENCODER_OPTION_TRACE_CALLBACK_CONTEXT, &context);
        created->SetOption(ENCODER_OPTION_TRACE_CALLBACK, &callback);
        SEncoderParamExt param;
        created->GetDefaultParams(&param);
        param.iPicWidth = 64;
        param.iPicHeight = 64;
        created->InitializeExt(&param);
      },
      "encoder entered by two callers at once");
}
#endif

TEST_F(EncoderExtTest, DefaultParams) {
  SEncoderParamExt p;
  // Values that differ from the defaults, so that the checks below show the record being
  // overwritten and not just left as constructed.
  p.iPicWidth = 7;
  p.iLtrMarkPeriod = 1;
  ASSERT_EQ(0, encoder_->GetDefaultParams(&p));
  EXPECT_EQ(0, p.iPicWidth);
  EXPECT_FLOAT_EQ(60.0f, p.fMaxFrameRate);
  EXPECT_EQ(30u, p.iLtrMarkPeriod);
  EXPECT_FLOAT_EQ(2.3f, p.fPreAnalysisParam0);
  EXPECT_EQ(16, p.iPreAnalysisParam1);
  EXPECT_EQ(-1, p.iNumRefFrame);
  EXPECT_EQ(-1, p.iPreset);
  EXPECT_EQ(1, p.eSpsPpsIdStrategy);
  EXPECT_TRUE(p.bEnableFrameSkip);
  for (const SSpatialLayerParam& layer : p.sSpatialLayers) {
    EXPECT_EQ(26, layer.iDLayerQp);
    EXPECT_FLOAT_EQ(60.0f, layer.fFrameRate);
    EXPECT_EQ(1500u, layer.sSliceArgument.uiSliceSizeConstraint);
  }
}

TEST_F(EncoderExtTest, RefusesFramesItCannotCode) {
  EXPECT_EQ(cmInitParaError, Encode(64, 64, 0));
  EXPECT_EQ(1, lines_.Count("CPikeH264SVCEncoder::EncodeFrame(), cmInitParaError."));
  // Asking for an IDR without a context is an error, while false asks for nothing and so succeeds
  // even here.
  EXPECT_EQ(1, encoder_->ForceIntraFrame(true, 0));
  EXPECT_EQ(0, encoder_->ForceIntraFrame(false, 0));

  SEncoderParamExt p = Params(64, 64);
  ASSERT_EQ(0, encoder_->InitializeExt(&p));
  // Only the format and size are filled in and no planes are set. The logged message shows that
  // the refusal comes from the colour format.
  SSourcePicture pic;
  pic.iColorFormat = 24;
  pic.iPicWidth = pic.iPicHeight = 64;
  SFrameBitstreamInfo info;
  EXPECT_EQ(cmInitParaError, encoder_->EncodeFrame(&pic, &info));
  EXPECT_EQ(1, lines_.Count("CPikeH264SVCEncoder::EncodeFrame(), wrong iColorFormat 24"));
  EXPECT_EQ(cmInitParaError, encoder_->EncodeFrame(nullptr, &info));

  // A picture below 16x16 changes nothing, not even the statistics.
  EXPECT_EQ(cmUnsupportedData, Encode(15, 720, 0));
  EXPECT_EQ(1, lines_.Count("Don't support width(15) or height(720) which is less than 16!"));
  // The refused picture must not count as input; the accepted one after it brings the counter to
  // 1.
  EXPECT_EQ(0u, object()->context()->sEncoderStatistics[0].uiInputFrameCount);
  EXPECT_EQ(0, Encode(64, 64, 0));
  EXPECT_EQ(1u, object()->context()->sEncoderStatistics[0].uiInputFrameCount);
}

TEST_F(EncoderExtTest, TranslatesRatesSizesAndPeriods) {
  // Neither side is a multiple of 16. The coded size rounds up to whole macroblocks, 1280x720,
  // while the actual size stays 1278x718. The rate of 90 is cut to 60.
  SEncoderParamExt p = Params(1278, 718);
  p.fMaxFrameRate = 90.0f;
  p.sSpatialLayers[0].fFrameRate = 90.0f;
  ASSERT_EQ(0, encoder_->InitializeExt(&p));
  EXPECT_FLOAT_EQ(60.0f, running()->fMaxFrameRate);
  EXPECT_FLOAT_EQ(60.0f, running()->sSpatialLayers[0].fFrameRate);
  EXPECT_EQ(1280, running()->sSpatialLayers[0].iVideoWidth);
  EXPECT_EQ(720, running()->sSpatialLayers[0].iVideoHeight);
  EXPECT_EQ(1278, running()->sLayerInternals[0].iActualWidth);
  EXPECT_EQ(718, running()->sLayerInternals[0].iActualHeight);
  EXPECT_EQ(1, running()->iNumRefFrame);  // automatic: one for camera video without LTR

  SPikeSvcCodingParam c;
  InitCodingParamDefaults(&c);
  p = Params(640, 360);
  // Three temporal layers give a GOP of 2^(3 - 1) = 4 frames, and the intra period of 30 is
  // rounded up to a whole number of GOPs, 32. The all-ones period comes out as 0.
  p.iTemporalLayerNum = 3;
  p.uiIntraPeriod = 30;
  ParamTranscode(p, &c);
  EXPECT_EQ(4u, c.uiGopSize);
  EXPECT_EQ(32u, c.uiIntraPeriod);
  p.uiIntraPeriod = 0xFFFFFFFFu;
  ParamTranscode(p, &c);
  EXPECT_EQ(0u, c.uiIntraPeriod);
  // Rates are bounded below as well: 0.5 becomes 1. The bit variation has no counterpart set here,
  // so it still has the 10 from InitCodingParamDefaults.
  p.fMaxFrameRate = 0.5f;
  p.sSpatialLayers[0].iVideoWidth = 4000;
  ParamTranscode(p, &c);
  EXPECT_FLOAT_EQ(1.0f, c.fMaxFrameRate);
  EXPECT_EQ(640, c.sSpatialLayers[0].iVideoWidth);  // cut to the picture width
  EXPECT_EQ(10, c.iBitsVaryPercentage);
}

// The short record initialises too; both records read back what is running.
TEST_F(EncoderExtTest, RecordsReadBack) {
  SEncoderParamBase base;
  base.iPicWidth = 320;
  base.iPicHeight = 180;
  base.iTargetBitrate = 300000;
  base.iRCMode = RC_OFF_MODE;
  base.fMaxFrameRate = 24.0f;
  ASSERT_EQ(0, encoder_->Initialize(&base));
  SEncoderParamBase read;
  ASSERT_EQ(0, encoder_->GetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_BASE, &read));
  EXPECT_EQ(320, read.iPicWidth);
  // The short record gives back the picture height as it was set, 180, although the coded height
  // is rounded up to 192.
  EXPECT_EQ(180, read.iPicHeight);
  EXPECT_EQ(300000, read.iTargetBitrate);
  EXPECT_FLOAT_EQ(24.0f, read.fMaxFrameRate);
  ASSERT_EQ(0, Encode(320, 180, 0));

  // Initialises again with no Uninitialize between, so the extended record replaces the settings
  // the short one started.
  SEncoderParamExt p = Params(320, 180);
  p.iSearchParam0 = 8;
  p.bEncToolSwitch[1] = true;
  ASSERT_EQ(0, encoder_->InitializeExt(&p));
  SEncoderParamExt ext;
  ASSERT_EQ(0, encoder_->GetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &ext));
  EXPECT_EQ(320, ext.sSpatialLayers[0].iVideoWidth);
  EXPECT_EQ(192, ext.sSpatialLayers[0].iVideoHeight);  // the coded size
  EXPECT_EQ(8, ext.iSearchParam0);
  EXPECT_TRUE(ext.bEncToolSwitch[1]);
  EXPECT_FALSE(ext.bEncToolSwitch[0]);
  // The same strategy again re-applies the settings in place.
  int32_t strategy = INCREASING_ID;
  lines_.Clear();
  EXPECT_EQ(0, encoder_->SetOption(ENCODER_OPTION_SPS_PPS_ID_STRATEGY, &strategy));
  // No context line after the option means the running context was kept.
  EXPECT_EQ(0, lines_.Count("PikeInitEncoderExt(), pCtx="));
}

TEST_F(EncoderExtTest, CroppedStreamDecodesAtItsOwnSize) {
  SEncoderParamExt p = Params(640, 360);
  ASSERT_EQ(0, encoder_->InitializeExt(&p));
  // 360 lines need 22.5 macroblock rows, so 23 rows or 368 lines are coded. The decoder has to cut
  // the extra 8 lines to report 360, which it can do only from the cropping fields in the SPS.
  EXPECT_EQ(368, running()->sSpatialLayers[0].iVideoHeight);
  for (int n = 0; n < 3; ++n) ASSERT_EQ(0, Encode(640, 360, 33 * n));
  const h264_test::DecodeResult decoded = h264_test::DecodeH264(units_);
  EXPECT_FALSE(decoded.error);
  EXPECT_EQ(3, decoded.frames);
  EXPECT_EQ(640, decoded.width);
  EXPECT_EQ(360, decoded.height);
}

TEST_F(EncoderExtTest, OptionsBeforeInitialisationAndBadArguments) {
  int32_t value = 4;
  // Walks the option ids 0 to 41. Without a context, setting gives 4 except for the trace options,
  // which belong to the trace object and work at once; reading gives 4 for the trace options too.
  for (int32_t id = 0; id <= 41; ++id) {
    const bool trace =
        id >= ENCODER_OPTION_TRACE_LEVEL && id <= ENCODER_OPTION_TRACE_CALLBACK_CONTEXT;
    // These two would take the bytes of the integer as a pointer.
    if (id == ENCODER_OPTION_TRACE_CALLBACK || id == ENCODER_OPTION_TRACE_CALLBACK_CONTEXT)
      continue;
    EXPECT_EQ(trace ? 0 : 4, encoder_->SetOption(id, &value)) << id;
    EXPECT_EQ(4, encoder_->GetOption(id, &value)) << id;
  }
  // The trace level was set during the loop with the value 4, so it has to be found there although
  // the encoder was never initialised.
  EXPECT_EQ(object()->trace()->trace_level(), 4);
  // A null argument gives 1 even without a context, where a valid one gave 4 in the loop, so the
  // argument is checked first.
  EXPECT_EQ(1, encoder_->SetOption(ENCODER_OPTION_TRACE_LEVEL, nullptr));
  EXPECT_EQ(1, encoder_->GetOption(ENCODER_OPTION_DATAFORMAT, nullptr));

  SEncoderParamExt p = Params(64, 64);
  ASSERT_EQ(0, encoder_->InitializeExt(&p));
  EXPECT_EQ(1, encoder_->SetOption(42, &value));
  EXPECT_EQ(1, encoder_->SetOption(-1, &value));
  // The rate control mode can be set but not read back.
  EXPECT_EQ(1, encoder_->GetOption(ENCODER_OPTION_RC_MODE, &value));
  // Layers outside 0..4 (also negative ones) are refused, not read.
  SBitrateInfo rate{-1, 0};
  EXPECT_EQ(1, encoder_->GetOption(ENCODER_OPTION_BITRATE, &rate));
  rate.iLayer = 5;
  EXPECT_EQ(1, encoder_->GetOption(ENCODER_OPTION_MAX_BITRATE, &rate));
  rate = {5, 500000};
  EXPECT_EQ(1, encoder_->SetOption(ENCODER_OPTION_BITRATE, &rate));
  SDumpLayer dump{7, "x.yuv"};
  EXPECT_EQ(1, encoder_->SetOption(ENCODER_OPTION_DUMP_FILE_NAME, &dump));
  dump = {0, nullptr};
  EXPECT_EQ(1, encoder_->SetOption(ENCODER_OPTION_DUMP_FILE_NAME, &dump));
  // The name is copied into a fixed field and cut: of 400 characters 255 remain, which leaves the
  // terminator its place. Over-long names are therefore accepted, unlike null ones.
  const std::string long_name(400, 'a');
  dump = {1, long_name.c_str()};
  EXPECT_EQ(0, encoder_->SetOption(ENCODER_OPTION_DUMP_FILE_NAME, &dump));
  EXPECT_EQ(255u, std::string(running()->sLayerInternals[1].sRecFileName).size());
}

TEST_F(EncoderExtTest, SimpleOptionsStoreTheirValues) {
  SEncoderParamExt p = Params(320, 192);
  ASSERT_EQ(0, encoder_->InitializeExt(&p));

  // The first value is the minimum, so this pair is reversed and refused. The next one fails
  // because 52 is above 51, the highest H.264 QP for 8-bit video.
  SMinMaxQp qp{20, 10};
  EXPECT_EQ(1, encoder_->SetOption(ENCODER_OPTION_MINMAX_QP, &qp));
  EXPECT_EQ(1, lines_.Count("CPikeH264SVCEncoder::SetOption():ENCODER_OPTION_MINMAX_QP, error!"));
  qp = {0, 52};
  EXPECT_EQ(1, encoder_->SetOption(ENCODER_OPTION_MINMAX_QP, &qp));
  qp = {10, 51};
  EXPECT_EQ(0, encoder_->SetOption(ENCODER_OPTION_MINMAX_QP, &qp));
  EXPECT_EQ(10, running()->iMinQp);
  // The rate control keeps its own bounds for a layer, and the option has to update both places
  // for the new minimum to take effect in a running encoder.
  EXPECT_EQ(10, object()->context()->pPikeSvcRc[0].iMinQp);

  // Too large a percentage is not refused but cut to 100, while the log line shows the value as
  // given.
  int32_t vary = 150;
  EXPECT_EQ(0, encoder_->SetOption(ENCODER_OPTION_BITS_VARY_PERCENTAGE, &vary));
  EXPECT_EQ(100, running()->iBitsVaryPercentage);
  EXPECT_EQ(1, lines_.Count("iBitsVaryPercentage = 150"));

  float rate = 0.0f;
  EXPECT_EQ(1, encoder_->SetOption(ENCODER_OPTION_FRAME_RATE, &rate));
  rate = 25.0f;
  EXPECT_EQ(0, encoder_->SetOption(ENCODER_OPTION_FRAME_RATE, &rate));
  EXPECT_EQ(0, encoder_->GetOption(ENCODER_OPTION_FRAME_RATE, &rate));
  EXPECT_FLOAT_EQ(25.0f, rate);
  EXPECT_FLOAT_EQ(25.0f, running()->sLayerInternals[0].fOutputFrameRate);

  // Layer 4 stands for the total of all layers. With one layer the whole amount goes to layer 0,
  // which is then read back by its own index.
  SBitrateInfo bitrate{4, 500000};
  EXPECT_EQ(0, encoder_->SetOption(ENCODER_OPTION_BITRATE, &bitrate));
  bitrate = {0, 0};
  EXPECT_EQ(0, encoder_->GetOption(ENCODER_OPTION_BITRATE, &bitrate));
  EXPECT_EQ(500000, bitrate.iBitrate);

  int32_t interval = -5;
  EXPECT_EQ(0, encoder_->SetOption(ENCODER_OPTION_STATISTICS_LOG_INTERVAL, &interval));
  EXPECT_EQ(0, encoder_->GetOption(ENCODER_OPTION_STATISTICS_LOG_INTERVAL, &interval));
  EXPECT_EQ(5000, interval);  // a non-positive interval takes the default

  int32_t strategy = 2;
  // Neither refused value may disturb the running strategy, which is still the default 1
  // afterwards.
  EXPECT_EQ(1, encoder_->SetOption(ENCODER_OPTION_SPS_PPS_ID_STRATEGY, &strategy));
  strategy = 5;
  EXPECT_EQ(1, encoder_->SetOption(ENCODER_OPTION_SPS_PPS_ID_STRATEGY, &strategy));
  EXPECT_EQ(1, running()->eSpsPpsIdStrategy);

  int32_t refs = 9;
  // An unsupported count is no error to the caller: the option returns 0, logs the refusal and
  // falls back to the automatic choice.
  EXPECT_EQ(0, encoder_->SetOption(ENCODER_OPTION_NUMBER_REF, &refs));
  EXPECT_EQ(1, running()->iNumRefFrame);  // the automatic count, resolved before it is used
  EXPECT_EQ(1, lines_.Count("doesn't support the number of reference frame(9)"));

  ::SEncoderStatistics statistics;
  // Writing the statistics also returns 0, and only the log line tells that nothing was set.
  EXPECT_EQ(0, encoder_->SetOption(ENCODER_OPTION_GET_STATISTICS, &statistics));
  EXPECT_EQ(1, lines_.Count("this option is get-only!"));
}

// With 30 frames/s, timestamps 33 ms apart and a 1 s interval, the first statistics line comes
// with the 61st frame; timestamps that stand still never divide by a zero interval.
TEST_F(EncoderExtTest, StatisticsLineAtTheInterval) {
  SEncoderParamExt p = Params(64, 64);
  ASSERT_EQ(0, encoder_->InitializeExt(&p));
  int32_t level = PikeCommon::kPikeLogInfo;
  encoder_->SetOption(ENCODER_OPTION_TRACE_LEVEL, &level);
  int32_t interval = 1000;
  ASSERT_EQ(0, encoder_->SetOption(ENCODER_OPTION_STATISTICS_LOG_INTERVAL, &interval));
  // Frame k carries the time 1000 + 33k ms, so the 60 frames here end at 2947 and the one after
  // the loop has 2980.
  for (int k = 0; k < 60; ++k) ASSERT_EQ(0, Encode(64, 64, 1000 + 33 * k));
  EXPECT_EQ(0, lines_.Count("EncoderStatistics: SpatialId = 0,"));
  ASSERT_EQ(0, Encode(64, 64, 1000 + 33 * 60));
  EXPECT_EQ(1, lines_.Count("EncoderStatistics: SpatialId = 0,64x64"));

  ::SEncoderStatistics statistics;
  ASSERT_EQ(0, encoder_->GetOption(ENCODER_OPTION_GET_STATISTICS, &statistics));
  EXPECT_EQ(61u, statistics.uiInputFrameCount);
  EXPECT_EQ(64u, statistics.uiWidth);
  EXPECT_GT(statistics.uiBitRate, 0u);
  // 61 frames over 2.98 s make about 20.5 frames/s. The time is counted from 0 and not from the
  // first timestamp of 1000, so the result is below the real 30.
  EXPECT_NEAR(61 / 2.98f, statistics.fLatestFrameRate, 0.01f);  // frames since the start at 0
  EXPECT_GE(statistics.fAverageFrameSpeedInMs, 0.0f);
}

TEST_F(EncoderExtTest, StatisticsSkipIntervalsThatDoNotAdvance) {
  SEncoderParamExt p = Params(64, 64);
  ASSERT_EQ(0, encoder_->InitializeExt(&p));
  int32_t interval = 1;
  ASSERT_EQ(0, encoder_->SetOption(ENCODER_OPTION_STATISTICS_LOG_INTERVAL, &interval));
  object()->context()->iLastStatisticsLogTs = 5000;  // a log "later" than every frame below
  // The timestamps run from 1000 to 1129, so the time since the last log stays negative. 130
  // frames are more than twice the 61 that brought the line in the test above, so a low frame
  // count cannot be what keeps it away.
  for (int k = 0; k < 130; ++k) ASSERT_EQ(0, Encode(64, 64, 1000 + k));
  EXPECT_EQ(0, lines_.Count("EncoderStatistics: SpatialId"));
}

TEST_F(EncoderExtTest, BitrateChangeAdjustsInPlaceWithoutIdr) {
  SEncoderParamExt p = Params(320, 192);
  ASSERT_EQ(0, encoder_->InitializeExt(&p));
  SFrameBitstreamInfo info;
  ASSERT_EQ(0, Encode(320, 192, 0, &info));
  EXPECT_EQ(videoFrameTypeIDR, info.eFrameType);
  // Kept for comparison only. A new context could land at the same address, so the log count below
  // is checked as well as the pointer.
  const SPikeEncoderContext* before = object()->context();
  lines_.Clear();

  // The record still holds the values the encoder was initialised with, so the bitrate is the one
  // difference, and the next frame may go on as a P frame.
  p.iTargetBitrate = 400000;
  ASSERT_EQ(0, encoder_->SetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &p));
  EXPECT_EQ(before, object()->context());
  EXPECT_EQ(0, lines_.Count("PikeInitEncoderExt(), pCtx="));
  EXPECT_EQ(400000, running()->iTargetBitrate);
  ASSERT_EQ(0, Encode(320, 192, 33, &info));
  EXPECT_EQ(videoFrameTypeP, info.eFrameType);

  // A lower level keeps the running level and the context; a higher one rebuilds.
  p.sSpatialLayers[0].uiLevelIdc = 10;
  ASSERT_EQ(0, encoder_->SetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &p));
  EXPECT_EQ(0, lines_.Count("PikeInitEncoderExt(), pCtx="));
  p.sSpatialLayers[0].uiLevelIdc = 51;
  ASSERT_EQ(0, encoder_->SetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &p));
  // The log was cleared before the first change, and the lower level added no context line, so
  // exactly one rebuild belongs to the level of 51.
  EXPECT_EQ(1, lines_.Count("PikeEncoderParamAdjust(),iIndexD = 0,uiLevelIdc"));
  EXPECT_EQ(1, lines_.Count("PikeInitEncoderExt(), pCtx="));
}

// The lossless-link settings choose the reference strategy of a screen context: changing one
// makes a new context.
TEST_F(EncoderExtTest, LosslessLinkChangesRebuild) {
  SEncoderParamExt p = Params(320, 192);
  p.iUsageType = SCREEN_CONTENT_REAL_TIME;
  p.bEnableLongTermReference = true;
  ASSERT_EQ(0, encoder_->InitializeExt(&p));
  ASSERT_EQ(0, Encode(320, 192, 0));
  lines_.Clear();
  p.bIsLosslessLink = true;
  ASSERT_EQ(0, encoder_->SetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &p));
  EXPECT_EQ(1, lines_.Count("PikeInitEncoderExt(), pCtx="));
  // The class of the strategy object tells which one the new context chose. With the initiative
  // setting turned on further down, another rebuild must choose a different class; its count of 2
  // includes this first one.
  EXPECT_NE(nullptr, dynamic_cast<CPikeReference_LosslessWithLtr*>(
                         object()->context()->pReferenceStrategy));
  ASSERT_EQ(0, Encode(320, 192, 33));
  p.bEncInitiativeLTR = true;
  ASSERT_EQ(0, encoder_->SetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &p));
  EXPECT_EQ(2, lines_.Count("PikeInitEncoderExt(), pCtx="));
  EXPECT_EQ(nullptr, dynamic_cast<CPikeReference_LosslessWithLtr*>(
                         object()->context()->pReferenceStrategy));
  ASSERT_EQ(0, Encode(320, 192, 66));
}

// A rebuild keeps the idr_pic_id sequence and the statistics.
TEST_F(EncoderExtTest, RebuildContinuesIdrPicIdAndStatistics) {
  SEncoderParamExt p = Params(320, 192);
  ASSERT_EQ(0, encoder_->InitializeExt(&p));
  SFrameBitstreamInfo info;
  // Three forced IDR frames move the picture id and the counters away from their starting values,
  // so a rebuild that reset them would show.
  for (int n = 0; n < 3; ++n) {
    ASSERT_EQ(0, encoder_->ForceIntraFrame(true));
    ASSERT_EQ(0, Encode(320, 192, 33 * n, &info));
    ASSERT_EQ(videoFrameTypeIDR, info.eFrameType);
  }
  const int32_t last_idr_pic_id = info.uiIdrPicId;
  EXPECT_EQ(3u, object()->context()->sEncoderStatistics[0].uIDRReqNum);
  lines_.Clear();

  // Turning on two long-term references cannot be done in place, so this option triggers the
  // rebuild the test is about. The frame after it is an IDR whose id follows the last one, and the
  // input count goes from 3 to 4.
  SLTRConfig ltr{true, 2};
  ASSERT_EQ(0, encoder_->SetOption(ENCODER_OPTION_LTR, &ltr));
  EXPECT_TRUE(running()->bEnableLongTermReference);
  EXPECT_EQ(2, running()->iLTRRefNum);
  EXPECT_EQ(1, lines_.Count("PikeInitEncoderExt(), pCtx="));
  ASSERT_EQ(0, Encode(320, 192, 200, &info));
  EXPECT_EQ(videoFrameTypeIDR, info.eFrameType);
  EXPECT_EQ(last_idr_pic_id + 1, info.uiIdrPicId);
  EXPECT_EQ(4u, object()->context()->sEncoderStatistics[0].uiInputFrameCount);
}

// Options that change what the running encoder was set up for, given between frames: every
// later frame is coded (none lost to a reference list it cannot build, no crash) and the stream
// decodes. `changed` gives the option's expected result.
TEST_F(EncoderExtTest, MidStreamSetupChangesKeepEveryFrame) {
  // One scenario: setup edits the record before initialisation and may be null to keep the plain
  // settings, change applies the option after six frames, and result is the code that option must
  // return.
  struct Case {
    const char* name;
    std::function<void(SEncoderParamExt*)> setup;
    std::function<int32_t(ISVCEncoder*)> change;
    int32_t result;
  };
  const Case cases[] = {
      // Intra-only coding keeps one reference; long-term references need three.
      {"IdrIntervalLeavesIntraOnlyWithLongTermReferences",
       [](SEncoderParamExt* p) {
         p->uiIntraPeriod = 1;
         p->bEnableLongTermReference = true;
         p->iLTRRefNum = 2;
       },
       [](ISVCEncoder* e) {
         int32_t period = 0;
         return e->SetOption(ENCODER_OPTION_IDR_INTERVAL, &period);
       },
       0},
      {"ReferenceCountBackToAutomatic", nullptr,
       [](ISVCEncoder* e) {
         int32_t count = -1;
         return e->SetOption(ENCODER_OPTION_NUMBER_REF, &count);
       },
       0},
      {"ReferenceCountBeyondThePictures", nullptr,
       [](ISVCEncoder* e) {
         int32_t count = 5;
         return e->SetOption(ENCODER_OPTION_NUMBER_REF, &count);
       },
       0},
      // Refused as a parameter record with it would be: fewer than the settings need.
      {"ReferenceCountBelowTheLongTermNeed",
       [](SEncoderParamExt* p) {
         // Two long-term references and one short-term reference make three, so the count of 1
         // below falls short. The refusal must leave the encoder coding with its earlier count.
         p->bEnableLongTermReference = true;
         p->iLTRRefNum = 2;
       },
       [](ISVCEncoder* e) {
         int32_t count = 1;
         return e->SetOption(ENCODER_OPTION_NUMBER_REF, &count);
       },
       1},
      {"LosslessLinkOnScreenContentWithLongTermReferences",
       [](SEncoderParamExt* p) {
         p->iUsageType = SCREEN_CONTENT_REAL_TIME;
         p->bEnableLongTermReference = true;
         p->iLTRRefNum = 2;
       },
       [](ISVCEncoder* e) {
         bool lossless = true;
         return e->SetOption(ENCODER_OPTION_IS_LOSSLESS_LINK, &lossless);
       },
       0},
      // The buffer-based mode keeps no temporal records; the quality mode starts them on its
      // first frame, a P frame of a higher temporal level here (a weight shift made its weight
      // negative and its division by the empty weight budget crashed).
      {"RateControlModeFromBufferBasedToQuality",
       [](SEncoderParamExt* p) {
         p->iRCMode = RC_BUFFERBASED_MODE;
         p->bEnableFrameSkip = false;
         p->iTemporalLayerNum = 3;
         p->bEncToolSwitch[3] = true;  // the 150 weight shift of the middle levels
       },
       [](ISVCEncoder* e) {
         int32_t mode = RC_QUALITY_MODE;
         return e->SetOption(ENCODER_OPTION_RC_MODE, &mode);
       },
       0},
      // The GOP restarts in place; the next level-0 frame found only higher-level references
      // left and was lost.
      {"TemporalLayersFourToTwo", [](SEncoderParamExt* p) { p->iTemporalLayerNum = 4; },
       [](ISVCEncoder* e) {
         SEncoderParamExt record;
         // Reads the running settings first, so that the temporal layer count is the only thing
         // that differs when the record is set again.
         e->GetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &record);
         record.iTemporalLayerNum = 2;
         return e->SetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &record);
       },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new encoder for each case. The units and frame number are cleared too, because the decode
    // at the end must see this case's stream alone.
    SetUp();
    units_.clear();
    frame_number_ = 0;
    SEncoderParamExt p = Params(176, 144);
    p.iTargetBitrate = p.sSpatialLayers[0].iSpatialBitrate = 300000;
    if (c.setup) c.setup(&p);
    ASSERT_EQ(0, encoder_->InitializeExt(&p));
    int frame = 0;
    // Six frames put the change in the middle of a GOP: with three temporal layers a GOP has four
    // frames, with four layers eight, and 6 is a multiple of neither.
    for (; frame < 6; ++frame) ASSERT_EQ(0, Encode(176, 144, 33 * frame)) << frame;
    EXPECT_EQ(c.result, c.change(encoder_.get()));
    for (; frame < 18; ++frame) {
      const int32_t result = Encode(176, 144, 33 * frame);
      // Reports the failing frame and leaves the inner loop, so what was coded so far is still
      // decoded and the remaining cases still run.
      if (result != 0) {
        ADD_FAILURE() << "frame " << frame << ": " << result;
        break;
      }
    }
    const h264_test::DecodeResult decoded = h264_test::DecodeH264(units_);
    EXPECT_FALSE(decoded.error);
    // One picture for each of the 18 frames sent, so a frame that was skipped without an error
    // would also be noticed.
    EXPECT_EQ(18, decoded.frames);
  }
}

// Seeded sequences of settings and of options given between frames: every frame is coded and the
// stream decodes to the encoder's own reconstruction (a rebuild restarts the dump, so its frames
// are the stream's last ones).
TEST_F(EncoderExtTest, SeededOptionSequencesDecodeToTheReconstruction) {
  using Option = std::function<int32_t(ISVCEncoder*, std::mt19937*)>;
  // Takes the engine's output modulo n. The C++ standard fixes the sequence of mt19937 for a seed,
  // so a failing seed gives the same choices on any platform, which the library's distributions do
  // not promise.
  auto pick = [](std::mt19937* r, int n) { return static_cast<int32_t>((*r)() % n); };
  const Option options[] = {
      [&](ISVCEncoder* e, std::mt19937* r) {
        // Totals from 50000 to 600000 bit/s in steps of 50000, given for layer 4, the sum of the
        // layers.
        SBitrateInfo rate{4, 50000 + 50000 * pick(r, 12)};
        return e->SetOption(ENCODER_OPTION_BITRATE, &rate);
      },
      [&](ISVCEncoder* e, std::mt19937* r) { return e->ForceIntraFrame(pick(r, 2) != 0); },
      [&](ISVCEncoder* e, std::mt19937* r) {
        int32_t period = 4 * pick(r, 5);
        return e->SetOption(ENCODER_OPTION_IDR_INTERVAL, &period);
      },
      [&](ISVCEncoder* e, std::mt19937* r) {
        // Counts from -1, the automatic choice, to 6. Some do not fit the other settings and are
        // refused or replaced, which is part of what is tried.
        int32_t count = pick(r, 8) - 1;
        return e->SetOption(ENCODER_OPTION_NUMBER_REF, &count);
      },
      [&](ISVCEncoder* e, std::mt19937* r) {
        SLTRConfig ltr{pick(r, 2) != 0, 2};
        return e->SetOption(ENCODER_OPTION_LTR, &ltr);
      },
      [&](ISVCEncoder* e, std::mt19937* r) {
        int32_t mode = pick(r, 3) - 1;
        return e->SetOption(ENCODER_OPTION_RC_MODE, &mode);
      },
      [&](ISVCEncoder* e, std::mt19937* r) {
        bool lossless = pick(r, 2) != 0;
        return e->SetOption(ENCODER_OPTION_IS_LOSSLESS_LINK, &lossless);
      },
      [&](ISVCEncoder* e, std::mt19937* r) {
        int32_t preset = pick(r, 3);
        return e->SetOption(ENCODER_OPTION_PRESET, &preset);
      },
      [&](ISVCEncoder* e, std::mt19937* r) {
        SEncoderParamExt record;
        // Starts from the running record, so that changes made by earlier options in the sequence
        // stay in force and only the temporal layers, 1 to 4, are drawn anew.
        e->GetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &record);
        record.iTemporalLayerNum = 1 + pick(r, 4);
        return e->SetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &record);
      },
  };
  char dir[] = "/tmp/morvo_encoder_dumpXXXXXX";
  // mkdtemp writes the generated name over the X characters, which is why the path is a writable
  // array and not a string literal.
  ASSERT_NE(nullptr, mkdtemp(dir));
  const std::string dump = std::string(dir) + "/rec.yuv";
  constexpr int kW = 176, kH = 144, kFrames = 16;
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 r(seed);
    SetUp();
    units_.clear();
    frame_number_ = 0;
    SEncoderParamExt p = Params(kW, kH);
    p.iTargetBitrate = p.sSpatialLayers[0].iSpatialBitrate = 300000;
    // The draws from here on share the engine with the options in the frame loop. Adding, removing
    // or reordering one changes the whole sequence behind each seed.
    p.iRCMode = pick(&r, 3) - 1;
    p.uiIntraPeriod = 4 * pick(&r, 4);
    p.iTemporalLayerNum = 1 + pick(&r, 4);
    p.iEntropyCodingModeFlag = pick(&r, 2);
    p.iUsageType = pick(&r, 3) == 0 ? SCREEN_CONTENT_REAL_TIME : CAMERA_VIDEO_REAL_TIME;
    p.bEnableLongTermReference = pick(&r, 3) == 0;
    p.iLTRRefNum = p.bEnableLongTermReference ? 2 : 0;
    p.iMultipleThreadIdc = static_cast<uint16_t>(1 + pick(&r, 2));
    p.bUseLoadBalancing = false;  // slice sizes that follow coding times differ run to run
    // With frame skipping on, rate control could drop a picture, and the count of 16 decoded
    // frames and the pairing with the dump would no longer hold.
    p.bEnableFrameSkip = false;
    p.bEncToolSwitch[7] = true;  // the reconstruction dump
    ASSERT_EQ(0, encoder_->InitializeExt(&p));
    SDumpLayer name{0, dump.c_str()};
    ASSERT_EQ(0, encoder_->SetOption(ENCODER_OPTION_DUMP_FILE_NAME, &name));
    for (int frame = 0; frame < kFrames; ++frame) {
      if (pick(&r, 4) == 0) {
        const int32_t which = pick(&r, static_cast<int>(std::size(options)));
        SCOPED_TRACE(testing::Message() << "option " << which << " before frame " << frame);
        // The result is ignored on purpose, since a random option may be refused. What counts is
        // that the next frame is coded either way.
        options[which](encoder_.get(), &r);
        // Given again after each option, because a rebuild makes a new context and the dump has to
        // go on under the same path.
        ASSERT_EQ(0, encoder_->SetOption(ENCODER_OPTION_DUMP_FILE_NAME, &name));
      }
      ASSERT_EQ(0, Encode(kW, kH, 33 * frame)) << frame;
    }
    const h264_test::DecodeResult decoded = h264_test::DecodeH264(units_, true);
    EXPECT_FALSE(decoded.error);
    ASSERT_EQ(kFrames, decoded.frames);
    std::ifstream file(dump, std::ios::binary);
    const std::vector<uint8_t> recon((std::istreambuf_iterator<char>(file)),
                                     std::istreambuf_iterator<char>());
    // A 176x144 picture in 4:2:0 has 38016 bytes; any remainder in the file would mean a picture
    // written only in part.
    const size_t frame_bytes = kW * kH * 3 / 2;
    ASSERT_EQ(0u, recon.size() % frame_bytes);
    const size_t dumped = recon.size() / frame_bytes;
    ASSERT_LE(dumped, static_cast<size_t>(kFrames));
    for (size_t n = 0; n < dumped; ++n) {
      // Lines the dump up with the end of the stream: with 5 of 16 pictures in the file, its
      // picture 0 is compared with decoded picture 11. The comparison is exact, so a single
      // differing sample fails the frame.
      EXPECT_TRUE(std::equal(recon.begin() + n * frame_bytes, recon.begin() + (n + 1) * frame_bytes,
                             decoded.pictures[kFrames - dumped + n].begin()))
          << "frame " << kFrames - dumped + n;
    }
  }
  std::filesystem::remove_all(dir);
}

// The receiver's feedback reaches the long-term references through options 18 and 19; the
// request's flag byte may hold any non-zero value.
TEST_F(EncoderExtTest, LongTermFeedbackThroughOptions) {
  SEncoderParamExt p = Params(320, 192);
  p.bEnableLongTermReference = true;
  p.iLTRRefNum = 2;
  ASSERT_EQ(0, encoder_->InitializeExt(&p));
  SFrameBitstreamInfo info;
  for (int n = 0; n < 3; ++n) ASSERT_EQ(0, Encode(320, 192, 33 * n, &info));
  // Refers into the context's own state, so that later changes show through it. It stays usable
  // because none of the options set below rebuild the context.
  const SLTRState& ltr = object()->context()->pLtr[0];

  // Names the current IDR period by the id from the last coded frame, and frame number 1 within
  // it; both the type and the frame number must turn up in the layer's state.
  SLTRMarkingFeedback fb{5, static_cast<uint32_t>(info.uiIdrPicId), 1, 0};
  ASSERT_EQ(0, encoder_->SetOption(ENCODER_OPTION_LTR_MARKING_FEEDBACK, &fb));
  EXPECT_EQ(5, ltr.uiLtrMarkState);
  EXPECT_EQ(1, ltr.iLtrMarkFbFrameNum);

  SLTRRecoverRequest request{1, static_cast<uint32_t>(info.uiIdrPicId), 0, 1, 0, 0, false};
  // Assigning 2 to a bool would store true, so the record is copied to raw bytes and the flag's
  // byte is overwritten there. The buffer has the record's alignment because the encoder reads it
  // as one.
  alignas(SLTRRecoverRequest) uint8_t raw[sizeof(SLTRRecoverRequest)];
  std::memcpy(raw, &request, sizeof(raw));
  raw[offsetof(SLTRRecoverRequest, bIDRFrameAllowed)] = 2;
  ASSERT_EQ(0, encoder_->SetOption(ENCODER_OPTION_LTR_RECOVERY_REQUEST, raw));
  EXPECT_TRUE(ltr.bRecoveryRequested);
  ASSERT_EQ(0, Encode(320, 192, 100, &info));
  // The first frame after the request must itself be predicted from a long-term reference, as
  // reported both by its output record and by the log.
  EXPECT_EQ(1, info.bLtrRef);
  EXPECT_EQ(1, lines_.Count("PikeBuildRefList pRef is LTR!"));
  EXPECT_FALSE(h264_test::DecodeH264(units_).error);
}

// Preset 2 on camera video: 8x8 transform, trellis (kept only with CABAC), MB-tree offsets and
// the hexagon search; the transform and sub-pel changes rebuild the context.
TEST_F(EncoderExtTest, PresetTwoOnCameraVideo) {
  SEncoderParamExt p = Params(320, 192);
  // With CABAC validation keeps trellis.
  SPikeSvcCodingParam cabac;
  InitCodingParamDefaults(&cabac);
  p.iEntropyCodingModeFlag = 1;
  // Runs translation, preset and validation by hand on a record of its own, with no encoder
  // initialised. Validation comes last because it decides whether trellis may stay.
  ParamTranscode(p, &cabac);
  ApplyPresetSetting(nullptr, &cabac, 2);
  ASSERT_EQ(0, ParamValidationExt(object()->trace()->log_context(), &cabac));
  EXPECT_TRUE(cabac.bTrellis);

  p.iEntropyCodingModeFlag = 0;
  ASSERT_EQ(0, encoder_->InitializeExt(&p));
  lines_.Clear();
  int32_t preset = 2;
  ASSERT_EQ(0, encoder_->SetOption(ENCODER_OPTION_PRESET, &preset));
  EXPECT_EQ(2, running()->iPresetIdx);
  EXPECT_TRUE(running()->bEnableTransform8x8);
  // The preset asks for trellis here too, but this encoder uses CAVLC, so it is taken out again,
  // unlike in the CABAC record above.
  EXPECT_FALSE(running()->bTrellis);
  EXPECT_EQ(1, running()->iMbTreeMode);
  EXPECT_EQ(8, running()->iMeMethod);
  EXPECT_EQ(4, running()->iSubPelRefine);
  EXPECT_EQ(-4, running()->iChromaQpOffset);
  // Several settings changed that each need a new context, yet a single rebuild must cover them
  // together.
  EXPECT_EQ(1, lines_.Count("PikeInitEncoderExt(), pCtx="));
  for (int n = 0; n < 3; ++n) ASSERT_EQ(0, Encode(320, 192, 33 * n));
  EXPECT_FALSE(h264_test::DecodeH264(units_).error);
  // The same preset again changes nothing.
  lines_.Clear();
  ASSERT_EQ(0, encoder_->SetOption(ENCODER_OPTION_PRESET, &preset));
  EXPECT_EQ(0, lines_.Count("PikeInitEncoderExt(), pCtx="));
}

// A CABAC stream is coded from initialisation on, and a rebuild from CAVLC into CABAC codes on.
TEST_F(EncoderExtTest, CabacStreamsAreCodedFromInitialisationAndAfterARebuild) {
  SEncoderParamExt p = Params(64, 64);
  p.iEntropyCodingModeFlag = 1;
  ASSERT_EQ(0, encoder_->InitializeExt(&p));
  ASSERT_EQ(0, Encode(64, 64, 0));
  ASSERT_EQ(0, Encode(64, 64, 33));
  p.iEntropyCodingModeFlag = 0;
  ASSERT_EQ(0, encoder_->InitializeExt(&p));
  ASSERT_EQ(0, Encode(64, 64, 66));
  p.iEntropyCodingModeFlag = 1;
  // The new width comes in the same record as the switch to CABAC, so one option call carries both
  // into the rebuilt context.
  p.iPicWidth = 128;
  ASSERT_EQ(0, encoder_->SetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &p));
  EXPECT_EQ(1, running()->iEntropyCodingModeFlag);
  ASSERT_EQ(0, Encode(128, 64, 99));
  ASSERT_EQ(0, Encode(128, 64, 132));
  // The five units span three setups in a row: CABAC at 64x64, CAVLC at 64x64 and CABAC at 128x64.
  // One decode has to get through all of them.
  EXPECT_FALSE(h264_test::DecodeH264(units_).error);
}

// Only layer 0 would take a new size in place: several layers refuse, and keep their sizes.
TEST_F(EncoderExtTest, ResolutionChangeInPlaceRefusesSeveralLayers) {
  SEncoderParamExt p = TwoLayerParams();
  p.bEnableRCC = true;
  ASSERT_EQ(0, encoder_->InitializeExt(&p));
  ASSERT_EQ(0, Encode(640, 368, 0));
  SResolution size{320, 192};
  EXPECT_EQ(1, encoder_->SetOption(ENCODER_OPTION_RESOLUTION_CHANGE, &size));
  // The source size and both layer sizes are checked, since a refusal that came after one of them
  // was written would leave them at odds. The frame that follows proves the encoder still codes.
  EXPECT_EQ(640, running()->sSourceRect.iWidth);
  EXPECT_EQ(320, running()->sSpatialLayers[0].iVideoWidth);
  EXPECT_EQ(640, running()->sSpatialLayers[1].iVideoWidth);
  ASSERT_EQ(0, Encode(640, 368, 33));
}

TEST(ParamAdjustTest, ProportionalSplitOfAZeroSumIsEqual) {
  PikeCommon::PikeCodecTrace trace;
  // A null callback removes the output, so the log context can be passed on without anything being
  // printed.
  trace.SetTraceCallback(nullptr);
  PikeCommon::PikeLogContext* log = trace.log_context();
  SPikeSvcCodingParam p;
  p.iSpatialLayerNum = 2;
  p.iTargetBitrate = 600000;
  p.sSpatialLayers[0].fFrameRate = p.sSpatialLayers[1].fFrameRate = 30.0f;
  p.sSpatialLayers[0].iVideoWidth = p.sSpatialLayers[1].iVideoWidth = 320;
  p.sSpatialLayers[0].iVideoHeight = p.sSpatialLayers[1].iVideoHeight = 192;
  // Neither layer has a bitrate yet, so there is no proportion to follow and 600000 is split
  // evenly into 300000 each.
  EXPECT_EQ(0, PikeEncoderApplyBitRate(log, &p, 4));
  EXPECT_EQ(300000, p.sSpatialLayers[0].iSpatialBitrate);
  EXPECT_EQ(300000, p.sSpatialLayers[1].iSpatialBitrate);
  p.iTargetBitrate = 900000;
  p.sSpatialLayers[1].iSpatialBitrate = 600000;
  // Now the layers weigh 300000 and 600000, so layer 0 gets 900000 * 300000 / 900000 = 300000 and
  // layer 1 the other 600000.
  EXPECT_EQ(0, PikeEncoderApplyBitRate(log, &p, 4));
  EXPECT_EQ(300000, p.sSpatialLayers[0].iSpatialBitrate);
  EXPECT_EQ(600000, p.sSpatialLayers[1].iSpatialBitrate);
}

TEST_F(EncoderExtTest, ForcedIdrOfTwoLayersCountsBoth) {
  SEncoderParamExt p = TwoLayerParams();
  ASSERT_EQ(0, encoder_->InitializeExt(&p));
  // The request names layer 1 alone, but layer 0 is made an IDR with it, as the logged range 0-1
  // shows. Both requests are counted in the statistics of layer 0, which gives 2.
  ASSERT_EQ(0, encoder_->ForceIntraFrame(true, 1));
  EXPECT_EQ(2u, object()->context()->sEncoderStatistics[0].uIDRReqNum);
  EXPECT_EQ(1, lines_.Count("ForceCodingIDR(iDid 0-1)"));
}

// A new size through the parameter record rebuilds; the next frame is an IDR with new
// parameter sets and the stream decodes at both sizes.
TEST_F(EncoderExtTest, SizeChangeThroughTheParameterRecord) {
  SEncoderParamExt p = Params(640, 360);
  ASSERT_EQ(0, encoder_->InitializeExt(&p));
  for (int n = 0; n < 3; ++n) ASSERT_EQ(0, Encode(640, 360, 33 * n));
  SResolution size{1280, 720};
  // Without bEnableRCC the in-place option is refused and points to the parameter record, which
  // the test uses next.
  EXPECT_EQ(1, encoder_->SetOption(ENCODER_OPTION_RESOLUTION_CHANGE, &size));
  EXPECT_EQ(1, lines_.Count("encoder not initialized or !bEnableRCC, need to use "
                            "ENCODER_OPTION_SVC_ENCODE_PARAM_EXT setOption!"));
  EXPECT_EQ(640, running()->iPicWidth);

  p = Params(1280, 720);
  ASSERT_EQ(0, encoder_->SetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &p));
  // The rebuild logs the statistics gathered at the old size before it starts on the new one.
  EXPECT_EQ(1, lines_.Count("LogStatisticsBeforeNewEncoding"));
  SFrameBitstreamInfo info;
  ASSERT_EQ(0, Encode(1280, 720, 200, &info));
  EXPECT_EQ(videoFrameTypeIDR, info.eFrameType);
  ASSERT_GE(info.iLayerNum, 2);
  EXPECT_EQ(0, info.sLayerInfo[0].uiLayerType);  // SPS and PPS first
  for (int n = 0; n < 2; ++n) ASSERT_EQ(0, Encode(1280, 720, 233 + 33 * n));

  const h264_test::DecodeResult decoded = h264_test::DecodeH264(units_, true);
  EXPECT_FALSE(decoded.error);
  // Three pictures at 640x360, then one and two more at 1280x720. The byte sizes of the first and
  // the last show that the decoder changed size along with the stream.
  ASSERT_EQ(6u, decoded.pictures.size());
  EXPECT_EQ(640u * 360 * 3 / 2, decoded.pictures[0].size());
  EXPECT_EQ(1280u * 720 * 3 / 2, decoded.pictures[5].size());
}

// With bEnableRCC the size changes in place: a new sequence starts (IDR, GOP position 0) and
// background detection is switched off. Refusals leave the size as it was.
// Size changes the new buffers or slices cannot take are refused before anything changes (they
// failed half-way and released the encoder: every later frame failed). The encoder codes on at
// its size.
TEST_F(EncoderExtTest, ResolutionChangeRefusedBeforeAnythingChanges) {
  // One refusal: setup edits the record, before may be null and otherwise runs between the first
  // frames and the change, and refused is the size that must be turned down.
  struct Case {
    const char* name;
    std::function<void(SEncoderParamExt*)> setup;
    std::function<void(ISVCEncoder*)> before;  // between the first frames and the change
    SResolution refused;
  };
  const Case cases[] = {
      // The period option stores any value; the buffers are planned for whole GOPs only.
      {"IntraPeriodOfPartGops",
       [](SEncoderParamExt* p) { p->iTemporalLayerNum = 3; },
       [](ISVCEncoder* e) {
         // Three temporal layers make a GOP of 4, and 5 is not a multiple of it. In a parameter
         // record the period would be rounded up to 8, but this option stores it as given.
         int32_t period = 5;
         ASSERT_EQ(0, e->SetOption(ENCODER_OPTION_IDR_INTERVAL, &period));
       },
       {160, 96}},
      // Fixed slices under rate control: none of their counts suits a picture three MB rows high.
      {"FixedSlicesTheNewSizeCannotHold",
       [](SEncoderParamExt* p) {
         p->iRCMode = RC_BITRATE_MODE;
         // Params sets only the total; with rate control on, the single layer is given the whole
         // of it as its own bitrate.
         p->sSpatialLayers[0].iSpatialBitrate = p->iTargetBitrate;
         p->sSpatialLayers[0].sSliceArgument.uiSliceMode = SM_FIXEDSLCNUM_SLICE;
         p->sSpatialLayers[0].sSliceArgument.uiSliceNum = 3;
       },
       nullptr,
       {304, 48}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    SEncoderParamExt p = Params(320, 192);
    p.bEnableRCC = true;
    c.setup(&p);
    ASSERT_EQ(0, encoder_->InitializeExt(&p));
    int frame = 0;
    for (; frame < 3; ++frame) ASSERT_EQ(0, Encode(320, 192, 33 * frame));
    if (c.before) c.before(encoder_.get());
    // The case is const and the option takes a pointer to a writable record, so a copy is passed.
    SResolution size = c.refused;
    EXPECT_EQ(1, encoder_->SetOption(ENCODER_OPTION_RESOLUTION_CHANGE, &size));
    // Checked before running() is used, which reads through the context.
    ASSERT_NE(nullptr, object()->context());
    EXPECT_EQ(320, running()->sSpatialLayers[0].iVideoWidth);
    for (; frame < 6; ++frame) EXPECT_EQ(0, Encode(320, 192, 33 * frame)) << frame;
  }
}

TEST_F(EncoderExtTest, ResolutionChangeInPlace) {
  SEncoderParamExt p = Params(640, 360);
  p.bEnableRCC = true;
  ASSERT_EQ(0, encoder_->InitializeExt(&p));
  SResolution size{320, 180};
  // The change in place needs a coded frame to start from, so the same size that is accepted later
  // is refused here.
  EXPECT_EQ(1, encoder_->SetOption(ENCODER_OPTION_RESOLUTION_CHANGE, &size));  // no frame yet
  for (int n = 0; n < 3; ++n) ASSERT_EQ(0, Encode(640, 360, 33 * n));
  // The crop flag starts at 1, so the 0 expected below has to come from the stream.
  uint32_t w = 0, h = 0, crop = 1;
  ASSERT_TRUE(RccPpsExtension(units_[0], &w, &h, &crop));
  // 640 / 16 = 40 columns and 368 / 16 = 23 rows of macroblocks, each stored minus one.
  EXPECT_EQ(39u, w);
  EXPECT_EQ(22u, h);
  EXPECT_EQ(0u, crop);

  size = {640, 360};
  // Asking for the current size succeeds without doing anything; only the log line tells it from a
  // real change.
  EXPECT_EQ(0, encoder_->SetOption(ENCODER_OPTION_RESOLUTION_CHANGE, &size));
  EXPECT_EQ(1, lines_.Count("resolution has no change, invalid setting!"));

  int32_t strategy = CONSTANT_ID;
  ASSERT_EQ(0, encoder_->SetOption(ENCODER_OPTION_SPS_PPS_ID_STRATEGY, &strategy));
  size = {320, 180};
  // With constant parameter set ids the change is refused, and it must be refused before the
  // source or layer size is written. After the strategy is set back, two more frames at the old
  // size show the encoder still works.
  EXPECT_EQ(1, encoder_->SetOption(ENCODER_OPTION_RESOLUTION_CHANGE, &size));
  EXPECT_EQ(640, running()->sSourceRect.iWidth);  // refused before the size changed
  EXPECT_EQ(640, running()->sSpatialLayers[0].iVideoWidth);
  strategy = INCREASING_ID;
  ASSERT_EQ(0, encoder_->SetOption(ENCODER_OPTION_SPS_PPS_ID_STRATEGY, &strategy));
  for (int n = 0; n < 2; ++n) ASSERT_EQ(0, Encode(640, 360, 300 + 33 * n));

  ASSERT_EQ(0, encoder_->SetOption(ENCODER_OPTION_RESOLUTION_CHANGE, &size));
  EXPECT_EQ(320, running()->sSourceRect.iWidth);
  EXPECT_EQ(320, running()->sSpatialLayers[0].iVideoWidth);
  EXPECT_EQ(192, running()->sSpatialLayers[0].iVideoHeight);
  EXPECT_EQ(180, running()->sLayerInternals[0].iActualHeight);
  // The GOP position starts over, as the next frame is the IDR that opens the sequence at the new
  // size.
  EXPECT_EQ(0, running()->sLayerInternals[0].iCodingIndex);
  EXPECT_FALSE(running()->bEnableBackgroundDetection);
  SFrameBitstreamInfo info;
  ASSERT_EQ(0, Encode(320, 180, 500, &info));
  EXPECT_EQ(videoFrameTypeIDR, info.eFrameType);
  ASSERT_TRUE(RccPpsExtension(units_.back(), &w, &h, &crop));
  // 320 / 16 = 20 columns, and 180 lines rounded up to 192 make 12 rows, so the fields hold 19 and
  // 11.
  EXPECT_EQ(19u, w);
  EXPECT_EQ(11u, h);
  ASSERT_EQ(0, Encode(320, 180, 533, &info));
  EXPECT_EQ(videoFrameTypeP, info.eFrameType);
  // The id map leads from the layer to the SPS it currently uses, since with increasing ids the
  // active one need not be entry 0.
  const SSpsRecord& sps = object()->context()->pSpsArray[object()->context()->pDqIdcMap[0].iSpsId];
  EXPECT_EQ(20, sps.iWidthInMbs);
  EXPECT_EQ(12, sps.iHeightInMbs);
  // Three, two and two frames add up to 7, so the counters survive the change. The refused
  // requests and the one for the same size do not count as resolution changes, which leaves 1.
  EXPECT_EQ(7u, object()->context()->sEncoderStatistics[0].uiInputFrameCount);
  EXPECT_EQ(1u, object()->context()->sEncoderStatistics[0].uiResolutionChangeTimes);
}

}  // namespace
}  // namespace PikeEnc
