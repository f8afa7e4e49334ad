/*
 * Checks how DynamicVideoEncoder chooses between its hardware and software encoders, starts each
 * switch with a key frame, falls back on failure and reports switches. Most tests build it through
 * Make over fake factories; the fakes write what they are told into the fixture's sw_ and hw_
 * records and answer with the results set there, while events_ collects the switch events. A test
 * therefore sets a result before the call it should affect and reads the record afterwards. The
 * last three tests use real factories, for the format list, a platform failure and the frame types
 * that come out.
 */
#include "common/video/video_encoder/factory/dynamic_video_encoder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "common/rtcore/rtc_base/encoded_video_frame.h"
#include "common/rtcore/rtc_base/property_database.h"
#include "common/rtcore/rtc_base/video_frame.h"
#include "common/video/video_encoder/component/video_toolbox/video_toolbox_encoder.h"
#include "common/video/video_encoder/component/virod264/virod264_encoder_impl.h"
#include "common/video/video_encoder/factory/dynamic_video_encoder_factory.h"
#include "common/video/video_encoder/factory/video_toolbox_video_encoder_factory.h"
#include "platform/video/pixel_buffer.h"
#include "platform/video_compression/compression_session.h"

namespace avbase {
namespace {

// What a fake encoder saw: (storage type, requested frame type) per picture.
struct Seen {
  std::vector<std::pair<int32_t, int32_t>> pictures;
  // Counts failed calls too, which is how a test sees that a broken encoder was tried once.
  int inits = 0;
  std::vector<std::pair<uint32_t, uint32_t>> rates;  // (bitrate, frame rate) per SetRates
  std::vector<std::pair<int32_t, int32_t>> options;  // (id, value) per SetOption
  int32_t init_result = 0;
  int32_t encode_result = 0;
  int releases = 0;
  int completes = 0;
  std::function<void()> on_encode;  // runs at each Encode, before it answers
};

// Encoder double that keeps no state beyond its type: everything goes to a Seen the test owns,
// which can still be read after the encoder is destroyed.
class FakeEncoder : public VideoEncoder {
 public:
  FakeEncoder(int32_t implementation, Seen* seen) : implementation_(implementation), seen_(seen) {}
  int32_t InitEncode(const VideoEncoderSettings&, int32_t) override {
    ++seen_->inits;
    return seen_->init_result;
  }
  int32_t Release() override {
    ++seen_->releases;
    return 0;
  }
  // The callback is ignored: no encoded picture comes out of a fake, so tests judge by the
  // recorded input and the switch events.
  int32_t RegisterEncodeCompleteCallback(VideoEncoderCallback*) override { return 0; }
  int32_t Encode(std::shared_ptr<VideoFrame> frame, int32_t frame_type) override {
    // Records the frame as it arrives, after any conversion by the caller, which lets a test tell
    // a converted pixel buffer from one passed on.
    seen_->pictures.push_back({frame->format_, frame_type});
    if (seen_->on_encode) seen_->on_encode();
    return seen_->encode_result;
  }
  int32_t CompleteFrames() override {
    ++seen_->completes;
    return 0;
  }
  // Only the hardware fake takes pixel buffers, so a BGRA frame meant for the software one has to
  // be converted to I420 first.
  std::vector<int32_t> GetSupportedInputTypes() override {
    return implementation_ == kVideoEncoderHardware
               ? std::vector<int32_t>{kVideoInputI420, kVideoInputPixelBuffer}
               : std::vector<int32_t>{kVideoInputI420};
  }
  int32_t SetRates(uint32_t bitrate, uint32_t framerate) override {
    seen_->rates.push_back({bitrate, framerate});
    return 0;
  }
  int32_t SetOption(std::shared_ptr<VideoEncoderOptionBase> option) override {
    seen_->options.push_back({option->id, option->value});
    return 0;
  }
  int32_t GetOption(std::shared_ptr<VideoEncoderOptionBase> option) override {
    if (option->id == kVideoEncoderOptionImplementation) option->value = implementation_;
    return 0;
  }

