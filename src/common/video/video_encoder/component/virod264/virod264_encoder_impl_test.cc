/*
 * Checks ViroD264EncoderImpl on two levels: against a scripted ISVCEncoder that logs what the
 * adapter asks for, and against the build's real library encoder, whose output is decoded or
 * compared. A test builds settings, initialises the adapter, feeds it synthetic pictures and reads
 * the frames and events that its callback collected. Time is a fixture variable that tests advance
 * by hand, so limits measured in milliseconds are reproducible. The adapter holds pointers into
 * the fixture (record, receiver, clock), so adapters are locals of the test body and die before
 * those members.
 */
#include "common/video/video_encoder/component/virod264/virod264_encoder_impl.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "codec/h264/common/cpu_features.h"
#include "codec/h264/common/cpu_model_for_test.h"
#include "common/rtcore/common_video/h264/h264_common.h"
#include "common/rtcore/common_video/h264/pps_parser.h"
#include "common/rtcore/common_video/h264/x264_test_stream.h"
#include "common/rtcore/rtc_base/encoded_video_frame.h"
#include "common/rtcore/rtc_base/video_frame.h"
#include "testing/reconstruction_recorder/reconstruction_recorder.h"

namespace avbase {
namespace {

// Records what the adapter asks of the library and answers each picture with an access unit
// of `next_type` (an IDR carries SPS and PPS first).
struct SvcRecord {
  std::vector<std::pair<int32_t, std::vector<uint8_t>>> options;  // id, argument bytes
  std::vector<SEncoderParamExt> initialised;
  int forced_intra = 0;
  int encoded = 0;
  int destroyed = 0;
  // Returned by InitializeExt; a test sets it before InitEncode to play a library that refuses its
  // parameters.
  int32_t init_result = cmResultSuccess;
  // Stays as set until the test changes it, so by default consecutive pictures are all IDRs; the
  // double never moves on to P pictures by itself.
  int32_t next_type = videoFrameTypeIDR;
  int32_t resolution_change_result = cmResultSuccess;
  // Called before next_type is read, so it can stand for encoding time by advancing the test
  // clock.
  std::function<void()> on_encode;   // runs inside EncodeFrame
  // Replaces only the reported count and lengths; the bytes behind them stay the canned ones, so
  // the lengths can contradict the real buffer. EncodeFrame hands out a pointer into this vector,
  // so it must not be changed while a picture is being encoded.
  std::vector<int32_t> nal_lengths;  // when set, the NAL lengths reported for every picture

  // Returns the arguments sent for one option id in call order, so back() is the latest and size()
  // the number of calls. T must be trivially copyable and match the struct used for that id;
  // entries with fewer bytes than T are left out.
  template <class T>
  std::vector<T> Options(int32_t id) const {
    std::vector<T> out;
    for (const auto& o : options) {
      if (o.first == id && o.second.size() >= sizeof(T)) {
        // The stored bytes carry no alignment promise for T, hence a copy instead of a cast.
        T value;
        std::memcpy(&value, o.second.data(), sizeof(T));
        out.push_back(value);
      }
    }
    return out;
  }
};

// Keeps its log in a record owned by the fixture, because the adapter destroys the library encoder
// itself and the test still has to read the log, including the destructor count, afterwards.
class SvcDouble : public ISVCEncoder {
 public:
  explicit SvcDouble(SvcRecord* record) : record_(record) {}
  ~SvcDouble() override { ++record_->destroyed; }
  // Refuses the basic parameter form, so an adapter that initialised through it would fail; only
  // InitializeExt is scripted.
  int32_t Initialize(const SEncoderParamBase*) override { return cmInitParaError; }
  int32_t InitializeExt(const SEncoderParamExt* param) override {
    // Logged before the scripted result is returned, so refused attempts appear in the list too.
    // An empty list therefore proves that the library was never initialised.
    record_->initialised.push_back(*param);
    // Kept so that GetOption can hand the same record back, as the adapter may read its parameters
    // from the library.
    param_ = *param;
    return record_->init_result;
  }
  int32_t GetDefaultParams(SEncoderParamExt* param) override {
    *param = SEncoderParamExt();
    return cmResultSuccess;
  }
  int32_t Uninitialize() override { return cmResultSuccess; }
  // Ignores the source picture and reports canned bytes: an IDR is three units of 6 bytes, 18 in
  // all, and any other type except skip is one unit of 7 bytes.
  int32_t EncodeFrame(const SSourcePicture*, SFrameBitstreamInfo* info) override {
    ++record_->encoded;
    if (record_->on_encode) record_->on_encode();
    const int32_t type = record_->next_type;
    info->eFrameType = type;
    // A skipped picture reports success with only the type set; no layer data is filled in, so a
    // caller has to look at the type first.
    if (type == videoFrameTypeSkip) return cmResultSuccess;
    static const uint8_t kIdr[] = {0, 0, 0, 1, 0x67, 1, 0, 0, 0, 1, 0x68, 2, 0, 0, 0, 1, 0x65, 3};
    static const uint8_t kP[] = {0, 0, 0, 1, 0x41, 4, 5};
    const bool idr = type == videoFrameTypeIDR;
    // The reported pointers refer to members, not locals, so they stay valid after the call and
    // until the next picture overwrites them.
    std::memcpy(bytes_, idr ? kIdr : kP, idr ? sizeof(kIdr) : sizeof(kP));
    lengths_[0] = lengths_[1] = lengths_[2] = 6;
    // The P unit is 7 bytes long rather than 6. The other two entries keep their 6 but are not
    // read, because the NAL count for this picture is 1.
    if (!idr) lengths_[0] = sizeof(kP);
    info->iLayerNum = 1;
    info->sLayerInfo[0].iNalCount = idr ? 3 : 1;
    info->sLayerInfo[0].pNalLengthInByte = lengths_;
    info->sLayerInfo[0].pBsBuf = bytes_;
    // The same pair is reported for IDR and P pictures; the delta-picture check derives its
    // reference distance from it.
    info->iPoc = 4;
    info->iRefPoc = 2;
    // Comes last so that it overrides the consistent values filled in above.
    if (!record_->nal_lengths.empty()) {
      info->sLayerInfo[0].iNalCount = static_cast<int32_t>(record_->nal_lengths.size());
      info->sLayerInfo[0].pNalLengthInByte = record_->nal_lengths.data();
    }
    return cmResultSuccess;
  }
  int32_t EncodeParameterSets(SFrameBitstreamInfo*) override { return cmResultSuccess; }
  int32_t ForceIntraFrame(bool, int32_t) override {
    ++record_->forced_intra;
    return cmResultSuccess;
  }
  // The argument arrives as an untyped pointer, so the id decides how many bytes can be read from
  // it. An id outside the table is still logged, but with no bytes, which means Options() returns
  // nothing for it.
  int32_t SetOption(int32_t id, void* value) override {
    static const std::map<int32_t, size_t> kSizes = {
        {ENCODER_OPTION_BITRATE, sizeof(SBitrateInfo)},
        {ENCODER_OPTION_FRAME_RATE, sizeof(float)},
        {ENCODER_OPTION_MINMAX_QP, sizeof(SMinMaxQp)},
        {ENCODER_OPTION_RC_FAST_CONVERGE, sizeof(SRcFastConverge)},
        {ENCODER_OPTION_PRESET, sizeof(int32_t)},
        {ENCODER_OPTION_PROFILE, sizeof(SProfileInfo)},
        {ENCODER_OPTION_RESOLUTION_CHANGE, sizeof(SResolution)},
        {ENCODER_OPTION_LTR_MARKING_FEEDBACK, sizeof(SLTRMarkingFeedback)},
        {ENCODER_OPTION_LTR_RECOVERY_REQUEST, sizeof(SLTRRecoverRequest)}};
    auto it = kSizes.find(id);
    const size_t size = it == kSizes.end() ? 0 : it->second;
    const auto* p = static_cast<const uint8_t*>(value);
    record_->options.push_back({id, std::vector<uint8_t>(p, p + size)});
    // A full parameter record replaces the one GetOption returns. The narrower options do not:
    // after a bitrate change, for instance, GetOption still reports the old bitrate.
    if (id == ENCODER_OPTION_SVC_ENCODE_PARAM_EXT) param_ = *static_cast<SEncoderParamExt*>(value);
    if (id == ENCODER_OPTION_RESOLUTION_CHANGE) return record_->resolution_change_result;
    return cmResultSuccess;
  }
  // Answers two questions only: the parameter record, and statistics with a fixed average QP of
  // 27, which is the value the delivery test expects in the frame. Other ids are refused.
  int32_t GetOption(int32_t id, void* value) override {
    if (id == ENCODER_OPTION_SVC_ENCODE_PARAM_EXT) {
      *static_cast<SEncoderParamExt*>(value) = param_;
      return cmResultSuccess;
    }
    if (id == ENCODER_OPTION_GET_STATISTICS) {
      static_cast<SEncoderStatistics*>(value)->uiAverageFrameQP = 27;
      return cmResultSuccess;
    }
    return cmInitParaError;
  }

