/*
 * Drives the encoder through its public calls and checks what a recording receiver gets: frames,
 * events and error codes. Most tests submit synthetic pictures, then drain with CompleteFrames or
 * wait for a delivery before they look, because outputs arrive on another thread. A second fixture
 * skips the session and feeds crafted samples straight into the output callback, which makes
 * timestamps, flags and statuses exact. The fake clock, the background property and the
 * compression test controls steer pauses and failures; the last two outlive a single encoder, so
 * the fixture puts them back after each test.
 */
#include "common/video/video_encoder/component/video_toolbox/video_toolbox_encoder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "common/rtcore/rtc_base/encoded_video_frame.h"
#include "common/rtcore/rtc_base/logging.h"
#include "common/rtcore/rtc_base/property_database.h"
#include "common/rtcore/rtc_base/video_frame.h"
#include "platform/video/pixel_buffer.h"
#include "platform/video_compression/compression_session.h"
#include "platform/video_compression/compression_test_support.h"
#include "platform/video_compression/sample_buffer.h"

namespace avbase {
namespace {

// Records frames and events as the encoder delivers them. Deliveries can come from the output
// thread while the test thread reads, so each access to the two lists takes the mutex and the
// getters return copies that can be walked without it.
class Receiver : public VideoEncoderCallback {
 public:
  int32_t OnEncodedImage(std::shared_ptr<EncodedVideoFrame> frame) override {
    std::lock_guard<std::mutex> lock(mutex_);
    frames_.push_back(std::move(frame));
    changed_.notify_all();
    return 0;
  }
  void WaitForFrames(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    // There is no timeout, so a frame that is not delivered makes the test hang rather than fail.
    // The predicate is checked before sleeping, so a frame that arrived earlier is counted too.
    changed_.wait(lock, [&] { return frames_.size() >= count; });
  }
  // Until a frame of this picture time or a later one has been delivered.
  void WaitForFrameFrom(int64_t pts_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] {
      for (const auto& frame : frames_) {
        if (frame->pts_ms_ >= pts_ms) return true;
      }
      return false;
    });
  }
  // Events do not wake the waiters: the two wait methods look at frames alone, so a test that
  // needs an event has to drain the encoder or rely on the event being raised inside the call it
  // made.
  void OnEncoderEvent(std::shared_ptr<VideoEncoderEventBase> event) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(event));
  }
  std::vector<std::shared_ptr<EncodedVideoFrame>> frames() {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
  }
  std::vector<std::shared_ptr<VideoEncoderEventBase>> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  // Filters by the type number and then casts without a check, so the caller must pair T with the
  // matching constant. It works on the copy from events() and must not hold the mutex itself,
  // since std::mutex cannot be locked twice by one thread.
  template <class T>
  std::vector<std::shared_ptr<T>> EventsOf(int32_t type) {
    std::vector<std::shared_ptr<T>> out;
    for (const auto& event : events()) {
      if (event->type == type) out.push_back(std::static_pointer_cast<T>(event));
    }
    return out;
  }
  std::vector<int32_t> ErrorCodes() {
    std::vector<int32_t> codes;
    for (const auto& e : EventsOf<VideoEncoderEventError>(kVideoEncoderEventError)) {
      codes.push_back(e->major_code);
    }
    return codes;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::shared_ptr<EncodedVideoFrame>> frames_;
  std::vector<std::shared_ptr<VideoEncoderEventBase>> events_;
};

// Builds a picture in one malloc'ed block, with the planes packed Y, U, V and no padding. Chroma
// sides round up, so 321x241 has 161x121 chroma planes and 77361 + 2 * 19481 = 116323 bytes. The
// block is handed to the VideoFrame together with pointers into it.
std::shared_ptr<VideoFrame> MakeI420Frame(int width, int height, int64_t time_ms, int pattern) {
  const int cw = (width + 1) / 2;
  const int ch = (height + 1) / 2;
  const int32_t size = width * height + 2 * cw * ch;
  auto* data = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(size)));
  uint8_t* y = data;
  uint8_t* u = y + width * height;
  uint8_t* v = u + cw * ch;
  for (int r = 0; r < height; ++r) {
    // A diagonal ramp that moves with the pattern number, so successive pictures differ. The cast
    // wraps at 256: row 200, column 100, pattern 0 gives 300, stored as 44.
    for (int c = 0; c < width; ++c) y[r * width + c] = static_cast<uint8_t>(r + c + 5 * pattern);
  }
  std::memset(u, 100, static_cast<size_t>(cw * ch));
  std::memset(v, 150, static_cast<size_t>(cw * ch));
  const int32_t strides[4] = {width, cw, cw, 0};
  auto frame =
      std::make_shared<VideoFrame>(data, y, u, v, size, strides, width, height, kVideoI420, 0);
  frame->pts_ms_ = time_ms;
  frame->pts_us_ = time_ms * 1000;
  // Fixed marks that the 720p test looks for in the output, to show that both times are carried
  // through the encoder unchanged.
  frame->capture_time_ms_ = 11;
  frame->render_end_ms_ = 22;
  return frame;
}

// Wraps a pixel buffer of pw x ph in a frame that reports the session size. The two sizes may
// differ, and that difference is what makes the encoder crop or scale.
std::shared_ptr<VideoFrame> MakeBufferFrame(platform::PixelFormat format, int pw, int ph,
                                            int session_w, int session_h, int64_t time_ms) {
  platform::PixelBuffer* buffer = platform::PixelBuffer::Create(format, pw, ph);
  if (format == platform::PixelFormat::kNV12FullRange) platform::FillPattern(buffer, 1);
  auto frame = std::make_shared<VideoFrame>(buffer, 0, session_w, session_h, kVideoPixelBuffer, 0);
  // The local reference is given up once the frame has been built around the buffer; dropping it
  // earlier could free the buffer before the frame had hold of it.
  buffer->Release();
  frame->pts_ms_ = time_ms;
  frame->pts_us_ = time_ms * 1000;
  return frame;
}

// One set of settings shared by the tests, so the expected session values elsewhere depend on it:
// 1200 kbps shows up as 1200000 in the configuration test. Width and height are narrowed to 16
// bits and must stay below 65536.
VideoEncoderSettings Settings(int width, int height, int32_t codec, bool b_frames = false) {
  VideoEncoderSettings settings;
  settings.width = static_cast<uint16_t>(width);
  settings.height = static_cast<uint16_t>(height);
  settings.target_bitrate_kbps = 1200;
  settings.max_framerate = 30;
  settings.key_frame_interval = 10;
  settings.b_frames = b_frames;
  settings.codec_type = codec;
  settings.specific.h264_profile = 5;
  settings.specific.hevc_profile = kHevcProfileMain;
  return settings;
}

// The SSRC travels as text in the parameter map, which lets a test pass malformed numbers; the
// default text is expected back as 1234 on the frames.
VideoEncoderFormat Format(int32_t codec, const std::string& ssrc = "1234") {
  VideoEncoderFormat format;
  format.codec_type = codec;
  format.parameters[kVideoEncoderParamSsrc] = ssrc;
  format.parameters[kVideoEncoderParamStreamLabel] = "cam";
  return format;
}