 private:
  const int32_t implementation_;
  Seen* seen_;
};

class FakeFactory : public VideoEncoderFactory {
 public:
  FakeFactory(int32_t implementation, Seen* seen) : implementation_(implementation), seen_(seen) {}
  std::unique_ptr<VideoEncoder> CreateVideoEncoder(const VideoEncoderFormat&) override {
    return std::make_unique<FakeEncoder>(implementation_, seen_);
  }
  // Empty, so a dynamic factory built over these fakes lists no formats; the tests with fakes
  // never ask for them.
  const std::vector<VideoEncoderFormat>& GetSupportedFormats() override { return formats_; }
  void DestroyVideoEncoder(std::unique_ptr<VideoEncoder>) override {}

 private:
  const int32_t implementation_;
  Seen* seen_;
  std::vector<VideoEncoderFormat> formats_;
};

class Events : public VideoEncoderCallback {
 public:
  int32_t OnEncodedImage(std::shared_ptr<EncodedVideoFrame>) override { return 0; }
  void OnEncoderEvent(std::shared_ptr<VideoEncoderEventBase> event) override {
    if (event->type != kVideoEncoderEventImpSwitch) return;
    const auto& e = static_cast<const VideoEncoderEventImpSwitch&>(*event);
    switches.push_back({e.direction, e.cached_hardware_encoder, e.is_fallback, e.result});
  }
  // Values of one switch event, in the order the expected lists spell them: {1, true, false, 0} is
  // a switch to software by preference, and direction 0 leads back to hardware.
  struct Switch {
    int32_t direction;
    bool cached;
    bool fallback;
    int32_t result;
    bool operator==(const Switch& o) const {
      return direction == o.direction && cached == o.cached && fallback == o.fallback &&
             result == o.result;
    }
  };
  std::vector<Switch> switches;
};

// A zero-filled 32x32 picture in one allocation of 32 * 32 * 3 / 2 = 1536 bytes: Y at 0, U at
// 1024, V at 1024 * 5 / 4 = 1280, with strides 32, 16 and 16.
std::shared_ptr<VideoFrame> I420Frame(int64_t ms) {
  const int w = 32, h = 32;
  auto* data = static_cast<uint8_t*>(std::calloc(1, w * h * 3 / 2));
  const int32_t strides[4] = {w, w / 2, w / 2, 0};
  auto frame = std::make_shared<VideoFrame>(data, data, data + w * h, data + w * h * 5 / 4,
                                            w * h * 3 / 2, strides, w, h, kVideoI420, 0);
  frame->pts_ms_ = ms;
  return frame;
}

std::shared_ptr<VideoFrame> BgraFrame(int64_t ms) {
  platform::PixelBuffer* buffer =
      platform::PixelBuffer::Create(platform::PixelFormat::kBGRA, 32, 32);
  auto frame = std::make_shared<VideoFrame>(buffer, 0, 32, 32, kVideoPixelBuffer, 0);
  buffer->Release();
  frame->pts_ms_ = ms;
  frame->pts_us_ = ms * 1000;
  return frame;
}

// Holds the records, the event sink and the factory as members, so they outlive the encoders,
// which are locals of the test bodies.
class DynamicVideoEncoderTest : public ::testing::Test {
 protected:
  // Builds a dynamic encoder over two fakes, with `implementation` as the configured type.
  // `dynamic` is the raw text of the enabling parameter, and null leaves the parameter out. Each
  // call replaces factory_, so tests that loop keep their encoder inside the loop body, where it
  // is gone before the next call.
  std::unique_ptr<VideoEncoder> Make(int32_t implementation, const char* dynamic = "true") {
    DynamicVideoEncoderFactory::FactoryTable table;
    table[kVideoEncoderSoftware] = std::make_unique<FakeFactory>(kVideoEncoderSoftware, &sw_);
    table[kVideoEncoderHardware] = std::make_unique<FakeFactory>(kVideoEncoderHardware, &hw_);
    factory_ = std::make_unique<DynamicVideoEncoderFactory>(std::move(table));
    VideoEncoderFormat format;
    format.codec_type = kVideoCodecH264;
    format.implementation_type = implementation;
    if (dynamic) format.parameters[kVideoEncoderParamEnableDynamic] = dynamic;
    auto encoder = factory_->CreateVideoEncoder(format);
    encoder->RegisterEncodeCompleteCallback(&events_);
    return encoder;
  }
  static VideoEncoderSettings Settings() {
    VideoEncoderSettings settings;
    settings.width = 32;
    settings.height = 32;
    settings.max_framerate = 25;
    settings.codec_type = kVideoCodecH264;
    return settings;
  }
  // A failed ASSERT_EQ leaves only this helper, not the calling test. The tests look for the
  // effect of the preference at the next Encode.
  static void Prefer(VideoEncoder* encoder, int32_t type) {
    ASSERT_EQ(encoder->SetOption(std::make_shared<VideoEncoderOptionBase>(
                  kVideoEncoderOptionPreferredImplementation, type)),
              0);
  }