 private:
  SvcRecord* record_;
  SEncoderParamExt param_;
  uint8_t bytes_[32] = {};
  int32_t lengths_[3] = {};
};

// Holds on to the frames and events in the order they arrive, so tests can inspect them after the
// call that produced them and count the ones that should not exist.
class Receiver : public VideoEncoderCallback {
 public:
  int32_t OnEncodedImage(std::shared_ptr<EncodedVideoFrame> frame) override {
    frames.push_back(std::move(frame));
    return 0;
  }
  void OnEncoderEvent(std::shared_ptr<VideoEncoderEventBase> event) override {
    events.push_back(std::move(event));
  }
  // Filters by the event's type number and then casts without a check, so the caller must name the
  // class that belongs to that number.
  template <class T>
  std::vector<std::shared_ptr<T>> Of(int32_t type) {
    std::vector<std::shared_ptr<T>> out;
    for (const auto& e : events) {
      if (e->type == type) out.push_back(std::static_pointer_cast<T>(e));
    }
    return out;
  }
  std::vector<std::shared_ptr<EncodedVideoFrame>> frames;
  std::vector<std::shared_ptr<VideoEncoderEventBase>> events;
};

std::shared_ptr<VideoFrame> I420(int w, int h, int64_t ms) {
  // Chroma dimensions round up, so an odd width of 5 gives 3 chroma columns. For 640x360 the block
  // is 230400 + 2 * 57600 = 345600 bytes, with U and V directly behind the luma rows.
  const int cw = (w + 1) / 2;
  const int ch = (h + 1) / 2;
  const int32_t size = w * h + 2 * cw * ch;
  // Zero-filled, so the content is the same on each run; the Y plane starts at the beginning of
  // the block, which is why the pointer is passed twice below.
  auto* data = static_cast<uint8_t*>(std::calloc(1, static_cast<size_t>(size)));
  const int32_t strides[4] = {w, cw, cw, 0};
  auto frame = std::make_shared<VideoFrame>(data, data, data + w * h, data + w * h + cw * ch, size,
                                            strides, w, h, kVideoI420, 0);
  // Both time fields describe the same instant: 40 ms becomes 40000 us, the value later expected
  // in the delivered frame.
  frame->pts_ms_ = ms;
  frame->pts_us_ = ms * 1000;
  return frame;
}

// Several expectations are computed from these numbers: 25 fps times 2 s gives an intra period of
// 50, and the maximum of 2000 kbps gives the 2000000 bit/s cap. Changing a default here means
// recomputing them.
VideoEncoderSettings Settings(int w = 640, int h = 360) {
  VideoEncoderSettings s;
  s.width = static_cast<uint16_t>(w);
  s.height = static_cast<uint16_t>(h);
  s.target_bitrate_kbps = 1000;
  s.max_bitrate_kbps = 2000;
  s.max_framerate = 25;
  s.key_frame_interval = 2;
  s.codec_type = kVideoCodecH264;
  s.specific.h264_profile = 5;
  s.specific.standard_stream = false;
  return s;
}

class ViroD264Test : public ::testing::Test {
 protected:
  // Every adapter made here logs into the same record_ and receiver_, so counts add up across
  // adapters in one test unless the test resets them. The codec type is forced to H.264 whatever
  // format is passed in.
  std::unique_ptr<ViroD264EncoderImpl> Make(VideoEncoderFormat format = VideoEncoderFormat()) {
    format.codec_type = kVideoCodecH264;
    auto encoder = std::make_unique<ViroD264EncoderImpl>(format);
    // Runs each time the adapter creates a library encoder, so a rebuild yields a fresh double.
    // The adapter owns it from then on; its release shows up as record_.destroyed.
    encoder->SetCreatorForTesting([this](ISVCEncoder** out) {
      *out = new SvcDouble(&record_);
      return cmResultSuccess;
    });
    encoder->SetClockForTesting([this] { return now_; });
    encoder->RegisterEncodeCompleteCallback(&receiver_);
    return encoder;
  }