// Holds the clock and the receiver that the encoders point at. Encoders are locals of the test
// bodies, so they are gone before these members are destroyed.
class VideoToolboxEncoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rtc::PropertyDatabase::Instance().SetBool(true, rtc::kPropAppBackground, false);
  }
  // Runs even when an ASSERT has ended the test early, so failure controls or a background state
  // set by one test do not reach the next one in the same process.
  void TearDown() override {
    platform::ResetCompressionTestControls();
    rtc::PropertyDatabase::Instance().SetBool(true, rtc::kPropAppBackground, false);
  }

  // Builds an encoder with the fake clock and the shared receiver in place before InitEncode runs.
  // EXPECT is used because the ASSERT macros return without a value and do not compile in a
  // function that returns one. The session itself is created later, by the first Encode.
  std::unique_ptr<VideoToolboxEncoder> MakeEncoder(int32_t codec, int width, int height,
                                                   int32_t mode = 1, bool b_frames = false) {
    auto encoder = std::make_unique<VideoToolboxEncoder>(Format(codec));
    encoder->SetClockForTesting([this] { return now_ms_.load(); });
    encoder->RegisterEncodeCompleteCallback(&receiver_);
    EXPECT_EQ(encoder->InitEncode(Settings(width, height, codec, b_frames), mode), 0);
    return encoder;
  }

  std::atomic<int64_t> now_ms_{10000};  // read on the output thread too
  Receiver receiver_;
};

TEST_F(VideoToolboxEncoderTest, EncodesI420At720pIntoDecodableAnnexB) {
  for (int32_t codec : {kVideoCodecH264, kVideoCodecHevc}) {
    SCOPED_TRACE(codec);
    Receiver receiver;
    auto encoder = std::make_unique<VideoToolboxEncoder>(Format(codec));
    // The test clock stands still: a slow machine must not look like a two-second pause.
    encoder->SetClockForTesting([this] { return now_ms_.load(); });
    encoder->RegisterEncodeCompleteCallback(&receiver);
    ASSERT_EQ(encoder->InitEncode(Settings(1280, 720, codec), 1), 0);
    constexpr int kFrames = 3;
    for (int i = 0; i < kFrames; ++i) {
      EXPECT_EQ(
          encoder->Encode(MakeI420Frame(1280, 720, 1000 + 33 * i, i), kVideoFrameRequestNormal), 0);
    }
    // Draining makes the frames and their events complete, so the counts below are exact and need
    // no waiting.
    ASSERT_EQ(encoder->CompleteFrames(), 0);
    const auto frames = receiver.frames();
    ASSERT_EQ(frames.size(), static_cast<size_t>(kFrames));
    std::vector<std::vector<uint8_t>> units;
    for (size_t i = 0; i < frames.size(); ++i) {
      const auto& f = frames[i];
      EXPECT_EQ(f->width_, 1280);
      EXPECT_EQ(f->height_, 720);
      EXPECT_EQ(f->codec_type_, codec);
      EXPECT_EQ(f->ssrc_, 1234u);
      EXPECT_EQ(f->pts_ms_, 1000 + 33 * static_cast<int64_t>(i));
      // Without B-frames, in mode 1, both times come from the input's microsecond time, so they
      // must be equal.
      EXPECT_EQ(f->dts_us_, f->pts_us_);
      EXPECT_EQ(f->capture_time_ms_, 11);
      EXPECT_EQ(f->render_end_ms_, 22);
      EXPECT_EQ(f->frame_type_, i == 0 ? kEncodedFrameKey : kEncodedFrameDelta);
      EXPECT_EQ(f->key_flag_, i == 0 ? 1 : 0);
      EXPECT_EQ(f->reference_delta_, 1);
      // H.264 quantisers run from 0 to 51, and a value above 0 shows that the slice was really
      // parsed. The output side does not parse HEVC, so the field keeps its 0 there.
      if (codec == kVideoCodecH264) {
        EXPECT_GT(f->qp_, 0);
        EXPECT_LT(f->qp_, 52);
      } else {
        EXPECT_EQ(f->qp_, 0);
      }
      if (i > 0) {
        // Ids are compared with the frame before, not with fixed numbers, so the test does not
        // depend on where the counter starts.
        EXPECT_EQ(f->picture_id_, (frames[i - 1]->picture_id_ + 1) % 32768);
      }
      units.emplace_back(f->Data(), f->Data() + f->size_);
    }
    // The units are decoded in order as one stream, so the later frames also prove that they fit
    // the key frame and parameter sets before them.
    EXPECT_EQ(platform::DecodeAll(codec == kVideoCodecHevc, units, 1280, 720), kFrames);
    // One create event and no reconfigure event mean that all three pictures went through the same
    // session.
    EXPECT_EQ(receiver.EventsOf<VideoEncoderEventCreate>(kVideoEncoderEventCreate).size(), 1u);
    EXPECT_TRUE(
        receiver.EventsOf<VideoEncoderEventReconfigure>(kVideoEncoderEventReconfigure).empty());
    auto first = receiver.EventsOf<VideoEncodingFirstFrame>(kVideoEncoderEventFirstFrame);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0]->implementation_name, "VideoToolbox");
    EXPECT_EQ(first[0]->width, 1280);
    EXPECT_TRUE(receiver.ErrorCodes().empty());
    encoder->Release();
    EXPECT_EQ(receiver.EventsOf<VideoEncoderEventDestroy>(kVideoEncoderEventDestroy).size(), 1u);
    // After Release the encoder must refuse input with its own code instead of starting a new
    // session.
    EXPECT_EQ(encoder->Encode(MakeI420Frame(1280, 720, 5000, 0), kVideoFrameRequestNormal),
              kVideoEncoderErrNoInstance);
  }
}

TEST_F(VideoToolboxEncoderTest, CropsPixelBufferSourcesToTheSessionShape) {
  using platform::PixelFormat;
  // Pairs a source buffer and a session size with the crop expected between them. The crop is in
  // source pixels, before scaling.
  struct Case {
    PixelFormat format;
    int pw, ph, session_w, session_h;
    VideoToolboxEncoder::CropRect crop;
  };
  // BGRA is the render target's layout: cropped and scaled, or handed over as it is.
  const Case kCases[] = {
      {PixelFormat::kNV12FullRange, 1280, 720, 720, 720, {280, 0, 720, 720}},
      {PixelFormat::kNV12FullRange, 720, 1280, 1280, 720, {0, 438, 720, 405}},
      {PixelFormat::kNV12FullRange, 640, 360, 1280, 720, {0, 0, 640, 360}},
      {PixelFormat::kBGRA, 1280, 720, 720, 720, {280, 0, 720, 720}},
      {PixelFormat::kBGRA, 640, 360, 640, 360, {0, 0, 640, 360}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.pw << " format " << static_cast<int>(c.format));
    Receiver receiver;
    VideoToolboxEncoder encoder(Format(kVideoCodecH264));
    encoder.RegisterEncodeCompleteCallback(&receiver);
    ASSERT_EQ(encoder.InitEncode(Settings(c.session_w, c.session_h, kVideoCodecH264), 1), 0);
    ASSERT_EQ(encoder.Encode(MakeBufferFrame(c.format, c.pw, c.ph, c.session_w, c.session_h, 100),
                             kVideoFrameRequestNormal),
              0);
    // The crop is set while Encode runs, so it can be read before the output has arrived.
    const auto crop = encoder.CropForTesting();
    EXPECT_EQ(crop.x, c.crop.x);
    EXPECT_EQ(crop.y, c.crop.y);
    EXPECT_EQ(crop.width, c.crop.width);
    EXPECT_EQ(crop.height, c.crop.height);
    ASSERT_EQ(encoder.CompleteFrames(), 0);
    const auto frames = receiver.frames();
    ASSERT_EQ(frames.size(), 1u);
    std::vector<std::vector<uint8_t>> units = {
        std::vector<uint8_t>(frames[0]->Data(), frames[0]->Data() + frames[0]->size_)};
    // Decoding at the session size shows that the coded picture has that size and not the size of
    // the source buffer.
    EXPECT_EQ(platform::DecodeAll(false, units, c.session_w, c.session_h), 1);
  }
}