  Seen sw_;
  Seen hw_;
  Events events_;
  std::unique_ptr<DynamicVideoEncoderFactory> factory_;
};

// Pictures 1 to 4 go to hardware, software, software, hardware. All are requested as normal, so
// the key frames expected at 2 and 4 come from the switches alone.
TEST_F(DynamicVideoEncoderTest, SwitchesByPreferenceWithAKeyFrameAndAnEventEachWay) {
  auto encoder = Make(kVideoEncoderHardware);
  ASSERT_EQ(encoder->InitEncode(Settings(), 1), 0);
  ASSERT_EQ(encoder->Encode(BgraFrame(1), kVideoFrameRequestNormal), 0);
  Prefer(encoder.get(), kVideoEncoderSoftware);
  ASSERT_EQ(encoder->Encode(BgraFrame(2), kVideoFrameRequestNormal), 0);
  ASSERT_EQ(encoder->Encode(BgraFrame(3), kVideoFrameRequestNormal), 0);
  Prefer(encoder.get(), kVideoEncoderHardware);
  ASSERT_EQ(encoder->Encode(BgraFrame(4), kVideoFrameRequestNormal), 0);

  using P = std::pair<int32_t, int32_t>;
  EXPECT_EQ(hw_.pictures, (std::vector<P>{{kVideoInputPixelBuffer, kVideoFrameRequestNormal},
                                          {kVideoInputPixelBuffer, kVideoFrameRequestKey}}));
  // The software encoder takes only I420: the pixel buffer is converted, not refused.
  EXPECT_EQ(sw_.pictures, (std::vector<P>{{kVideoInputI420, kVideoFrameRequestKey},
                                          {kVideoInputI420, kVideoFrameRequestNormal}}));
  EXPECT_EQ(events_.switches,
            (std::vector<Events::Switch>{{1, true, false, 0}, {0, true, false, 0}}));
}

// The platform encoder delivers on its own thread: what it still holds must come out before
// the software encoder's key frame, or the two streams interleave.
TEST_F(DynamicVideoEncoderTest, ASwitchToSoftwareDrainsThePlatformEncoderFirst) {
  auto encoder = Make(kVideoEncoderHardware);
  ASSERT_EQ(encoder->InitEncode(Settings(), 1), 0);
  ASSERT_EQ(encoder->Encode(I420Frame(1), kVideoFrameRequestNormal), 0);
  EXPECT_EQ(hw_.completes, 0);
  // -1 tells a software encoder that was never called apart from one called without a drain, which
  // would give 0.
  int drained_before_software = -1;
  // Reads the count at the moment the software fake gets the picture. A check after Encode could
  // not show the order: it would see 1 even if the drain came second.
  sw_.on_encode = [&] { drained_before_software = hw_.completes; };
  Prefer(encoder.get(), kVideoEncoderSoftware);
  ASSERT_EQ(encoder->Encode(I420Frame(2), kVideoFrameRequestNormal), 0);
  EXPECT_EQ(drained_before_software, 1);
  // Back to the platform encoder: the software encoder delivers inline, nothing to drain.
  Prefer(encoder.get(), kVideoEncoderHardware);
  ASSERT_EQ(encoder->Encode(I420Frame(3), kVideoFrameRequestNormal), 0);
  EXPECT_EQ(hw_.completes, 1);
  EXPECT_EQ(sw_.completes, 0);
}

// The refused picture is not lost: the same Encode call passes it to the software encoder and
// returns 0. From then on a preference for hardware has no effect until Release ends the fallback.
TEST_F(DynamicVideoEncoderTest, HardwareFailureFallsBackForGoodWithAKeyFrame) {
  auto encoder = Make(kVideoEncoderHardware);
  ASSERT_EQ(encoder->InitEncode(Settings(), 1), 0);
  hw_.encode_result = kVideoEncoderErrHardwareFallback;
  ASSERT_EQ(encoder->Encode(I420Frame(1), kVideoFrameRequestNormal), 0);
  ASSERT_EQ(sw_.pictures.size(), 1u);
  EXPECT_EQ(sw_.pictures[0].second, kVideoFrameRequestKey);
  // The fallback flag and the result of 1 set this event apart from a switch by preference, which
  // has false and 0.
  EXPECT_EQ(events_.switches, (std::vector<Events::Switch>{{1, true, true, 1}}));
  // Hardware would accept pictures again from here, so only the memory of the failure keeps
  // picture 2 on software.
  hw_.encode_result = 0;
  Prefer(encoder.get(), kVideoEncoderHardware);
  ASSERT_EQ(encoder->Encode(I420Frame(2), kVideoFrameRequestNormal), 0);
  EXPECT_EQ(hw_.pictures.size(), 1u);  // never back before Release
  encoder->Release();
  ASSERT_EQ(encoder->Encode(I420Frame(3), kVideoFrameRequestNormal), 0);
  EXPECT_EQ(hw_.pictures.size(), 2u);
  EXPECT_EQ(hw_.pictures.back().second, kVideoFrameRequestKey);
}

// Hardware alone is enough for InitEncode to succeed; the preference for software then has no
// effect, and the first picture goes to hardware without a switch event.
TEST_F(DynamicVideoEncoderTest, SoftwareThatCannotRunIsNeverSwitchedTo) {
  sw_.init_result = kVideoEncoderError;
  auto encoder = Make(kVideoEncoderSoftware);  // the configuration prefers software
  EXPECT_EQ(encoder->InitEncode(Settings(), 1), 0);
  ASSERT_EQ(encoder->Encode(I420Frame(1), kVideoFrameRequestNormal), 0);
  EXPECT_EQ(hw_.pictures.size(), 1u);
  EXPECT_TRUE(sw_.pictures.empty());
  // A platform failure then has nowhere to go: reported, not hidden.
  hw_.encode_result = kVideoEncoderErrHardwareFallback;
  EXPECT_EQ(encoder->Encode(I420Frame(2), kVideoFrameRequestNormal),
            kVideoEncoderErrHardwareFallback);
  EXPECT_TRUE(sw_.pictures.empty());
  EXPECT_TRUE(events_.switches.empty());
}

// Behind a platform encoder that started, the software encoder is set up only when first
// switched to, and then told what the stream was told meanwhile.
TEST_F(DynamicVideoEncoderTest, SoftwareIsSetUpOnFirstUseWithTheRatesAndOptionsSetBefore) {
  auto encoder = Make(kVideoEncoderHardware);
  ASSERT_EQ(encoder->InitEncode(Settings(), 1), 0);
  ASSERT_EQ(encoder->Encode(I420Frame(1), kVideoFrameRequestNormal), 0);
  auto option = [](int32_t id, int32_t value) {
    return std::make_shared<VideoEncoderOptionBase>(id, value);
  };
  // Only the second pair must reach the software encoder later: a stored rate is overwritten, not
  // queued.
  EXPECT_EQ(encoder->SetRates(600000, 25), 0);
  EXPECT_EQ(encoder->SetRates(500000, 20), 0);
  EXPECT_EQ(encoder->SetOption(option(kVideoEncoderOptionSoftwareTuning, 1)), 0);
  EXPECT_EQ(encoder->SetOption(option(kVideoEncoderOptionStandardStreamCamera, 7)), 0);
  // Setting the tuning again moves it behind the camera option, so the replay is 7 and then 2, not
  // 1, 7, 2.
  EXPECT_EQ(encoder->SetOption(option(kVideoEncoderOptionSoftwareTuning, 2)), 0);
  EXPECT_EQ(sw_.inits, 0);
  EXPECT_TRUE(sw_.rates.empty());
  EXPECT_TRUE(sw_.options.empty());
  EXPECT_EQ(hw_.rates.size(), 2u);

  // This preference is a SetOption as well, but it is meant for the dynamic encoder itself: the
  // exact list expected below has no entry for it.
  Prefer(encoder.get(), kVideoEncoderSoftware);
  ASSERT_EQ(encoder->Encode(I420Frame(2), kVideoFrameRequestNormal), 0);
  EXPECT_EQ(sw_.inits, 1);
  using P = std::pair<uint32_t, uint32_t>;
  EXPECT_EQ(sw_.rates, (std::vector<P>{{500000, 20}}));
  // The latest value of each option, in the order they were last set; then the switch's
  // restart of the software encoder's stream.
  using O = std::pair<int32_t, int32_t>;
  EXPECT_EQ(sw_.options, (std::vector<O>{{kVideoEncoderOptionStandardStreamCamera, 7},
                                         {kVideoEncoderOptionSoftwareTuning, 2},
                                         {kVideoEncoderOptionStreamRestart, 1}}));
  ASSERT_EQ(sw_.pictures.size(), 1u);
  EXPECT_EQ(sw_.pictures[0].second, kVideoFrameRequestKey);

  // Once set up it is told directly, and not set up again by the next switch.
  EXPECT_EQ(encoder->SetRates(400000, 15), 0);
  EXPECT_EQ(sw_.rates.back(), (P{400000, 15}));
  Prefer(encoder.get(), kVideoEncoderHardware);
  ASSERT_EQ(encoder->Encode(I420Frame(3), kVideoFrameRequestNormal), 0);
  Prefer(encoder.get(), kVideoEncoderSoftware);
  ASSERT_EQ(encoder->Encode(I420Frame(4), kVideoFrameRequestNormal), 0);
  EXPECT_EQ(sw_.inits, 1);
  encoder->Release();
  EXPECT_EQ(sw_.releases, 1);
}

// A software encoder that turns out unable to run when first needed changes nothing: the
// stream stays on the platform encoder, a platform failure is reported, and a software
// encoder never set up is not released.
TEST_F(DynamicVideoEncoderTest, SoftwareFailingAtFirstUseKeepsThePlatformEncoder) {
  struct Case {
    const char* name;
    bool platform_fails;  // the switch comes from a platform failure, not the preference
  };
  // Both ways to ask for software end in the same failed set-up; they differ in what Encode
  // returns.
  for (const Case& c : {Case{"preference", false}, Case{"platform failure", true}}) {
    SCOPED_TRACE(c.name);
    sw_ = Seen();
    hw_ = Seen();
    events_.switches.clear();
    sw_.init_result = kVideoEncoderError;
    auto encoder = Make(kVideoEncoderHardware);
    ASSERT_EQ(encoder->InitEncode(Settings(), 1), 0);
    EXPECT_EQ(sw_.inits, 0);
    if (c.platform_fails) {
      hw_.encode_result = kVideoEncoderErrHardwareFallback;
    } else {
      Prefer(encoder.get(), kVideoEncoderSoftware);
    }
    // By preference, hardware encodes the picture and the result is 0. After a platform failure
    // neither encoder has taken it, so the error reaches the caller, and again for picture 2.
    EXPECT_EQ(encoder->Encode(I420Frame(1), kVideoFrameRequestNormal),
              c.platform_fails ? kVideoEncoderErrHardwareFallback : 0);
    EXPECT_EQ(encoder->Encode(I420Frame(2), kVideoFrameRequestNormal),
              c.platform_fails ? kVideoEncoderErrHardwareFallback : 0);
    EXPECT_EQ(sw_.inits, 1);  // tried once, not at every picture
    EXPECT_TRUE(sw_.pictures.empty());
    EXPECT_EQ(hw_.pictures.size(), 2u);
    EXPECT_TRUE(events_.switches.empty());
    encoder->Release();
    EXPECT_EQ(sw_.releases, 1);  // it was set up, even if it failed
  }
  // Never switched to: never set up, nothing to release.
  sw_ = Seen();
  // The last case left hardware failing; without a fresh record picture 1 would be refused here.
  hw_ = Seen();
  auto encoder = Make(kVideoEncoderHardware);
  ASSERT_EQ(encoder->InitEncode(Settings(), 1), 0);
  ASSERT_EQ(encoder->Encode(I420Frame(1), kVideoFrameRequestNormal), 0);
  encoder->Release();
  // Destroyed before the checks, so that a release made by the destructor would be counted as
  // well.
  encoder.reset();
  EXPECT_EQ(sw_.inits, 0);
  EXPECT_EQ(sw_.releases, 0);
}

// The refused key request must carry over: picture 1 asks for a key frame and fails, 2 asks for
// normal and is sent as key, 3 is normal again because 2 was accepted.
TEST_F(DynamicVideoEncoderTest, KeyRequestStaysPendingUntilAPictureIsAccepted) {
  auto encoder = Make(kVideoEncoderHardware);
  ASSERT_EQ(encoder->InitEncode(Settings(), 1), 0);
  hw_.encode_result = kVideoEncoderError;
  EXPECT_EQ(encoder->Encode(I420Frame(1), kVideoFrameRequestKey), kVideoEncoderError);
  hw_.encode_result = 0;
  ASSERT_EQ(encoder->Encode(I420Frame(2), kVideoFrameRequestNormal), 0);
  ASSERT_EQ(encoder->Encode(I420Frame(3), kVideoFrameRequestNormal), 0);
  EXPECT_EQ(hw_.pictures[1].second, kVideoFrameRequestKey);
  EXPECT_EQ(hw_.pictures[2].second, kVideoFrameRequestNormal);
}

TEST_F(DynamicVideoEncoderTest, BackgroundMovesToSoftwareWhenTheSettingsAskForIt) {
  auto encoder = Make(kVideoEncoderHardware);
  VideoEncoderSettings settings = Settings();
  settings.switch_to_software_in_background = true;
  ASSERT_EQ(encoder->InitEncode(settings, 1), 0);
  // Set after InitEncode, with hardware as the configured type, so only the property can cause the
  // switch.
  rtc::PropertyDatabase::Instance().SetBool(true, rtc::kPropAppBackground, true);
  ASSERT_EQ(encoder->Encode(I420Frame(1), kVideoFrameRequestNormal), 0);
  // The property database is shared by the whole process, so the value is put back before the
  // checks.
  rtc::PropertyDatabase::Instance().SetBool(true, rtc::kPropAppBackground, false);
  EXPECT_EQ(sw_.pictures.size(), 1u);
  EXPECT_EQ(events_.switches, (std::vector<Events::Switch>{{1, true, false, 0}}));
}

// The parameter is matched as text: neither "True" nor "1" counts as "true". The table does hold a
// hardware factory, so the null hardware encoder comes from the parameter and not from a missing
// entry.
TEST_F(DynamicVideoEncoderTest, WithoutEnableDynamicNoHardwareEncoderIsMade) {
  for (const char* text : {"True", "1"}) {
    auto encoder = Make(kVideoEncoderSoftware, text);
    auto* dynamic = static_cast<DynamicVideoEncoder*>(encoder.get());
    EXPECT_FALSE(dynamic->is_dynamic());
    EXPECT_EQ(dynamic->hardware_encoder(), nullptr);
    EXPECT_EQ(dynamic->real_encoder(), dynamic->software_encoder());
  }
}

// Uses the default table with the real factories. Software formats come first, then hardware; the
// -1 entry is not listed, or there would be four.
TEST(DynamicVideoEncoderFactoryTest, ListsThreeFormatsAndServesOnlyItsTypes) {
  DynamicVideoEncoderFactory factory;
  const auto& formats = factory.GetSupportedFormats();
  ASSERT_EQ(formats.size(), 3u);
  EXPECT_EQ(formats[0].codec_type, kVideoCodecH264);
  EXPECT_EQ(formats[1].codec_type, kVideoCodecH264);
  EXPECT_EQ(formats[2].codec_type, kVideoCodecHevc);
  VideoEncoderFormat format;
  format.codec_type = kVideoCodecH264;
  EXPECT_NE(factory.CreateRealEncoder(kVideoEncoderHardware, format, ""), nullptr);
  EXPECT_NE(factory.CreateRealEncoder(kVideoEncoderSoftware, format, ""), nullptr);
  EXPECT_EQ(factory.CreateRealEncoder(2, format, ""), nullptr);
  format.codec_type = 5;
  EXPECT_EQ(factory.CreateRealEncoder(kVideoEncoderHardware, format, ""), nullptr);
  format.codec_type = kVideoCodecHevc;
  EXPECT_EQ(factory.CreateRealEncoder(kVideoEncoderSoftware, format, ""), nullptr);
  EXPECT_NE(factory.CreateVideoEncoder(format), nullptr);  // any codec
}

TEST_F(DynamicVideoEncoderTest, RealPlatformEncoderFailureFallsBackToSoftware) {
  DynamicVideoEncoderFactory::FactoryTable table;
  table[kVideoEncoderSoftware] = std::make_unique<FakeFactory>(kVideoEncoderSoftware, &sw_);
  table[kVideoEncoderHardware] = std::make_unique<VideoToolboxVideoEncoderFactory>();
  DynamicVideoEncoderFactory factory(std::move(table));
  VideoEncoderFormat format;
  format.codec_type = kVideoCodecH264;
  format.implementation_type = kVideoEncoderHardware;
  format.parameters[kVideoEncoderParamEnableDynamic] = "true";
  auto encoder = factory.CreateVideoEncoder(format);
  encoder->RegisterEncodeCompleteCallback(&events_);
  ASSERT_EQ(encoder->InitEncode(Settings(), 1), 0);
  platform::CompressionTestControls controls;
  // Set after InitEncode has succeeded, so the failure appears while the first picture is encoded
  // and must be turned into a fallback within that call.
  controls.create_status = platform::kCompressionErrEncoderMalfunction;
  platform::SetCompressionTestControls(controls);
  EXPECT_EQ(encoder->Encode(I420Frame(1), kVideoFrameRequestNormal), 0);
  // The EXPECT above does not leave the test when it fails, so this reset of the shared controls
  // is reached either way.
  platform::ResetCompressionTestControls();
  ASSERT_EQ(sw_.pictures.size(), 1u);
  EXPECT_EQ(sw_.pictures[0].second, kVideoFrameRequestKey);
  EXPECT_EQ(events_.switches, (std::vector<Events::Switch>{{1, true, true, 1}}));
}

// Both real encoders, their clocks stopped: every switch starts with a key frame, also when the
// encoder switched to made one moments before it was left (its 600 ms limit on repeated key
// requests used to turn the first picture back into a P-frame referring to its old stream).
TEST_F(DynamicVideoEncoderTest, EverySwitchBetweenTheRealEncodersStartsWithAKeyFrame) {
  // Records the type of each encoded picture under its time. The mutex is needed because the
  // platform encoder delivers on its own thread while the test may be inside Encode.
  class Frames : public VideoEncoderCallback {
   public:
    int32_t OnEncodedImage(std::shared_ptr<EncodedVideoFrame> frame) override {
      std::lock_guard<std::mutex> lock(mutex);
      types[frame->pts_ms_] = frame->frame_type_;
      return 0;
    }
    void OnEncoderEvent(std::shared_ptr<VideoEncoderEventBase>) override {}
    std::mutex mutex;
    std::map<int64_t, int32_t> types;  // by picture time
  } frames;
  DynamicVideoEncoderFactory factory;
  VideoEncoderFormat format;
  format.codec_type = kVideoCodecH264;
  format.implementation_type = kVideoEncoderSoftware;
  format.parameters[kVideoEncoderParamEnableDynamic] = "true";
  auto encoder = factory.CreateVideoEncoder(format);
  auto* dynamic = static_cast<DynamicVideoEncoder*>(encoder.get());
  auto* software = dynamic_cast<ViroD264EncoderImpl*>(dynamic->software_encoder());
  auto* hardware = dynamic_cast<VideoToolboxEncoder*>(dynamic->hardware_encoder());
  ASSERT_NE(software, nullptr);
  ASSERT_NE(hardware, nullptr);
  // With time standing at 5000 ms, a repeated key request falls 0 ms after the one before it,
  // inside the limit.
  software->SetClockForTesting([] { return int64_t{5000}; });
  hardware->SetClockForTesting([] { return int64_t{5000}; });
  encoder->RegisterEncodeCompleteCallback(&frames);
  VideoEncoderSettings settings = Settings();
  settings.target_bitrate_kbps = 500;
  settings.max_bitrate_kbps = 1000;
  ASSERT_EQ(encoder->InitEncode(settings, 1), 0);
  ASSERT_EQ(dynamic->real_encoder(), software);

  // Each step: the preferred encoder, then a picture (time in ms) with its requested type.
  struct Step {
    int32_t prefer;
    int64_t ms;
    int32_t request;
  };
  // The encoder changes at 4, 6 and 8. Picture 6 goes back to software, which made a key frame at
  // 2, and 8 goes back to hardware, which made one at 4, each with no time passed since.
  const Step steps[] = {
      {kVideoEncoderSoftware, 1, kVideoFrameRequestNormal},
      {kVideoEncoderSoftware, 2, kVideoFrameRequestKey},  // a key frame the limit now guards
      {kVideoEncoderSoftware, 3, kVideoFrameRequestNormal},
      {kVideoEncoderHardware, 4, kVideoFrameRequestNormal},
      {kVideoEncoderHardware, 5, kVideoFrameRequestNormal},
      {kVideoEncoderSoftware, 6, kVideoFrameRequestNormal},
      {kVideoEncoderSoftware, 7, kVideoFrameRequestNormal},
      {kVideoEncoderHardware, 8, kVideoFrameRequestNormal},
  };
  for (const Step& step : steps) {
    Prefer(encoder.get(), step.prefer);
    ASSERT_EQ(encoder->Encode(I420Frame(step.ms), step.request), 0) << step.ms;
  }
  // Brings out what the platform encoder still holds: picture 8 went there, and the comparison
  // needs all eight.
  ASSERT_EQ(encoder->CompleteFrames(), 0);
  std::lock_guard<std::mutex> lock(frames.mutex);
  const std::map<int64_t, int32_t> expected = {{1, kEncodedFrameKey},   {2, kEncodedFrameKey},
                                               {3, kEncodedFrameDelta}, {4, kEncodedFrameKey},
                                               {5, kEncodedFrameDelta}, {6, kEncodedFrameKey},
                                               {7, kEncodedFrameDelta}, {8, kEncodedFrameKey}};
  EXPECT_EQ(frames.types, expected);
}

}  // namespace
}  // namespace avbase