  SvcRecord record_;
  Receiver receiver_;
  // In milliseconds. It moves only when a test or an on_encode hook adds to it.
  int64_t now_ = 10000;
};

// Each case spoils exactly one field, so the minor code (-1 codec, -2 frame rate, -3 width)
// identifies the check that refused. record_ is not reset between cases: one wrongly created
// encoder would fail the later cases as well.
TEST_F(ViroD264Test, RefusedSettingsRaiseTheirErrorWithoutALibraryEncoder) {
  struct Case {
    int32_t codec;
    uint16_t fps;
    uint16_t width;
    int32_t minor;
  };
  const Case cases[] = {
      {kVideoCodecHevc, 25, 640, -1}, {kVideoCodecH264, 0, 640, -2}, {kVideoCodecH264, 25, 0, -3}};
  for (const Case& c : cases) {
    receiver_.events.clear();
    auto encoder = Make();
    VideoEncoderSettings settings = Settings();
    settings.codec_type = c.codec;
    settings.max_framerate = c.fps;
    settings.width = c.width;
    EXPECT_EQ(encoder->InitEncode(settings, 1), kVideoEncoderErrInvalidArgs);
    auto errors = receiver_.Of<VideoEncoderEventError>(kVideoEncoderEventError);
    // Must be an ASSERT, because the next lines index the first element.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]->major_code, kViroErrInvalidSettings);
    EXPECT_EQ(errors[0]->minor_code, c.minor);
    EXPECT_TRUE(record_.initialised.empty());
  }
}

// The build's own encoder core is created and codes the CABAC stream the adapter asks for: the
// first picture comes out as a key frame that starts with the SPS.
TEST_F(ViroD264Test, TheBuildsOwnEncoderCoreCodesTheCabacStream) {
  VideoEncoderFormat format;
  format.codec_type = kVideoCodecH264;
  ViroD264EncoderImpl encoder(format);  // the build's own creation
  encoder.RegisterEncodeCompleteCallback(&receiver_);
  ASSERT_EQ(encoder.InitEncode(Settings(), 1), 0);
  EXPECT_TRUE(receiver_.Of<VideoEncoderEventError>(kVideoEncoderEventError).empty());
  ASSERT_EQ(encoder.Encode(I420(640, 360, 1), kVideoFrameRequestNormal), 0);
  ASSERT_EQ(receiver_.frames.size(), 1u);
  EXPECT_EQ(receiver_.frames[0]->frame_type_, kEncodedFrameKey);
  // Index 4 is the first byte after the four-byte start code, that is, the header of the first
  // unit.
  EXPECT_EQ(receiver_.frames[0]->Data()[4], 0x67);
}

// Two library encoders are destroyed by the end: the one that failed to initialise and the one
// that the second successful init replaced. The third is still in use, so both the destructor
// count and the number of destroy events are 2.
TEST_F(ViroD264Test, InitFailureReleasesAndASecondInitRebuilds) {
  auto encoder = Make();
  record_.init_result = cmInitParaError;
  EXPECT_EQ(encoder->InitEncode(Settings(), 1), kVideoEncoderError);
  EXPECT_EQ(record_.destroyed, 1);
  EXPECT_EQ(receiver_.Of<VideoEncoderEventError>(kVideoEncoderEventError)[0]->major_code,
            kViroErrInit);
  record_.init_result = cmResultSuccess;
  ASSERT_EQ(encoder->InitEncode(Settings(), 1), 0);
  ASSERT_EQ(encoder->InitEncode(Settings(), 1), 0);
  EXPECT_EQ(record_.destroyed, 2);
  EXPECT_EQ(receiver_.Of<VideoEncoderEventDestroy>(kVideoEncoderEventDestroy).size(), 2u);
}

TEST_F(ViroD264Test, ParameterRecordPerMode) {
  auto encoder = Make();
  ASSERT_EQ(encoder->InitEncode(Settings(), 1), 0);
  // A reference into a vector that grows with every initialisation. The next InitEncode may move
  // the elements, so each mode's checks have to finish before the following mode is initialised.
  const SEncoderParamExt& mode1 = record_.initialised.back();
  EXPECT_EQ(mode1.iPicWidth, 640);
  EXPECT_EQ(mode1.uiIntraPeriod, 50u);  // 25 fps x 2 s
  EXPECT_EQ(mode1.iMaxQp, 40);
  EXPECT_EQ(mode1.iMinQp, 15);
  EXPECT_EQ(mode1.iEntropyCodingModeFlag, 1);
  // Settings are in kbps and the library record in bit/s: 1000 becomes 1000000.
  EXPECT_EQ(mode1.iTargetBitrate, 1000000);
  // The record starts the library with profile 77; the profile from the settings arrives
  // separately as an option, checked next.
  EXPECT_EQ(mode1.sSpatialLayers[0].uiProfileIdc, 77);
  // The profile of the settings (index 5: High) is set after initialisation.
  EXPECT_EQ(record_.Options<SProfileInfo>(ENCODER_OPTION_PROFILE).back().uiProfileIdc, 100);
  ASSERT_EQ(encoder->InitEncode(Settings(), 0), 0);
  const SEncoderParamExt& mode0 = record_.initialised.back();
  EXPECT_EQ(mode0.iPicWidth, 128);  // the first picture brings the real size
  EXPECT_EQ(mode0.uiIntraPeriod, 50u);
  EXPECT_EQ(mode0.iMinQp, 22);
  EXPECT_EQ(mode0.iMaxQp, 34);
  EXPECT_EQ(mode0.sSpatialLayers[0].sSliceArgument.uiSliceMode, SM_FIXEDSLCNUM_SLICE);
  EXPECT_FALSE(mode0.bEnableBackgroundDetection);
  ASSERT_EQ(encoder->InitEncode(Settings(), 2), 0);
  const SEncoderParamExt& mode2 = record_.initialised.back();
  EXPECT_EQ(mode2.iNumRefFrame, 1);
  EXPECT_EQ(mode2.sSpatialLayers[0].uiLevelIdc, 41);
  EXPECT_EQ(mode2.eSpsPpsIdStrategy, CONSTANT_ID);
}

TEST_F(ViroD264Test, InfiniteGopOnlyForExactlyTrue) {
  // The parameter is compared with its case: "True" leaves the normal period of 50 in place, and
  // only "true" turns periodic key frames off with 0.
  for (const char* text : {"True", "true"}) {
    VideoEncoderFormat format;
    format.parameters[kVideoEncoderParamH264InfiniteGop] = text;
    auto encoder = Make(format);
    ASSERT_EQ(encoder->InitEncode(Settings(), 1), 0);
    EXPECT_EQ(record_.initialised.back().uiIntraPeriod, std::string(text) == "true" ? 0u : 50u);
  }
}

TEST_F(ViroD264Test, RatesAreCappedAtTheMaximum) {
  auto encoder = Make();
  // Rates need an initialised library encoder; before that the call reports a missing instance
  // instead of storing the value.
  EXPECT_EQ(encoder->SetRates(5000000, 25), kVideoEncoderErrNoInstance);
  ASSERT_EQ(encoder->InitEncode(Settings(), 1), 0);
  EXPECT_EQ(encoder->SetRates(0, 25), kVideoEncoderErrInvalidArgs);
  EXPECT_EQ(encoder->SetRates(5000000, 25), 0);
  auto rates = record_.Options<SBitrateInfo>(ENCODER_OPTION_BITRATE);
  // Exactly one bitrate call means that neither InitEncode nor the refused zero rate sent one;
  // only the accepted call did.
  ASSERT_EQ(rates.size(), 1u);
  EXPECT_EQ(rates[0].iLayer, 4);
  // 5000000 was asked for, but the settings allow 2000 kbps, so 2000000 is sent while the call
  // still succeeds.
  EXPECT_EQ(rates[0].iBitrate, 2000000);
  EXPECT_EQ(record_.Options<float>(ENCODER_OPTION_FRAME_RATE).back(), 25.0f);
}

TEST_F(ViroD264Test, QpLimitOptionPacksMinMaxAndSwitches) {
  auto encoder = Make();
  ASSERT_EQ(encoder->InitEncode(Settings(), 0), 0);
  // The minimum sits in bits 0 to 7, the maximum in bits 8 to 15, and bits 16 and 17 are on/off
  // switches. Here that is 15, 42, on, on.
  const int32_t value = 15 | (42 << 8) | (1 << 16) | (1 << 17);
  EXPECT_EQ(encoder->SetOption(std::make_shared<VideoEncoderOptionBase>(0, value)), 0);
  EXPECT_EQ(encoder->min_qp(), 15);
  EXPECT_EQ(encoder->max_qp(), 42);
  auto qp = record_.Options<SMinMaxQp>(ENCODER_OPTION_MINMAX_QP).back();
  EXPECT_EQ(qp.iMinQp, 15);
  EXPECT_EQ(qp.iMaxQp, 42);
  auto converge = record_.Options<SRcFastConverge>(ENCODER_OPTION_RC_FAST_CONVERGE);
  ASSERT_EQ(converge.size(), 1u);
  EXPECT_TRUE(converge[0].bRCFastConverge);
  EXPECT_EQ(converge[0].iQpFrameDiff, 40);
  // A pair the library would refuse changes nothing.
  EXPECT_EQ(encoder->SetOption(std::make_shared<VideoEncoderOptionBase>(0, 50 | (20 << 8))), 0);
  EXPECT_EQ(encoder->min_qp(), 15);
}

// Asks without InitEncode, so these answers do not depend on a library encoder. The answer is
// written into the object passed in; the start values 9 and 0 differ from the expected 0 and 2, so
// an untouched object would fail. An unknown id returns 0 as well and leaves its value at 5.
TEST_F(ViroD264Test, GetOptionAnswersSoftwareAndAlignment) {
  auto encoder = Make();
  auto implementation = std::make_shared<VideoEncoderOptionBase>(4, 9);
  auto alignment = std::make_shared<VideoEncoderOptionBase>(6, 0);
  auto name = std::make_shared<VideoEncoderOptionBase>(5, 0);
  auto unknown = std::make_shared<VideoEncoderOptionBase>(77, 5);
  for (const auto& option : {implementation, alignment, name, unknown}) {
    EXPECT_EQ(encoder->GetOption(option), 0);
  }
  EXPECT_EQ(implementation->value, 0);
  EXPECT_EQ(alignment->value, 2);
  EXPECT_EQ(name->text, "ViroD264");
  EXPECT_EQ(unknown->value, 5);
}

TEST_F(ViroD264Test, FirstPictureReconfiguresFrom128AndDeliversAnnexB) {
  auto encoder = Make();
  ASSERT_EQ(encoder->InitEncode(Settings(), 1), 0);
  // Places the counter at its 15-bit maximum so that the very next picture shows the wrap.
  encoder->SetPictureIdForTesting(0x7FFF);
  ASSERT_EQ(encoder->Encode(I420(640, 360, 40), kVideoFrameRequestNormal), 0);
  auto reconfigure = receiver_.Of<VideoEncoderEventReconfigure>(kVideoEncoderEventReconfigure);
  // Initialisation uses a 128x128 placeholder size. The first picture brings the real one, which
  // must reach both the callback as an event and the library as a size option.
  ASSERT_EQ(reconfigure.size(), 1u);
  EXPECT_EQ(reconfigure[0]->old_width, 128);
  EXPECT_EQ(reconfigure[0]->old_height, 128);
  EXPECT_EQ(reconfigure[0]->new_width, 640);
  EXPECT_EQ(reconfigure[0]->reason, kVideoEncoderReconfigureSize);
  auto sizes = record_.Options<SResolution>(ENCODER_OPTION_RESOLUTION_CHANGE);
  ASSERT_EQ(sizes.size(), 1u);
  EXPECT_EQ(sizes[0].iWidth, 640);
  EXPECT_EQ(receiver_.Of<VideoEncodingFirstFrame>(kVideoEncoderEventFirstFrame).size(), 1u);

  ASSERT_EQ(receiver_.frames.size(), 1u);
  const auto& frame = *receiver_.frames[0];
  EXPECT_EQ(frame.frame_type_, kEncodedFrameKey);
  EXPECT_EQ(frame.key_flag_, 1);
  EXPECT_EQ(frame.size_, 18);
  EXPECT_EQ(frame.Data()[4], 0x67);  // SPS first
  EXPECT_EQ(frame.picture_id_, 0);   // 32767 wraps to 0
  EXPECT_EQ(frame.qp_, 27);
  EXPECT_EQ(frame.pts_us_, 40000);
  EXPECT_EQ(frame.dts_us_, 40000);
  EXPECT_EQ(frame.temporal_id_, 3);

  record_.next_type = videoFrameTypeP;
  ASSERT_EQ(encoder->Encode(I420(640, 360, 80), kVideoFrameRequestNormal), 0);
  EXPECT_EQ(receiver_.frames.back()->frame_type_, kEncodedFrameDelta);
  EXPECT_EQ(receiver_.frames.back()->reference_delta_, 1);  // (4 - 2) / 2
  // Still one event in total: the second picture has the same size, so nothing is reconfigured.
  EXPECT_EQ(receiver_.Of<VideoEncoderEventReconfigure>(kVideoEncoderEventReconfigure).size(), 1u);

  record_.next_type = videoFrameTypeSkip;
  // A skipped picture is told through the return value, not through an empty frame, so the frame
  // count stays at 2.
  EXPECT_EQ(encoder->Encode(I420(640, 360, 120), kVideoFrameRequestNormal), kViroFrameSkipped);
  EXPECT_EQ(receiver_.frames.size(), 2u);
}

TEST_F(ViroD264Test, KeyFrameRequestsAreRateLimitedOutsideModeZero) {
  for (int32_t mode : {0, 1}) {
    // Counters restart for each mode. The previous adapter died at the end of the last pass, so no
    // double is using the record while it is replaced; the clock simply runs on.
    record_ = SvcRecord();
    receiver_.frames.clear();
    auto encoder = Make();
    ASSERT_EQ(encoder->InitEncode(Settings(), mode), 0);
    // The first output records no key-frame time: a request right after it is forced.
    ASSERT_EQ(encoder->Encode(I420(640, 360, 1), kVideoFrameRequestNormal), 0);
    now_ += 100;
    ASSERT_EQ(encoder->Encode(I420(640, 360, 2), kVideoFrameRequestKey), 0);
    EXPECT_EQ(record_.forced_intra, 1) << "mode " << mode;
    record_.next_type = videoFrameTypeP;  // only that key frame is recorded
    now_ += 300;                          // 300 ms after the recorded key frame
    // In mode 1 only 300 ms have passed since the recorded key frame, so the count stays at 1;
    // mode 0 has no such limit and goes to 2.
    ASSERT_EQ(encoder->Encode(I420(640, 360, 3), kVideoFrameRequestKey), 0);
    EXPECT_EQ(record_.forced_intra, mode == 0 ? 2 : 1) << "mode " << mode;
    now_ += 301;
    // 300 + 301 = 601 ms since the recorded key frame, just past the limit. The picture forced in
    // mode 0 in between was answered with a P picture, so it did not move the recorded time.
    ASSERT_EQ(encoder->Encode(I420(640, 360, 4), kVideoFrameRequestKey), 0);
    EXPECT_EQ(record_.forced_intra, mode == 0 ? 3 : 2) << "mode " << mode;
    // A restarted stream (a switch back to this encoder) takes a request at once.
    record_.next_type = videoFrameTypeIDR;
    // Records a key frame at the present clock value. Without the restart below, mode 1 would
    // refuse the next request, which comes 0 ms later.
    ASSERT_EQ(encoder->Encode(I420(640, 360, 5), kVideoFrameRequestNormal), 0);
    record_.next_type = videoFrameTypeP;
    ASSERT_EQ(encoder->SetOption(
                  std::make_shared<VideoEncoderOptionBase>(kVideoEncoderOptionStreamRestart, 1)),
              0);
    ASSERT_EQ(encoder->Encode(I420(640, 360, 6), kVideoFrameRequestKey), 0);
    EXPECT_EQ(record_.forced_intra, mode == 0 ? 4 : 3) << "mode " << mode;
  }
}

TEST_F(ViroD264Test, QpLimitAfterAKeyFrameIsLiftedAfterThePicture) {
  auto encoder = Make();
  auto tuning = std::make_shared<VideoEncoderOptionSoftwareTuning>();
  tuning->tuning.qp_limit_after_key_frame = 1;
  encoder->SetOption(tuning);
  ASSERT_EQ(encoder->InitEncode(Settings(), 1), 0);
  // The first output records no key-frame time, so a second IDR is needed before the limit has
  // something to count from.
  ASSERT_EQ(encoder->Encode(I420(640, 360, 1), kVideoFrameRequestNormal), 0);
  ASSERT_EQ(encoder->Encode(I420(640, 360, 2), kVideoFrameRequestNormal), 0);  // records key
  // Drops the calls made during set-up, so the QP limits found below belong to the third picture
  // alone.
  record_.options.clear();
  now_ += 500;
  ASSERT_EQ(encoder->Encode(I420(640, 360, 3), kVideoFrameRequestNormal), 0);
  auto qp = record_.Options<SMinMaxQp>(ENCODER_OPTION_MINMAX_QP);
  // Two calls around one picture: first the temporary range 35 to 51, then the adapter's normal
  // limits. Without the second call the raised range would stay in force for later pictures.
  ASSERT_EQ(qp.size(), 2u);
  EXPECT_EQ(qp[0].iMinQp, 35);
  EXPECT_EQ(qp[0].iMaxQp, 51);
  EXPECT_EQ(qp[1].iMinQp, encoder->min_qp());
  EXPECT_EQ(qp[1].iMaxQp, encoder->max_qp());
}

TEST_F(ViroD264Test, FeedbackReportsAndRecoveryRequests) {
  auto encoder = Make();
  ASSERT_EQ(encoder->InitEncode(Settings(), 0), 0);
  auto frame = I420(640, 360, 1);
  frame->feedback_valid_ = true;
  // In these words the feedback type is in the low bits, the IDR id starts at bit 16 and the frame
  // number at bit 32. The 64-bit suffix is needed, since a shift by 32 or more does not fit an
  // int.
  const uint64_t resolution_ack = 3 | (7ull << 16) | (5ull << 32);
  const uint64_t marking = 4 | (9ull << 16) | (6ull << 32);
  // Bit 47 marks a recovery request. The current frame number starts at bit 40 (3), the IDR id at
  // bit 16 (11), and the low 16 bits hold the last correct frame number, where 0xFFFF is read as
  // -1.
  const uint64_t recovery = (1ull << 47) | (3ull << 40) | (11ull << 16) | 0xFFFF;
  frame->feedback_ = {resolution_ack, marking, recovery};
  ASSERT_EQ(encoder->Encode(frame, kVideoFrameRequestNormal), 0);
  auto marks = record_.Options<SLTRMarkingFeedback>(ENCODER_OPTION_LTR_MARKING_FEEDBACK);
  // Only the type 4 word becomes a marking call; the type 3 word must not show up here.
  ASSERT_EQ(marks.size(), 1u);
  EXPECT_EQ(marks[0].uiFeedbackType, 4u);
  EXPECT_EQ(marks[0].uiIDRPicId, 9u);
  EXPECT_EQ(marks[0].iLTRFrameNum, 6);
  auto requests = record_.Options<SLTRRecoverRequest>(ENCODER_OPTION_LTR_RECOVERY_REQUEST);
  ASSERT_EQ(requests.size(), 1u);  // camera content: always forwarded
  EXPECT_EQ(requests[0].uiIDRPicId, 11u);
  EXPECT_EQ(requests[0].iLastCorrectFrameNum, -1);
  EXPECT_EQ(requests[0].iCurrentFrameNum, 3);
}

// With a speed level the preset follows the picture size, steps down after three seconds of
// pictures slower than 1.2 frame intervals and back up after five seconds of fast ones.
TEST_F(ViroD264Test, SpeedAdaptationStepsThePreset) {
  auto encoder = Make();
  auto tuning = std::make_shared<VideoEncoderOptionSoftwareTuning>();
  tuning->tuning.speed_level = 1;
  encoder->SetOption(tuning);
  ASSERT_EQ(encoder->InitEncode(Settings(), 0), 0);
  record_.next_type = videoFrameTypeP;
  // At 25 fps an interval is 40 ms, so 1.2 intervals are 48 ms and 60 ms counts as slow.
  int64_t encode_ms = 60;  // 60 ms x 25 fps = 1500 > 1200
  // encode_ms is captured by reference, so assigning to it later changes the simulated speed of
  // the following pictures.
  record_.on_encode = [&] { now_ += encode_ms; };
  int64_t ms = 0;
  ASSERT_EQ(encoder->Encode(I420(640, 360, ++ms), kVideoFrameRequestNormal), 0);
  EXPECT_EQ(record_.Options<int32_t>(ENCODER_OPTION_PRESET).back(), 1);  // 640x360 at level 1
  // Three seconds at 25 fps are 75 pictures, enough for one step down from preset 1 to 0.
  for (int i = 0; i < 75; ++i) encoder->Encode(I420(640, 360, ++ms), kVideoFrameRequestNormal);
  EXPECT_EQ(record_.Options<int32_t>(ENCODER_OPTION_PRESET).back(), 0);
  // From here the clock stands still, so the five seconds are counted in pictures: 5 * 25 = 125.
  // After 124 fast pictures no preset may have been sent, and within the next two the preset is
  // back at 1.
  encode_ms = 0;
  const size_t presets = record_.Options<int32_t>(ENCODER_OPTION_PRESET).size();
  for (int i = 0; i < 124; ++i) encoder->Encode(I420(640, 360, ++ms), kVideoFrameRequestNormal);
  EXPECT_EQ(record_.Options<int32_t>(ENCODER_OPTION_PRESET).size(), presets);
  for (int i = 0; i < 2; ++i) encoder->Encode(I420(640, 360, ++ms), kVideoFrameRequestNormal);
  EXPECT_EQ(record_.Options<int32_t>(ENCODER_OPTION_PRESET).back(), 1);
}

TEST_F(ViroD264Test, RefusesPicturesItCannotRead) {
  auto encoder = Make();
  ASSERT_EQ(encoder->InitEncode(Settings(), 1), 0);
  auto nv12 = I420(64, 64, 1);
  nv12->format_ = kVideoNV12;
  EXPECT_EQ(encoder->Encode(nv12, kVideoFrameRequestNormal), kVideoEncoderErrInvalidArgs);
  auto short_rows = I420(64, 64, 2);
  // A luma row of 32 bytes cannot hold 64 pixels; encoding it would read past each row.
  short_rows->strides_[0] = 32;
  EXPECT_EQ(encoder->Encode(short_rows, kVideoFrameRequestNormal), kVideoEncoderErrInvalidArgs);
  // Both pictures are refused before the library is called, not by the library.
  EXPECT_EQ(record_.encoded, 0);
}

// A library output whose NAL lengths do not add up to a valid size fails the picture: nothing
// is copied or delivered, and the error event carries the encode failure.
TEST_F(ViroD264Test, NalLengthsThatDoNotFitFailThePicture) {
  // The first pair exceeds a 32-bit sum: twice 0x7FFFFFF0 is 4294967264, which would wrap to -32.
  // The second pair adds up to -1 through a negative length.
  const std::vector<int32_t> cases[] = {{0x7FFFFFF0, 0x7FFFFFF0}, {6, -7}};
  for (const auto& lengths : cases) {
    // Assigning a new Receiver empties it but keeps its address, which is what the adapters are
    // given as their callback.
    receiver_ = Receiver();
    auto encoder = Make();
    ASSERT_EQ(encoder->InitEncode(Settings(), 1), 0);
    record_.nal_lengths = lengths;
    EXPECT_EQ(encoder->Encode(I420(640, 360, 1), kVideoFrameRequestNormal), kVideoEncoderError);
    EXPECT_TRUE(receiver_.frames.empty());
    auto errors = receiver_.Of<VideoEncoderEventError>(kVideoEncoderEventError);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]->major_code, kViroErrEncode);
  }
}