// 4:2:0 coding needs even sides: an odd picture is coded at the even size below it, its last
// column and row left out, in one session (the session refused the odd size, and every
// picture failed).
TEST_F(VideoToolboxEncoderTest, OddPicturesAreCodedWithoutTheirLastColumnAndRow) {
  using platform::PixelFormat;
  // Both sides are odd, so 320x240 is the expected coded size. Three frames are needed to show
  // that later pictures do not rebuild the session because of the odd input size.
  constexpr int kWidth = 321, kHeight = 241, kFrames = 3;
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing; kWidth and kHeight
    // are constexpr and can be read in them without a capture.
    std::shared_ptr<VideoFrame> (*make)(int64_t time_ms);
    bool cropped;  // a pixel buffer, cropped to the session
  };
  const Case kCases[] = {
      {"I420", [](int64_t t) { return MakeI420Frame(kWidth, kHeight, t, 0); }, false},
      {"NV12",
       [](int64_t t) {
         return MakeBufferFrame(PixelFormat::kNV12FullRange, kWidth, kHeight, kWidth, kHeight, t);
       },
       true},
      {"BGRA",
       [](int64_t t) {
         return MakeBufferFrame(PixelFormat::kBGRA, kWidth, kHeight, kWidth, kHeight, t);
       },
       true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Receiver receiver;
    VideoToolboxEncoder encoder(Format(kVideoCodecH264));
    encoder.SetClockForTesting([this] { return now_ms_.load(); });
    encoder.RegisterEncodeCompleteCallback(&receiver);
    ASSERT_EQ(encoder.InitEncode(Settings(kWidth, kHeight, kVideoCodecH264), 1), 0);
    for (int i = 0; i < kFrames; ++i) {
      // The timestamps are 100, 133 and 166. They must differ, since a repeated timestamp is
      // dropped while Encode still returns 0, and the frame count below would then be short.
      ASSERT_EQ(encoder.Encode(c.make(100 + 33 * i), kVideoFrameRequestNormal), 0);
    }
    ASSERT_EQ(encoder.CompleteFrames(), 0);
    const auto frames = receiver.frames();
    ASSERT_EQ(frames.size(), static_cast<size_t>(kFrames));
    std::vector<std::vector<uint8_t>> units;
    for (const auto& f : frames) {
      EXPECT_EQ(f->width_, kWidth - 1);
      EXPECT_EQ(f->height_, kHeight - 1);
      units.emplace_back(f->Data(), f->Data() + f->size_);
    }
    EXPECT_EQ(platform::DecodeAll(false, units, kWidth - 1, kHeight - 1), kFrames);
    // A second create event would mean that the odd input was taken for a size change against the
    // even session.
    EXPECT_EQ(receiver.EventsOf<VideoEncoderEventCreate>(kVideoEncoderEventCreate).size(), 1u);
    EXPECT_TRUE(receiver.ErrorCodes().empty());
    // The crop starts at 0, 0 instead of being centred: with one spare column and row, the last
    // ones are left out. I420 input is not cropped this way, so there is nothing to check for it.
    if (c.cropped) {
      const auto crop = encoder.CropForTesting();
      EXPECT_EQ(crop.x, 0);
      EXPECT_EQ(crop.y, 0);
      EXPECT_EQ(crop.width, kWidth - 1);
      EXPECT_EQ(crop.height, kHeight - 1);
    }
  }
}

// Checks the exact edge of the pause rule: 1999 ms between inputs keeps the session and 2000 ms
// rebuilds it.
TEST_F(VideoToolboxEncoderTest, PauseOfTwoSecondsRebuildsTheSessionWithAKeyFrame) {
  auto encoder = MakeEncoder(kVideoCodecH264, 320, 240);
  ASSERT_EQ(encoder->Encode(MakeI420Frame(320, 240, 100, 0), kVideoFrameRequestNormal), 0);
  now_ms_ += 1999;
  ASSERT_EQ(encoder->Encode(MakeI420Frame(320, 240, 200, 1), kVideoFrameRequestNormal), 0);
  ASSERT_EQ(encoder->Encode(MakeI420Frame(320, 240, 200, 2), kVideoFrameRequestNormal), 0)
      << "a repeated timestamp is dropped with 0";
  // The drain comes before the check and before the next pause, so the outputs of the first
  // session are all in and a rebuild cannot lose one.
  ASSERT_EQ(encoder->CompleteFrames(), 0);
  EXPECT_TRUE(
      receiver_.EventsOf<VideoEncoderEventReconfigure>(kVideoEncoderEventReconfigure).empty());
  now_ms_ += 2000;
  ASSERT_EQ(encoder->Encode(MakeI420Frame(320, 240, 300, 3), kVideoFrameRequestNormal), 0);
  ASSERT_EQ(encoder->CompleteFrames(), 0);
  auto reconfigures =
      receiver_.EventsOf<VideoEncoderEventReconfigure>(kVideoEncoderEventReconfigure);
  ASSERT_EQ(reconfigures.size(), 1u);
  EXPECT_EQ(reconfigures[0]->reason, kVideoEncoderReconfigurePause);
  EXPECT_EQ(reconfigures[0]->new_width, 320);
  const auto frames = receiver_.frames();
  // Four pictures went in and one repeated the timestamp 200, so three come out: the first key
  // frame, a delta frame, and the key frame that opens the rebuilt session.
  ASSERT_EQ(frames.size(), 3u) << "the repeated timestamp was submitted";
  EXPECT_TRUE(frames[0]->IsKeyFrame());
  EXPECT_FALSE(frames[1]->IsKeyFrame());
  EXPECT_TRUE(frames[2]->IsKeyFrame());

  // A size change rebuilds too, with reason 1.
  ASSERT_EQ(encoder->Encode(MakeI420Frame(640, 360, 400, 4), kVideoFrameRequestNormal), 0);
  // No drain is needed here: the reconfigure event has to be there by the time Encode returns.
  reconfigures = receiver_.EventsOf<VideoEncoderEventReconfigure>(kVideoEncoderEventReconfigure);
  ASSERT_EQ(reconfigures.size(), 2u);
  EXPECT_EQ(reconfigures[1]->reason, kVideoEncoderReconfigureSize);
  EXPECT_EQ(reconfigures[1]->old_width, 320);
  EXPECT_EQ(reconfigures[1]->new_height, 360);
}