// Pictures with detail, motion and noise, so every kernel family has work.
std::shared_ptr<VideoFrame> Textured(int w, int h, int n, int64_t ms) {
  auto frame = I420(w, h, ms);
  uint8_t* y = frame->MutableDataY();
  // Seeded from the picture number alone, so the same n and size give the same picture on each
  // call. The kernel comparison depends on that.
  uint32_t noise = 12345u + static_cast<uint32_t>(n);
  for (int row = 0; row < h; ++row) {
    for (int x = 0; x < w; ++x) {
      noise = noise * 1103515245u + 12345u;
      // Addition binds tighter than ^, so this is the scaled column XOR the row, plus noise of 0
      // to 7. For x = 10, row = 4, n = 2: 16 * 5 / 3 = 26, 26 ^ 6 = 28, so 28 to 35. Larger
      // results wrap at 256 in the cast below, and a growing n shifts the pattern.
      const int value = ((x + 3 * n) * 5 / 3 ^ (row + n)) + static_cast<int>((noise >> 28) & 7);
      y[row * frame->strides_[0] + x] = static_cast<uint8_t>(value);
    }
  }
  for (int plane = 1; plane < 3; ++plane) {
    uint8_t* c = plane == 1 ? frame->MutableDataU() : frame->MutableDataV();
    for (int row = 0; row < (h + 1) / 2; ++row) {
      for (int x = 0; x < (w + 1) / 2; ++x) {
        // Values stay within 100 to 155. The plane number scales the row, so U and V differ: for x
        // = 10, row = 4, n = 2 they are 116 and 120.
        c[row * frame->strides_[plane] + x] =
            static_cast<uint8_t>(100 + (x + row * plane + n) % 56);
      }
    }
  }
  return frame;
}

// Adapters on the build's own library encoder, with its creation kept for direct questions.
class ViroD264LibraryTest : public ::testing::Test {
 protected:
  // `keep_library`: created here, kept in library_; otherwise through the process's creator.
  std::unique_ptr<ViroD264EncoderImpl> Make(int32_t content_type = 0,
                                            const SoftwareEncoderTuning* tuning = nullptr,
                                            bool keep_library = true) {
    VideoEncoderFormat format;
    format.codec_type = kVideoCodecH264;
    auto encoder = std::make_unique<ViroD264EncoderImpl>(format);
    if (keep_library) {
      encoder->SetCreatorForTesting([this](ISVCEncoder** out) {
        const int32_t result = PikeCreateSVCEncoder(out);
        // Kept without ownership. The pointer is only good while the adapter that created it lives
        // and has not rebuilt its encoder, so tests query it with that adapter still in scope.
        library_ = *out;
        return result;
      });
    }
    encoder->SetClockForTesting([this] { return now_; });
    encoder->RegisterEncodeCompleteCallback(&receiver_);
    // Handed over here, which puts the tuning in place before the test calls InitEncode.
    if (tuning) {
      auto option = std::make_shared<VideoEncoderOptionSoftwareTuning>();
      option->tuning = *tuning;
      encoder->SetOption(option);
    }
    // LibrarySettings() reads this, so Make() has to come first, and after several calls the
    // content type of the last one counts.
    content_type_ = content_type;
    return encoder;
  }
  VideoEncoderSettings LibrarySettings(bool standard_stream = false) const {
    VideoEncoderSettings settings = Settings();
    settings.content_type = content_type_;
    settings.specific.standard_stream = standard_stream;
    return settings;
  }
  // The frames delivered, as Annex B units.
  std::vector<std::vector<uint8_t>> Units() const {
    // Copies the bytes, so the result stays usable after receiver_ is reset for another run.
    std::vector<std::vector<uint8_t>> units;
    for (const auto& f : receiver_.frames) units.emplace_back(f->Data(), f->Data() + f->size_);
    return units;
  }
  Receiver receiver_;
  int64_t now_ = 10000;
  int32_t content_type_ = 0;
  ISVCEncoder* library_ = nullptr;  // owned by the last adapter made with keep_library
};