// The clock stands at 0, 600 and 601 ms after the first key frame for the first three pictures. In
// mode 1 the request at 600 is refused and the one at 601 is granted; in mode 0 both are granted.
TEST_F(VideoToolboxEncoderTest, KeyFrameRequestsWithin600MsOfTheLastKeyAreIgnoredInModeOne) {
  for (int32_t mode : {1, 0}) {
    SCOPED_TRACE(mode);
    Receiver receiver;
    VideoToolboxEncoder encoder(Format(kVideoCodecH264));
    encoder.SetClockForTesting([this] { return now_ms_.load(); });
    encoder.RegisterEncodeCompleteCallback(&receiver);
    ASSERT_EQ(encoder.InitEncode(Settings(320, 240, kVideoCodecH264), mode), 0);
    // Each output is awaited (the key frame's output sets the key-frame time); draining
    // instead would start a new sequence.
    ASSERT_EQ(encoder.Encode(MakeI420Frame(320, 240, 100, 0), kVideoFrameRequestNormal), 0);
    // Without this wait the clock could move before the output thread stores the key-frame time,
    // and the 600 ms would then be measured from the wrong moment.
    receiver.WaitForFrames(1);
    now_ms_ += 600;
    ASSERT_EQ(encoder.Encode(MakeI420Frame(320, 240, 200, 1), kVideoFrameRequestKey), 0);
    receiver.WaitForFrames(2);
    now_ms_ += 1;
    ASSERT_EQ(encoder.Encode(MakeI420Frame(320, 240, 300, 2), kVideoFrameRequestKey), 0);
    receiver.WaitForFrames(3);
    // A restarted stream (a switch back to this encoder) takes a request at once.
    ASSERT_EQ(encoder.SetOption(
                  std::make_shared<VideoEncoderOptionBase>(kVideoEncoderOptionStreamRestart, 1)),
              0);
    // The clock has not moved since the key frame before, so without the restart option mode 1
    // would refuse this request.
    ASSERT_EQ(encoder.Encode(MakeI420Frame(320, 240, 400, 3), kVideoFrameRequestKey), 0);
    receiver.WaitForFrames(4);
    const auto frames = receiver.frames();
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_TRUE(frames[0]->IsKeyFrame());
    // The one result that depends on the mode; the other three frames are key frames in both.
    EXPECT_EQ(frames[1]->IsKeyFrame(), mode != 1);
    EXPECT_TRUE(frames[2]->IsKeyFrame());
    EXPECT_TRUE(frames[3]->IsKeyFrame());
  }
}

// A request turned down as too soon is kept: the first frame past the guard is the key frame
// asked for, once; a key frame in between answers it instead.
TEST_F(VideoToolboxEncoderTest, AKeyRequestTurnedDownAsTooSoonIsHonouredWhenTheGuardEnds) {
  Receiver receiver;
  VideoToolboxEncoder encoder(Format(kVideoCodecH264));
  encoder.SetClockForTesting([this] { return now_ms_.load(); });
  encoder.RegisterEncodeCompleteCallback(&receiver);
  ASSERT_EQ(encoder.InitEncode(Settings(320, 240, kVideoCodecH264), 1), 0);
  int id = 0;
  // Moves the clock, submits one picture and waits for its output, so the stored key-frame time is
  // current before the next step. The steps stay below 2000 ms, as a longer one would count as a
  // pause and bring a key frame of its own. A failed ASSERT leaves the lambda but not the test.
  auto encode = [&](int64_t after_ms, int32_t type) {
    now_ms_ += after_ms;
    ASSERT_EQ(encoder.Encode(MakeI420Frame(320, 240, 100 + 40 * id, id), type), 0);
    receiver.WaitForFrames(++id);
  };
  encode(0, kVideoFrameRequestNormal);   // key: the first
  encode(300, kVideoFrameRequestKey);    // too soon: kept
  encode(200, kVideoFrameRequestNormal);  // 500 ms: still too soon
  encode(101, kVideoFrameRequestNormal);  // 601 ms: the key frame asked for
  encode(40, kVideoFrameRequestNormal);
  encode(700, kVideoFrameRequestNormal);  // answered already: no second one
  // This picture comes 1441 ms after the start and 840 ms after the key frame at 601 ms, so the
  // guard is over and nothing has to be kept.
  encode(100, kVideoFrameRequestKey);      // honoured at once
  encode(100, kVideoFrameRequestKey);      // too soon: kept...
  ASSERT_EQ(encoder.SetOption(
                std::make_shared<VideoEncoderOptionBase>(kVideoEncoderOptionStreamRestart, 1)),
            0);
  encode(40, kVideoFrameRequestKey);       // ...and answered by the restart's key frame
  // The guard has ended 700 ms after the restart's key frame, so a kept request that had not been
  // cleared would show up here as an extra key frame.
  encode(700, kVideoFrameRequestNormal);
  std::vector<bool> keys;
  for (const auto& frame : receiver.frames()) keys.push_back(frame->IsKeyFrame());
  // Key frames are expected at the first, fourth, seventh and ninth pictures, that is at 0, 601,
  // 1441 and 1581 ms.
  EXPECT_EQ(keys, (std::vector<bool>{true, false, false, true, false, false, true, false, true,
                                     false}));
}