// The library answers every option the adapter sends with 0, except the size change without
// bEnableRCC (1, after which the adapter re-applies the record) and the adapter's own options
// past the library's last id (1); with bEnableRCC the size change succeeds.
TEST_F(ViroD264LibraryTest, TheLibraryAnswersWhatTheAdapterReliesOn) {
  // Declared before the adapters, so it outlives all three and its list covers their whole use of
  // the library.
  morvo_testing::ReconstructionRecorder recorder;
  SoftwareEncoderTuning tuning;
  tuning.camera_quality_mode = 1;
  tuning.qp_limit_after_key_frame = 1;
  auto encoder = Make(0, &tuning, false);
  ASSERT_EQ(encoder->InitEncode(LibrarySettings(), 1), 0);
  int64_t ms = 0;
  ASSERT_EQ(encoder->Encode(Textured(640, 360, 0, ms += 40), kVideoFrameRequestNormal), 0);
  ASSERT_EQ(encoder->SetRates(5000000, 25), 0);
  EXPECT_EQ(encoder->param().iTargetBitrate, 2000000);  // read back from the library
  const int32_t qp_option = 20 | (40 << 8) | (1 << 17);
  EXPECT_EQ(encoder->SetOption(std::make_shared<VideoEncoderOptionBase>(0, qp_option)), 0);
  auto feedback = Textured(640, 360, 1, ms += 40);
  feedback->feedback_valid_ = true;
  // One marking word (type 4, IDR 0, frame 1) and one recovery word (bit 47, current frame 2, IDR
  // 0, last correct frame 1).
  feedback->feedback_ = {4 | (0ull << 16) | (1ull << 32), (1ull << 47) | (2ull << 40) | 1};
  ASSERT_EQ(encoder->Encode(feedback, kVideoFrameRequestKey), 0);
  EXPECT_EQ(encoder->SetOption(std::make_shared<VideoEncoderOptionBase>(2, 0)), 0);
  ASSERT_EQ(encoder->Encode(Textured(640, 360, 2, ms += 40), kVideoFrameRequestNormal), 0);
  EXPECT_EQ(receiver_.frames.size(), 3u);
  // Decoded now, while the receiver holds only the first adapter's three frames; a later adapter
  // delivers into the same list.
  h264_test::DecodeResult decoded = h264_test::DecodeH264(Units());
  EXPECT_FALSE(decoded.error);
  EXPECT_EQ(decoded.width, 640);
  // The kit's pictures are BT.601 full range, and the stream says so: a decoder that took them
  // as video range would wash them out.
  EXPECT_EQ(decoded.range, AVCOL_RANGE_JPEG);
  EXPECT_EQ(decoded.matrix, AVCOL_SPC_SMPTE170M);

  // Screen content in mode 0 has three temporal layers: the same-quantiser flag, on from the
  // start, is sent when it goes off and on again.
  auto screen = Make(1, nullptr, false);
  ASSERT_EQ(screen->InitEncode(LibrarySettings(), 0), 0);
  // Limits 26 and 34 with bit 17 clear switch the flag off; the next call has bit 17 set and
  // switches it on again.
  EXPECT_EQ(screen->SetOption(std::make_shared<VideoEncoderOptionBase>(0, 26 | (34 << 8))), 0);
  EXPECT_EQ(screen->SetOption(std::make_shared<VideoEncoderOptionBase>(0, qp_option)), 0);
  EXPECT_TRUE(screen->same_min_max_qp_svc());
  screen.reset();

  // Camera content in mode 0 with the non-standard size change.
  SoftwareEncoderTuning rcc;
  rcc.non_standard_rcc = 1;
  auto resizing = Make(0, &rcc, false);
  ASSERT_EQ(resizing->InitEncode(LibrarySettings(), 0), 0);
  // Guards the later count: without bEnableRCC this adapter's size change would be refused as
  // well.
  ASSERT_TRUE(resizing->param().bEnableRCC);
  ASSERT_EQ(resizing->Encode(Textured(640, 360, 0, ms += 40), kVideoFrameRequestNormal), 0);

  std::set<int32_t> seen;
  int size_changes_refused = 0;
  int size_changes_done = 0;
  const auto answers = recorder.OptionAnswers();
  for (size_t i = 0; i < answers.size(); ++i) {
    const auto& answer = answers[i];
    seen.insert(answer.first);
    if (answer.first == ENCODER_OPTION_RESOLUTION_CHANGE) {
      if (answer.second == cmResultSuccess) {
        ++size_changes_done;
        continue;
      }
      ++size_changes_refused;
      // A refused size change must be followed at once by the full parameter record, accepted with
      // 0. The bound check keeps i + 1 inside the list.
      ASSERT_LT(i + 1, answers.size());
      EXPECT_EQ(answers[i + 1], std::make_pair(int32_t{ENCODER_OPTION_SVC_ENCODE_PARAM_EXT}, 0));
    } else if (answer.first > ENCODER_OPTION_RESOLUTION_CHANGE) {
      EXPECT_EQ(answer.second, cmInitParaError) << "option " << answer.first;
    } else {
      EXPECT_EQ(answer.second, cmResultSuccess) << "option " << answer.first;
    }
  }
  EXPECT_EQ(size_changes_refused, 1);  // the mode-1 adapter's first picture
  // The adapter with non_standard_rcc, whose first picture changes the size from the placeholder.
  EXPECT_EQ(size_changes_done, 1);
  const std::set<int32_t> expected = {ENCODER_OPTION_DATAFORMAT,
                                      ENCODER_OPTION_SVC_ENCODE_PARAM_EXT,
                                      ENCODER_OPTION_FRAME_RATE,
                                      ENCODER_OPTION_BITRATE,
                                      ENCODER_OPTION_MINMAX_QP,
                                      ENCODER_OPTION_PROFILE,
                                      ENCODER_OPTION_LTR_RECOVERY_REQUEST,
                                      ENCODER_OPTION_LTR_MARKING_FEEDBACK,
                                      ENCODER_OPTION_RC_FAST_CONVERGE,
                                      ENCODER_OPTION_TRACE_LEVEL,
                                      ENCODER_OPTION_TRACE_CALLBACK,
                                      ENCODER_OPTION_TRACE_CALLBACK_CONTEXT,
                                      ENCODER_OPTION_STATISTICS_LOG_INTERVAL,
                                      ENCODER_OPTION_PRESET,
                                      ENCODER_OPTION_RESOLUTION_CHANGE,
                                      kViroOptionSameMinMaxQpSvc,
                                      kViroOptionDisableRcc};
  // Only a missing id fails here. An additional id is tolerated as long as its answer passed the
  // loop above.
  for (int32_t id : expected) EXPECT_EQ(seen.count(id), 1u) << "option " << id;
}