TEST_F(VideoToolboxEncoderTest, SessionFailuresRaiseTheirCodes) {
  platform::CompressionTestControls controls;
  // Session creation fails, yet MakeEncoder still expects InitEncode to return 0, because the
  // session is created by the first Encode. The failure therefore shows in the result of Encode.
  controls.create_status = -12915;
  platform::SetCompressionTestControls(controls);
  {
    auto encoder = MakeEncoder(kVideoCodecH264, 320, 240);
    EXPECT_EQ(encoder->Encode(MakeI420Frame(320, 240, 100, 0), kVideoFrameRequestNormal),
              kVideoEncoderErrHardwareFallback);
    EXPECT_EQ(receiver_.ErrorCodes(), std::vector<int32_t>{kVtErrCreateSession});
    auto creates = receiver_.EventsOf<VideoEncoderEventCreate>(kVideoEncoderEventCreate);
    ASSERT_EQ(creates.size(), 1u);
    // A failed creation is reported twice: as an error with the encoder's own code, and as a
    // create event that carries the platform status.
    EXPECT_EQ(creates[0]->result, -12915);
  }

  // Describes a refusal of the second picture: the status returned on submission, how many
  // submissions fail, the status of a later session creation, and what the caller and the receiver
  // must see.
  struct Case {
    const char* name;
    int32_t encode_status;
    int encode_failures;
    int32_t create_status_after;
    int32_t expected_result;
    std::vector<int32_t> expected_errors;
  };
  const Case kCases[] = {
      {"refused frame",
       platform::kCompressionErrParameter,
       1,
       0,
       kVideoEncoderError,
       {kVtErrSubmit}},
      {"invalid session is rebuilt",
       platform::kCompressionErrInvalidSession,
       1,
       0,
       kVideoEncoderError,
       {kVtErrSubmit}},
      {"invalid session that cannot be rebuilt",
       platform::kCompressionErrInvalidSession,
       1,
       -12915,
       kVideoEncoderErrHardwareFallback,
       {kVtErrSubmit, kVtErrCreateSession}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Receiver receiver;
    VideoToolboxEncoder encoder(Format(kVideoCodecH264));
    encoder.RegisterEncodeCompleteCallback(&receiver);
    ASSERT_EQ(encoder.InitEncode(Settings(320, 240, kVideoCodecH264), 1), 0);
    // The controls from the block above or from the previous case are still set. They are cleared
    // here so that the first picture gets a working session and the failure hits the second one.
    platform::ResetCompressionTestControls();
    ASSERT_EQ(encoder.Encode(MakeI420Frame(320, 240, 100, 0), kVideoFrameRequestNormal), 0);
    controls = platform::CompressionTestControls();
    controls.encode_status = c.encode_status;
    controls.encode_failures = c.encode_failures;
    platform::SetCompressionTestControls(controls);
    // Creation fails only for the rebuild after the refusal.
    if (c.create_status_after != 0) {
      // The controls are handed over again because the earlier call was made before this field was
      // set. The running session exists already, so a creation failure can only affect its
      // replacement.
      controls.create_status = c.create_status_after;
      platform::SetCompressionTestControls(controls);
    }
    // The refused picture is lost even when the session can be rebuilt, so the result is a plain
    // error. The fallback code is returned only in the case where creation fails as well, and the
    // two error codes then appear in the order in which they happened.
    EXPECT_EQ(encoder.Encode(MakeI420Frame(320, 240, 200, 1), kVideoFrameRequestNormal),
              c.expected_result);
    EXPECT_EQ(receiver.ErrorCodes(), c.expected_errors);
  }
}

// Walks through failures on the way in, one picture each: an unsuitable buffer layout, an unknown
// storage type, no pixel buffer from the pool, and a buffer that cannot be locked. Each must cost
// that picture alone and leave the encoder usable.
TEST_F(VideoToolboxEncoderTest, InputFailuresDropOnlyThatFrame) {
  auto encoder = MakeEncoder(kVideoCodecH264, 320, 240);
  // Pixel buffers that are not bi-planar cannot be cropped: refused, not read.
  EXPECT_EQ(encoder->Encode(MakeBufferFrame(platform::PixelFormat::kI420, 640, 480, 320, 240, 50),
                            kVideoFrameRequestNormal),
            kVideoEncoderError);
  EXPECT_EQ(receiver_.ErrorCodes(), std::vector<int32_t>{kVtErrCropAndScale});

  // A storage type other than I420 planes and pixel buffers.
  auto nv12 = MakeI420Frame(320, 240, 60, 0);
  // The planes are still I420; changing the format field alone is enough, because the encoder
  // picks its input path by that field.
  nv12->format_ = kVideoNV12;
  EXPECT_EQ(encoder->Encode(nv12, kVideoFrameRequestNormal), kVideoEncoderError);

  platform::CompressionTestControls controls;
  controls.pool_invalid = true;
  platform::SetCompressionTestControls(controls);
  EXPECT_EQ(encoder->Encode(MakeI420Frame(320, 240, 100, 0), kVideoFrameRequestNormal),
            kVideoEncoderError);
  // The codes pile up in the shared receiver, so the last one belongs to the call just made.
  EXPECT_EQ(receiver_.ErrorCodes().back(), kVtErrNoPixelBuffer);

  platform::ResetCompressionTestControls();
  platform::PixelBuffer::SetLockFailureForAll(true);
  EXPECT_EQ(encoder->Encode(MakeI420Frame(320, 240, 200, 1), kVideoFrameRequestNormal),
            kVideoEncoderError);
  // This switch covers all pixel buffers, and TearDown does not reset it. The check before it is
  // an EXPECT, so a failure there still reaches this line.
  platform::PixelBuffer::SetLockFailureForAll(false);
  EXPECT_EQ(receiver_.ErrorCodes().back(), kVtErrCopyFrame);

  // The next frame goes through.
  EXPECT_EQ(encoder->Encode(MakeI420Frame(320, 240, 300, 2), kVideoFrameRequestNormal), 0);
  EXPECT_EQ(encoder->CompleteFrames(), 0);
  // Five pictures went in and four were refused, so exactly one frame must come out.
  EXPECT_EQ(receiver_.frames().size(), 1u);
}

TEST_F(VideoToolboxEncoderTest, OutputFailuresAndDropsDeliverNothing) {
  auto encoder = MakeEncoder(kVideoCodecH264, 320, 240);
  platform::CompressionTestControls controls;
  // The session accepts the picture and then reports it as dropped, so Encode returns 0 and the
  // loss is seen on the output side.
  controls.output_dropped = true;
  platform::SetCompressionTestControls(controls);
  ASSERT_EQ(encoder->Encode(MakeI420Frame(320, 240, 100, 0), kVideoFrameRequestNormal), 0);
  ASSERT_EQ(encoder->CompleteFrames(), 0);
  EXPECT_TRUE(receiver_.frames().empty());
  EXPECT_TRUE(receiver_.ErrorCodes().empty()) << "a dropped frame raised an event";
  // The output side returns on a drop before it sets its first-frame flag, so the event stays
  // available for the first picture that is really coded.
  EXPECT_TRUE(receiver_.EventsOf<VideoEncodingFirstFrame>(kVideoEncoderEventFirstFrame).empty());

  controls.output_dropped = false;
  controls.output_status = platform::kCompressionErrEncoderMalfunction;
  platform::SetCompressionTestControls(controls);
  ASSERT_EQ(encoder->Encode(MakeI420Frame(320, 240, 200, 1), kVideoFrameRequestNormal), 0);
  ASSERT_EQ(encoder->CompleteFrames(), 0);
  EXPECT_TRUE(receiver_.frames().empty());
  auto errors = receiver_.EventsOf<VideoEncoderEventError>(kVideoEncoderEventError);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]->major_code, kVtErrEncodeOutput);
  // The major code names the step that failed and the minor code carries the platform status
  // unchanged.
  EXPECT_EQ(errors[0]->minor_code, platform::kCompressionErrEncoderMalfunction);
}

// In the background the encoder must hold no session. Depending on the setting it either swallows
// the picture and returns OK or asks the caller to fall back to software.
TEST_F(VideoToolboxEncoderTest, BackgroundDropsFramesOrAsksForSoftware) {
  for (bool switch_to_software : {false, true}) {
    VideoToolboxEncoder encoder(Format(kVideoCodecH264));
    encoder.RegisterEncodeCompleteCallback(&receiver_);
    VideoEncoderSettings settings = Settings(320, 240, kVideoCodecH264);
    settings.switch_to_software_in_background = switch_to_software;
    ASSERT_EQ(encoder.InitEncode(settings, 1), 0);
    // The property is set after InitEncode, so the encoder has to notice the change on its next
    // Encode call.
    rtc::PropertyDatabase::Instance().SetBool(true, rtc::kPropAppBackground, true);
    EXPECT_EQ(encoder.Encode(MakeI420Frame(320, 240, 100, 0), kVideoFrameRequestNormal),
              switch_to_software ? kVideoEncoderErrHardwareFallback : kVideoEncoderOk);
    // With no session to apply them to, new rates are answered with an error.
    EXPECT_EQ(encoder.SetRates(500000, 15), kVideoEncoderError);
    EXPECT_EQ(encoder.SessionForTesting(), nullptr);
    // Put back inside the loop as well, so that the second encoder is also initialised in the
    // foreground.
    rtc::PropertyDatabase::Instance().SetBool(true, rtc::kPropAppBackground, false);
  }
}

TEST_F(VideoToolboxEncoderTest, ConfigurationReachesTheSession) {
  auto encoder = MakeEncoder(kVideoCodecH264, 320, 240, 3);
  ASSERT_EQ(encoder->Encode(MakeI420Frame(320, 240, 100, 0), kVideoFrameRequestNormal), 0);
  // The pointer is borrowed from the encoder and stays in use below, which works because SetRates
  // changes the running session instead of replacing it.
  platform::CompressionSession* session = encoder->SessionForTesting();
  ASSERT_NE(session, nullptr);
  platform::CompressionPropertyValue value;
  ASSERT_TRUE(session->GetProperty(platform::kCompressionPropertyProfileLevel, &value));
  EXPECT_EQ(value.text, platform::kProfileLevelH264HighAuto);
  ASSERT_TRUE(session->GetProperty(platform::kCompressionPropertyAverageBitRate, &value));
  EXPECT_EQ(value.number, 1200000);
  ASSERT_TRUE(session->GetProperty(platform::kCompressionPropertyDataRateLimits, &value));
  // The limit is a pair of bytes and seconds: 1200000 bit/s is 150000 bytes per second, and 225000
  // is one and a half times that, over a window of 1 second.
  EXPECT_EQ(value.list, (std::vector<double>{225000, 1}));
  ASSERT_TRUE(session->GetProperty(platform::kCompressionPropertyYCbCrMatrix, &value));
  EXPECT_EQ(value.text, platform::kColorItuR601);
  EXPECT_FALSE(session->GetProperty(platform::kCompressionPropertyRealTime, &value))
      << "real time is only for modes 0 and 2";

  // SetRates takes bits per second, while the settings hold kilobits, so 800000 must arrive
  // without scaling.
  EXPECT_EQ(encoder->SetRates(800000, 24), 0);
  ASSERT_TRUE(session->GetProperty(platform::kCompressionPropertyAverageBitRate, &value));
  EXPECT_EQ(value.number, 800000);
  ASSERT_TRUE(session->GetProperty(platform::kCompressionPropertyExpectedFrameRate, &value));
  EXPECT_EQ(value.number, 24);

  platform::CompressionTestControls controls;
  // Only the data rate limit is made to fail. SetRates still returns 0, and the receiver hears of
  // the failure through an error event.
  controls.property_status = -12900;
  controls.property_key = platform::kCompressionPropertyDataRateLimits;
  platform::SetCompressionTestControls(controls);
  EXPECT_EQ(encoder->SetRates(900000, 24), 0);
  EXPECT_EQ(receiver_.ErrorCodes(), std::vector<int32_t>{kVtErrDataRateLimits});
  // The same rates a second time must not touch the session. The failing control is still in
  // place, so another write would show as a second error.
  EXPECT_EQ(encoder->SetRates(900000, 24), 0);
  EXPECT_EQ(receiver_.ErrorCodes().size(), 1u) << "unchanged rates were written again";
}

TEST_F(VideoToolboxEncoderTest, OptionsSsrcAndFallbacks) {
  struct SsrcCase {
    const char* text;
    uint32_t ssrc;
  };
  // The largest 32-bit value must survive, while text with other characters in it, or a number too
  // large for 32 bits, gives 0 and not a partial or wrapped value.
  for (const SsrcCase& c : {SsrcCase{"4294967295", 4294967295u}, SsrcCase{"12a", 0},
                            SsrcCase{"99999999999", 0}, SsrcCase{"", 0}, SsrcCase{"-1", 0}}) {
    VideoToolboxEncoder encoder(Format(kVideoCodecH264, c.text));
    EXPECT_EQ(encoder.SsrcForTesting(), c.ssrc) << c.text;
  }

  VideoToolboxEncoder encoder(Format(kVideoCodecH264));
  // The value starts at -1 so that a GetOption call that returned 0 without writing anything would
  // be noticed. The same object is then reused with other ids.
  auto option = std::make_shared<VideoEncoderOptionBase>(kVideoEncoderOptionImplementation, -1);
  EXPECT_EQ(encoder.GetOption(option), 0);
  EXPECT_EQ(option->value, kVideoEncoderHardware);
  option->id = kVideoEncoderOptionWidthAlignment;
  EXPECT_EQ(encoder.GetOption(option), 0);
  // An alignment of 2 agrees with the even coded sizes that the odd-picture test expects.
  EXPECT_EQ(option->value, 2);
  option->id = kVideoEncoderOptionImplementationName;
  EXPECT_EQ(encoder.GetOption(option), 0);
  EXPECT_EQ(option->text, "VideoToolbox");
  EXPECT_EQ(encoder.GetSupportedInputTypes(), (std::vector<int32_t>{0, 15}));

  auto min_size = std::make_shared<VideoEncoderOptionMinHardwareSize>();
  // The limit is inclusive: 640x360 is accepted, and one column less is turned away in mode 0 with
  // the fallback code.
  min_size->values[0] = 640;
  min_size->values[1] = 360;
  EXPECT_EQ(encoder.SetOption(min_size), 0);
  EXPECT_EQ(encoder.InitEncode(Settings(640, 360, kVideoCodecH264), 0), 0);
  EXPECT_EQ(encoder.InitEncode(Settings(639, 360, kVideoCodecH264), 0),
            kVideoEncoderErrHardwareFallback);
  EXPECT_EQ(encoder.InitEncode(Settings(639, 360, kVideoCodecH264), 1), 0) << "mode 1 skips it";

  // Without HEVC on the device the session is H.264.
  platform::CompressionTestControls controls;
  controls.hevc_unavailable = true;
  platform::SetCompressionTestControls(controls);
  VideoToolboxEncoder hevc(Format(kVideoCodecHevc));
  hevc.RegisterEncodeCompleteCallback(&receiver_);
  // InitEncode succeeds although HEVC is not available; the switch to H.264 is seen on the session
  // that the first picture creates.
  ASSERT_EQ(hevc.InitEncode(Settings(320, 240, kVideoCodecHevc), 1), 0);
  ASSERT_EQ(hevc.Encode(MakeI420Frame(320, 240, 100, 0), kVideoFrameRequestNormal), 0);
  EXPECT_EQ(hevc.SessionForTesting()->Codec(), platform::kVideoCodecTypeH264);
  platform::CompressionPropertyValue value;
  ASSERT_TRUE(
      hevc.SessionForTesting()->GetProperty(platform::kCompressionPropertyProfileLevel, &value));
  // The profile has to follow the codec actually used: the H.264 setting applies, not the HEVC
  // one.
  EXPECT_EQ(value.text, platform::kProfileLevelH264HighAuto);
}