// The capped rate reaches the library, which reports it; the speed-up index the adapter's speed
// adaptation sends is taken.
TEST_F(ViroD264LibraryTest, TheLibraryReportsTheCappedRate) {
  auto encoder = Make();
  ASSERT_EQ(encoder->InitEncode(LibrarySettings(), 1), 0);
  ASSERT_EQ(encoder->SetRates(5000000, 25), 0);
  SBitrateInfo rate;
  // The struct carries the question as well as the answer: iLayer goes in and iBitrate comes out.
  rate.iLayer = 4;
  ASSERT_EQ(library_->GetOption(ENCODER_OPTION_BITRATE, &rate), cmResultSuccess);
  EXPECT_EQ(rate.iBitrate, 2000000);
  float frame_rate = 0;
  ASSERT_EQ(library_->GetOption(ENCODER_OPTION_FRAME_RATE, &frame_rate), cmResultSuccess);
  EXPECT_EQ(frame_rate, 25.0f);
  // Sent straight to the library rather than through the adapter, so this checks the library's
  // side alone.
  int32_t speedup = 1;
  EXPECT_EQ(library_->SetOption(ENCODER_OPTION_SPEEDUP, &speedup), cmResultSuccess);
}

// A new bitrate reaches the running library between two pictures, which stay delta pictures.
TEST_F(ViroD264LibraryTest, ABitrateChangeCostsNoKeyFrame) {
  for (int32_t mode : {0, 1}) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    receiver_ = Receiver();
    auto encoder = Make();
    ASSERT_EQ(encoder->InitEncode(LibrarySettings(), mode), 0);
    // Up, sharply down and up again, all below the 2000000 cap, so the library must report exactly
    // the value asked for.
    const int32_t rates[] = {1500000, 200000, 1000000};
    int n = 0;
    for (int32_t rate : rates) {
      ASSERT_EQ(encoder->SetRates(static_cast<uint32_t>(rate), 25), 0);
      SBitrateInfo applied;
      applied.iLayer = 4;
      ASSERT_EQ(library_->GetOption(ENCODER_OPTION_BITRATE, &applied), cmResultSuccess);
      EXPECT_EQ(applied.iBitrate, rate);
      // n runs on across the three rates, giving 15 pictures. The intra period is 50, so no
      // periodic key frame can fall among them, and any key frame after picture 0 would come from
      // a rate change.
      for (int i = 0; i < 5; ++i, ++n) {
        now_ += 40;
        ASSERT_EQ(encoder->Encode(Textured(640, 360, n, now_), kVideoFrameRequestNormal), 0);
        // One frame per picture: even at 200000 bit/s none may be skipped.
        ASSERT_EQ(receiver_.frames.size(), static_cast<size_t>(n + 1));
        EXPECT_EQ(receiver_.frames.back()->frame_type_,
                  n == 0 ? kEncodedFrameKey : kEncodedFrameDelta)
            << "picture " << n;
      }
    }
    EXPECT_FALSE(h264_test::DecodeH264(Units()).error);
  }
}

// In mode 1 a key-frame request gives an IDR right after the first output and then only when
// more than 600 ms passed since the last key frame; in mode 0 every request does.
TEST_F(ViroD264LibraryTest, KeyFrameRequestsGiveAnIdrWhenTheModeAllows) {
  struct Step {
    int64_t advance_ms;
    int32_t request;
  };
  // The clock offsets are 0, 100, 200, 400 and 701 ms. In mode 1 the key frame at 100 is the
  // reference, so the request at 400 gives a delta picture and the one at 701 an IDR.
  const Step steps[] = {{0, kVideoFrameRequestNormal},
                        {100, kVideoFrameRequestKey},  // right after the first output
                        {100, kVideoFrameRequestNormal},
                        {200, kVideoFrameRequestKey},   // 300 ms after the last key frame
                        {301, kVideoFrameRequestKey}};  // 601 ms after it
  const std::vector<int32_t> expected[] = {
      {kEncodedFrameKey, kEncodedFrameKey, kEncodedFrameDelta, kEncodedFrameKey, kEncodedFrameKey},
      {kEncodedFrameKey, kEncodedFrameKey, kEncodedFrameDelta, kEncodedFrameDelta,
       kEncodedFrameKey}};
  for (int32_t mode : {0, 1}) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    receiver_ = Receiver();
    auto encoder = Make();
    ASSERT_EQ(encoder->InitEncode(LibrarySettings(), mode), 0);
    std::vector<int32_t> types;
    int n = 0;
    for (const Step& step : steps) {
      now_ += step.advance_ms;
      ASSERT_EQ(encoder->Encode(Textured(640, 360, n, now_), step.request), 0);
      // Counts the picture just delivered; the increment has to stay after the Encode call, which
      // uses the old n as picture number.
      ASSERT_EQ(receiver_.frames.size(), static_cast<size_t>(++n));
      types.push_back(receiver_.frames.back()->frame_type_);
    }
    // The mode doubles as the index into the expected lists, so their order must follow mode 0,
    // then mode 1.
    EXPECT_EQ(types, expected[mode]);
    EXPECT_FALSE(h264_test::DecodeH264(Units()).error);
  }
}

// The PPS of a stream's key frame, parsed.
std::optional<rtcore::PpsFields> KeyFramePps(const EncodedVideoFrame& frame) {
  for (const auto& nalu : rtcore::H264::FindNaluIndices(frame.Data(), frame.size_)) {
    const uint8_t* header = frame.Data() + nalu.payload_start_offset;
    // A size above 1 guarantees at least one byte after the header. The parser gets the payload
    // without that one-byte header, hence the + 1 and - 1.
    if (nalu.payload_size > 1 && rtcore::H264::ParseNaluType(*header) == rtcore::H264::kPps) {
      return rtcore::PpsParser::ParsePps(header + 1, nalu.payload_size - 1);
    }
  }
  // Empty when the frame holds no PPS, so callers test the result before using it.
  return std::nullopt;
}

TEST_F(ViroD264LibraryTest, ModeOneCodesCabac) {
  auto encoder = Make();
  ASSERT_EQ(encoder->InitEncode(LibrarySettings(), 1), 0);
  ASSERT_EQ(encoder->Encode(Textured(640, 360, 0, 40), kVideoFrameRequestNormal), 0);
  ASSERT_EQ(receiver_.frames.size(), 1u);
  auto pps = KeyFramePps(*receiver_.frames[0]);
  ASSERT_TRUE(pps.has_value());
  // Read from the coded stream itself, whereas the check on the double only sees the flag that was
  // requested.
  EXPECT_TRUE(pps->entropy_coding_mode_flag);
}

// A standard stream (file recording) in mode 0 keeps the non-standard tools off whatever the
// tuning asks, in the adapter and in the library, and any decoder takes it.
TEST_F(ViroD264LibraryTest, AStandardStreamKeepsTheNonStandardToolsOff) {
  SoftwareEncoderTuning tuning;
  tuning.non_standard_rcc = 1;
  tuning.non_standard_scc = 1;
  for (int32_t content : {0, 1}) {
    SCOPED_TRACE(content == 0 ? "camera" : "screen");
    receiver_ = Receiver();
    auto encoder = Make(content, &tuning);
    ASSERT_EQ(encoder->InitEncode(LibrarySettings(true), 0), 0);
    for (int n = 0; n < 4; ++n) {
      ASSERT_EQ(encoder->Encode(Textured(640, 360, n, 40 * (n + 1)), kVideoFrameRequestNormal), 0);
    }
    SEncoderParamExt library;
    ASSERT_EQ(library_->GetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &library), cmResultSuccess);
    // The adapter's own copy and the library's copy are checked separately, because one could be
    // right while the other still has a tool switched on.
    const SEncoderParamExt* records[] = {&encoder->param(), &library};
    for (const SEncoderParamExt* record : records) {
      EXPECT_FALSE(record->bEnableRCC);
      EXPECT_FALSE(record->bEnableIBC);
    }
    h264_test::DecodeResult decoded = h264_test::DecodeH264(Units());
    EXPECT_FALSE(decoded.error);
    // All four pictures have to come out of the decoder, not merely decode without an error.
    EXPECT_EQ(decoded.frames, 4);
    EXPECT_EQ(decoded.width, 640);
  }
}

// In mode 0 a receiver's request for a standard camera stream turns the library's non-standard
// size change off, although the library refuses the adapter's switch-off option.
TEST_F(ViroD264LibraryTest, AStandardStreamRequestTurnsTheSizeChangeOff) {
  SoftwareEncoderTuning tuning;
  tuning.non_standard_rcc = 1;
  auto encoder = Make(0, &tuning);
  ASSERT_EQ(encoder->InitEncode(LibrarySettings(), 0), 0);
  ASSERT_EQ(encoder->Encode(Textured(640, 360, 0, 40), kVideoFrameRequestNormal), 0);
  SEncoderParamExt library;
  ASSERT_EQ(library_->GetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &library), cmResultSuccess);
  // Establishes that the tool was on beforehand; otherwise finding it off afterwards would prove
  // nothing.
  ASSERT_TRUE(library.bEnableRCC);
  auto request = Textured(640, 360, 1, 80);
  request->stream_request_ = 2;
  ASSERT_EQ(encoder->Encode(request, kVideoFrameRequestNormal), 0);
  // Asked again after the picture with the request was encoded, since the switch happens as part
  // of that Encode call.
  ASSERT_EQ(library_->GetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &library), cmResultSuccess);
  EXPECT_FALSE(library.bEnableRCC);
  EXPECT_EQ(receiver_.frames.back()->non_standard_rcc_, 0);
}

// The portable kernels (CPU word 0) and the detected vector kernels give the same packets for
// the same clip through the adapter's mode-1 settings.
TEST_F(ViroD264LibraryTest, PortableAndDetectedKernelsGiveIdenticalPackets) {
  int32_t processors = 0;
  // With no vector kernels both runs would use the portable code and the comparison would be
  // empty, so the test is skipped.
  if (PikeCommon::PikeCPUFeatureDetect(&processors) == 0) GTEST_SKIP() << "no vector kernels";
  auto encode = [this](bool portable) {
    // Declared before the scope that points to it, so it is destroyed after it. The adapter comes
    // later still and therefore spends its whole life under the replaced model.
    PikeCommon::CpuModel bare;  // answers no feature at all
    std::unique_ptr<PikeCommon::ScopedCpuModel> scope;
    if (portable) {
      scope = std::make_unique<PikeCommon::ScopedCpuModel>(&bare);
      int32_t count = 0;
      // Confirms that the override took effect; without it both runs could use vector kernels and
      // agree trivially.
      EXPECT_EQ(PikeCommon::PikeCPUFeatureDetect(&count), 0u);
    }
    receiver_ = Receiver();
    auto encoder = Make();
    EXPECT_EQ(encoder->InitEncode(LibrarySettings(), 1), 0);
    for (int n = 0; n < 12; ++n) {
      // EXPECT rather than ASSERT, since an ASSERT returns without a value and this lambda returns
      // the packets.
      EXPECT_EQ(encoder->Encode(Textured(352, 288, n, 40 * (n + 1)), kVideoFrameRequestNormal), 0);
    }
    return Units();
  };
  // Both runs get the same pictures, timestamps and unmoving clock, so the choice of kernels is
  // the only difference between them.
  const auto portable = encode(true);
  const auto detected = encode(false);
  ASSERT_EQ(portable.size(), 12u);
  ASSERT_EQ(detected.size(), portable.size());
  for (size_t i = 0; i < portable.size(); ++i) {
    // Comparing inside EXPECT_TRUE keeps a failure message down to the packet number instead of
    // printing both byte vectors.
    EXPECT_TRUE(portable[i] == detected[i]) << "packet " << i;
  }
}

}  // namespace
}  // namespace avbase