// InitEncode with a new size keeps the running session; the next picture of that size must
// rebuild it rather than be copied into the old session's smaller buffers.
TEST_F(VideoToolboxEncoderTest, ReinitWithANewSizeRebuildsTheSession) {
  auto encoder = MakeEncoder(kVideoCodecH264, 160, 120);
  ASSERT_EQ(encoder->Encode(MakeI420Frame(160, 120, 100, 0), kVideoFrameRequestNormal), 0);
  receiver_.WaitForFrames(1);  // a rebuild would return a picture still in the session dropped
  ASSERT_EQ(encoder->InitEncode(Settings(320, 240, kVideoCodecH264), 1), 0);
  ASSERT_EQ(encoder->Encode(MakeI420Frame(320, 240, 133, 1), kVideoFrameRequestNormal), 0);
  // Checked before the drain, straight after Encode: the larger picture must already have its new
  // session at this point.
  ASSERT_EQ(encoder->SessionForTesting()->Width(), 320);
  ASSERT_EQ(encoder->CompleteFrames(), 0);
  const auto reconfigures =
      receiver_.EventsOf<VideoEncoderEventReconfigure>(kVideoEncoderEventReconfigure);
  ASSERT_EQ(reconfigures.size(), 1u);
  EXPECT_EQ(reconfigures[0]->reason, kVideoEncoderReconfigureSize);
  EXPECT_EQ(reconfigures[0]->old_width, 160);
  EXPECT_EQ(reconfigures[0]->new_width, 320);
  const auto frames = receiver_.frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1]->width_, 320);
  // A rebuilt session starts a new sequence, so its first frame must be decodable without the
  // frames of the old one.
  EXPECT_TRUE(frames[1]->IsKeyFrame());
}

// Outputs still in flight while the owner re-initialises, changes rates, asks for key frames,
// rebuilds the session and releases it: every output belongs to the session it was submitted
// to, and nothing arrives after Release.
TEST_F(VideoToolboxEncoderTest, OutputsOverlapReinitResetAndRelease) {
  // The clock does not advance in this test, so no rebuild comes from a pause; the rebuilds come
  // from the size changes between rounds.
  auto encoder = MakeEncoder(kVideoCodecH264, 160, 120);
  int64_t time_ms = 100;
  for (int round = 0; round < 3; ++round) {
    // The rounds run at 160x120, 176x144 and 160x120 again, so the session is replaced on the way
    // up and on the way down.
    const int width = round == 1 ? 176 : 160;
    const int height = round == 1 ? 144 : 120;
    // The time of the round's first picture, since the time is raised before use: 133 in the first
    // round, then 265 and 397 after four pictures of 33 ms each.
    const int64_t round_start_ms = time_ms + 33;
    for (int i = 0; i < 4; ++i) {
      ASSERT_EQ(encoder->Encode(MakeI420Frame(width, height, time_ms += 33, i),
                                i == 2 ? kVideoFrameRequestKey : kVideoFrameRequestNormal),
                0);
      ASSERT_EQ(encoder->SetRates(300000 + 1000 * i, 30), 0);
      ASSERT_EQ(encoder->InitEncode(Settings(width, height, kVideoCodecH264), 1), 0);
      // The codec may hold a picture until the next one comes, so once the round's second is in,
      // its first is sure to come out. (Waiting for one frame more than counted now would hang
      // when the first was out before the count: the second then stays in the codec.)
      if (i == 1) receiver_.WaitForFrameFrom(round_start_ms);
    }
  }
  encoder->Release();
  // Taken after Release has returned and compared again after the encoder is destroyed; any
  // difference means a late output. The number of frames is not fixed, because a rebuild may drop
  // pictures still in the session.
  const auto delivered = receiver_.frames();
  EXPECT_FALSE(delivered.empty());
  for (const auto& frame : delivered) {
    // Width and height are tested as pairs, so a frame that mixed the sizes of two sessions would
    // fail.
    EXPECT_TRUE((frame->width_ == 160 && frame->height_ == 120) ||
                (frame->width_ == 176 && frame->height_ == 144));
  }
  encoder.reset();
  EXPECT_EQ(receiver_.frames().size(), delivered.size()) << "an output arrived after Release";
}

// The output side driven directly with crafted samples.
class OutputTest : public VideoToolboxEncoderTest {
 protected:
  void Deliver(VideoToolboxEncoder* encoder, int64_t pts_ms, int64_t dts_ms, bool key,
               uint32_t flags = 0, int32_t status = 0) {
    const bool hevc = codec_ == kVideoCodecHevc;
    std::vector<std::vector<uint8_t>> sets =
        hevc ? std::vector<std::vector<uint8_t>>{{0x40, 1, 1}, {0x42, 1, 1}, {0x44, 1}}
             : std::vector<std::vector<uint8_t>>{{0x67, 0x42, 0, 0x1e}, {0x68, 0xce}};
    auto format = std::make_shared<platform::VideoFormatDescription>(
        hevc ? platform::kVideoCodecTypeHevc : platform::kVideoCodecTypeH264, 320, 240, sets);
    // The times use a 90000 timescale with 90 ticks per millisecond, so the encoder's conversion
    // gives back exactly the milliseconds passed in: 1066 goes in as 95940 and comes out as 1066.
    platform::SampleBuffer sample(
        format,
        platform::MakeLengthPrefixedBlock({{static_cast<uint8_t>(hevc ? 0x02 : 0x41), 1, 2, 3}}),
        platform::MakeMediaTime(pts_ms * 90, 90000), platform::MakeMediaTime(dts_ms * 90, 90000));
    // The argument is the not-sync mark, the opposite of a key frame, so it is inverted.
    sample.SetAttachments(!key);
    auto params = std::make_unique<VideoToolboxEncoder::FrameEncodeParams>();
    params->encoder = encoder;
    params->width = 320;
    params->height = 240;
    params->pts_ms = pts_ms;
    // The extra 7 microseconds tell the two sources apart: a time ending in 007 came from the
    // input parameters, one ending in 000 from the sample.
    params->pts_us = pts_ms * 1000 + 7;
    // The callback takes ownership of the parameters and frees them, so the pointer is released
    // here and must not be kept.
    VideoToolboxEncoder::CompressionOutputCallback(encoder, params.release(), status, flags,
                                                   &sample);
  }
  // Selects the kind of sample that Deliver builds. It has to match the codec of the encoder in
  // the test, because the rewrite is told the encoder's codec.
  int32_t codec_ = kVideoCodecH264;
};

TEST_F(OutputTest, BFrameDecodeTimesAreCorrectedFromTheFirstTwoOutputs) {
  auto encoder = MakeEncoder(kVideoCodecH264, 320, 240, 1, true);
  // The samples arrive in decode order, so their picture times are not sorted: 1000, 1066, 1033.
  Deliver(encoder.get(), 1000, 900, true);
  Deliver(encoder.get(), 1066, 933, false);
  Deliver(encoder.get(), 1033, 966, false);
  const auto frames = receiver_.frames();
  ASSERT_EQ(frames.size(), 3u);
  // The first decode time of 900 passes unchanged, as no offset is known yet. The second output
  // sets the offset to 1066 - 1000 = 66, giving 933 - 66 = 867, and the third gives 966 - 66 =
  // 900.
  EXPECT_EQ(frames[0]->dts_us_, 900000);
  EXPECT_EQ(frames[1]->dts_us_, 867000);
  EXPECT_EQ(frames[2]->dts_us_, 900000);
  EXPECT_EQ(frames[1]->pts_us_, 1066000) << "with B-frames pts comes from the sample";
  EXPECT_EQ(frames[1]->pts_ms_, 1066);
  EXPECT_EQ(frames[2]->encoder_pts_us_, 1033000);
  EXPECT_TRUE(frames[0]->IsKeyFrame());
  EXPECT_EQ(receiver_.EventsOf<VideoEncodingFirstFrame>(kVideoEncoderEventFirstFrame).size(), 1u);
}

TEST_F(OutputTest, PictureIdWrapsAndDropsAndFailuresDeliverNothing) {
  auto encoder = MakeEncoder(kVideoCodecH264, 320, 240);
  // Two below the modulus: the next two frames get 32767 and then (32767 + 1) % 32768 = 0, which
  // covers the last id and the wrap.
  encoder->SetPictureIdForTesting(32766);
  Deliver(encoder.get(), 100, 100, true);
  Deliver(encoder.get(), 133, 133, false);
  Deliver(encoder.get(), 166, 166, false, platform::kEncodeInfoFrameDropped);
  auto frames = receiver_.frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0]->picture_id_, 32767);
  EXPECT_EQ(frames[1]->picture_id_, 0);
  EXPECT_EQ(frames[1]->pts_us_, 133007) << "without B-frames pts comes from the input";
  // The 7 microseconds show that the decode time is also taken from the input and not from the
  // sample.
  EXPECT_EQ(frames[1]->dts_us_, 133007);
  EXPECT_EQ(encoder->PictureIdForTesting(), 0) << "a dropped frame advanced the picture id";
  EXPECT_TRUE(receiver_.ErrorCodes().empty());

  Deliver(encoder.get(), 200, 200, false, 0, -12911);
  EXPECT_EQ(receiver_.frames().size(), 2u);
  EXPECT_EQ(receiver_.ErrorCodes(), std::vector<int32_t>{kVtErrEncodeOutput});
  // A call without frame parameters has no encoder to report to and must return at once. Reaching
  // the end of the test without a crash is the check.
  VideoToolboxEncoder::CompressionOutputCallback(encoder.get(), nullptr, 0, 0, nullptr);
}

TEST_F(OutputTest, HevcFramesCarryQuantiserZeroAndParameterSetsOnKeyFrames) {
  codec_ = kVideoCodecHevc;
  auto encoder = MakeEncoder(kVideoCodecHevc, 320, 240);
  Deliver(encoder.get(), 100, 100, true);
  const auto frames = receiver_.frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0]->qp_, 0);
  EXPECT_EQ(frames[0]->codec_type_, kVideoCodecHevc);
  // Each parameter set gets a four-byte start code in front, in the order in which the format
  // lists them. The picture data follows, with its length prefix replaced by a start code, for 28
  // bytes in all.
  const std::vector<uint8_t> expected = {0, 0, 0, 1, 0x40, 1, 1, 0, 0, 0, 1, 0x42, 1, 1,
                                         0, 0, 0, 1, 0x44, 1, 0, 0, 0, 1, 2, 1,    2, 3};
  EXPECT_EQ(std::vector<uint8_t>(frames[0]->Data(), frames[0]->Data() + frames[0]->size_),
            expected);
}

// Collects log output for as long as it lives. It registers after its members are built and
// unregisters before they go, and the mutex covers lines written by other threads.
class LogCapture : public rtc::LogSink {
 public:
  LogCapture() { rtc::LogLine::RegisterSink(this, rtc::kLogVerbose); }
  ~LogCapture() override { rtc::LogLine::UnregisterSink(this); }
  void OnLogLine(const std::string& line) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Lines are joined into one text, so a search can include the line break that ends a line.
    text_ += line;
  }
  bool Contains(const std::string& needle) {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_.find(needle) != std::string::npos;
  }

 private:
  std::mutex mutex_;
  std::string text_;
};

TEST_F(OutputTest, LogLinesCarryClassAddressAndTag) {
  // Declared before the encoder so that it catches the constructor's line; it is also destroyed
  // after the encoder, so the sink outlives everything that logs to it here.
  LogCapture log;
  auto encoder = MakeEncoder(kVideoCodecH264, 320, 240);
  Deliver(encoder.get(), 100, 100, true);
  Deliver(encoder.get(), 133, 133, false, platform::kEncodeInfoFrameDropped);
  std::ostringstream prefix;
  // The address is cast to const void* exactly as in the logging macro, so both sides print it in
  // the same form.
  prefix << "<Video:encoder> [VideoToolboxEncoder:" << static_cast<const void*>(encoder.get())
         << "] ";
  EXPECT_TRUE(log.Contains(prefix.str() + "[Tag:api] ctor"));
  EXPECT_TRUE(log.Contains(prefix.str() + "[Tag:event] first frame encoded!"));
  EXPECT_TRUE(log.Contains(prefix.str() + "[Tag:info] generated key frame"));
  EXPECT_TRUE(log.Contains(prefix.str() + "[Tag:info] encode dropped frame"));
}

// The first inputs are logged with their size, the time since the input before and the frame's
// timestamp.
TEST_F(VideoToolboxEncoderTest, FirstInputsAreLoggedWithTheirTimestamp) {
  LogCapture log;
  auto encoder = MakeEncoder(kVideoCodecH264, 320, 240);
  // The interval is measured from the input before, and the first one counts from 0, so a clock of
  // 10000 gives 10000 ms and the step to 10033 gives 33.
  now_ms_ = 10000;
  ASSERT_EQ(encoder->Encode(MakeI420Frame(320, 240, 100, 0), kVideoFrameRequestNormal), 0);
  now_ms_ = 10033;
  ASSERT_EQ(encoder->Encode(MakeI420Frame(320, 240, 133, 1), kVideoFrameRequestNormal), 0);
  // The closing line break belongs to the search text: without it, a timestamp of 100 would also
  // match a line ending in 1000.
  for (const char* line : {"encode input num=1, w=320, h=240, input interval ms=10000, "
                           "capture_ntp_time_ms_=100\n",
                           "encode input num=2, w=320, h=240, input interval ms=33, "
                           "capture_ntp_time_ms_=133\n"}) {
    EXPECT_TRUE(log.Contains(std::string("[Tag:info] ") + line)) << line;
  }
}

}  // namespace
}  // namespace avbase
