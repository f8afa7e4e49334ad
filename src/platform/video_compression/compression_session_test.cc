/*
 * Runs compression sessions from creation through properties, pooled buffers, EncodeFrame and
 * CompleteFrames, then judges them by what their callbacks delivered. Collector turns each
 * callback into an Output under a mutex, so the test thread can read results while the session is
 * still producing them. Frames carry their number plus one as the frame ref, which ties an output
 * to its input whatever order it arrives in. Samples are rewritten as Annex B so that a decoder
 * can check the stream. Failures are forced through shared test controls, which the fixture resets
 * after each test.
 */
#include "platform/video_compression/compression_session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/video/pixel_buffer_pool.h"
#include "platform/video_compression/compression_test_support.h"

namespace platform {
namespace {

// What one output callback brought.
struct Output {
  // The ref pointer read back as an integer. Tests that match frames pass index + 1, so 0 is left
  // for a null ref.
  intptr_t frame_ref = 0;
  int32_t status = 0;
  uint32_t flags = 0;
  bool has_sample = false;
  bool key = false;
  // The raw value of the media time, with its scale ignored. It reads as milliseconds because the
  // tests submit times at a scale of 1000.
  int64_t pts_ms = 0;
  int64_t dts_ms = 0;
  std::vector<uint8_t> annex_b;
  std::vector<int> unit_types;  // NAL unit types of the sample's data, in order
};

// The session gets the collector's address as its output ref, so a collector must outlive the
// session. Tests that make their own declare it first for that reason.
class Collector {
 public:
  static void OnOutput(void* output_ref, void* frame_ref, int32_t status, uint32_t flags,
                       SampleBuffer* sample) {
    static_cast<Collector*>(output_ref)->Add(frame_ref, status, flags, sample);
  }

  void Add(void* frame_ref, int32_t status, uint32_t flags, SampleBuffer* sample) {
    // The record is built before the lock is taken, so converting a large sample does not hold up
    // a reader. Everything needed is copied out here, and the sample pointer is not kept after the
    // callback.
    Output out;
    out.frame_ref = reinterpret_cast<intptr_t>(frame_ref);
    out.status = status;
    out.flags = flags;
    if (sample != nullptr) {
      out.has_sample = true;
      // A sample counts as a key frame only if it has attachments and they do not mark it as not
      // sync; one with no attachments is taken as a non-key frame.
      out.key = sample->HasAttachments() && !sample->AttachmentNotSync();
      out.pts_ms = sample->GetPresentationTimeStamp().value;
      out.dts_ms = sample->GetDecodeTimeStamp().value;
      out.annex_b = ToAnnexB(*sample, out.key, &out.unit_types);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    outputs_.push_back(std::move(out));
    changed_.notify_all();
  }

  // Returns a copy, so the caller can read it while more outputs arrive. There is no time limit:
  // ask only for a count the session will reach without being drained, as with reordering off.
  std::vector<Output> WaitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return outputs_.size() >= count; });
    return outputs_;
  }
  std::vector<Output> Outputs() {
    std::lock_guard<std::mutex> lock(mutex_);
    return outputs_;
  }

 private:
  // Replaces each unit's 4-byte length with a start code and, for a key frame, puts the parameter
  // sets in front so a decoder can begin there. The parameter sets are left out of unit_types,
  // which therefore lists just what the encoder put in the sample data.
  static std::vector<uint8_t> ToAnnexB(const SampleBuffer& sample, bool key,
                                       std::vector<int>* unit_types) {
    static const uint8_t kStart[] = {0, 0, 0, 1};
    std::vector<uint8_t> out;
    const auto& format = sample.GetFormatDescription();
    const bool hevc = format->Codec() == kVideoCodecTypeHevc;
    size_t count = 0;
    int length_size = 0;
    // The first query passes null for the data and size and asks only for the number of parameter
    // sets and the size of the length prefix. The walk below relies on that size being 4.
    EXPECT_EQ(format->GetParameterSetAtIndex(hevc, 0, nullptr, nullptr, &count, &length_size), 0);
    EXPECT_EQ(length_size, 4);
    for (size_t i = 0; key && i < count; ++i) {
      const uint8_t* data = nullptr;
      size_t size = 0;
      EXPECT_EQ(format->GetParameterSetAtIndex(hevc, i, &data, &size, nullptr, nullptr), 0);
      out.insert(out.end(), kStart, kStart + 4);
      out.insert(out.end(), data, data + size);
    }
    const uint8_t* data = nullptr;
    EXPECT_EQ(sample.GetDataBuffer()->GetDataPointer(&data), 0);
    size_t left = sample.GetDataBuffer()->GetDataLength();
    // Each unit is a big-endian length followed by that many bytes. With 00 00 00 05 in front,
    // length is 5, five bytes are copied after a start code, and data and left move on by 9.
    while (left >= 4) {
      const size_t length =
          (size_t{data[0]} << 24) | (size_t{data[1]} << 16) | (size_t{data[2]} << 8) | data[3];
      EXPECT_LE(length + 4, left);
      // EXPECT_LE records a failure but does not stop the function, so this break is what keeps
      // the copy below from running past the end of the block.
      if (length + 4 > left) break;
      out.insert(out.end(), kStart, kStart + 4);
      out.insert(out.end(), data + 4, data + 4 + length);
      // The type sits in the unit's first byte: six bits above the lowest one for HEVC, the low
      // five bits for H.264. For example 0x26 gives 19 for HEVC, and 0x65 gives 5 for H.264, both
      // IDR slices. An empty unit has no such byte and is skipped.
      if (length > 0) unit_types->push_back(hevc ? (data[4] >> 1) & 0x3F : data[4] & 0x1F);
      data += 4 + length;
      left -= 4 + length;
    }
    // Anything left means one to three stray bytes, or a unit whose length ran past the end.
    EXPECT_EQ(left, 0u);
    return out;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Output> outputs_;
};

// Holds one collector for sessions made by MakeSession. It is a fixture member, so it outlives the
// session pointers local to a test body.
class CompressionSessionTest : public ::testing::Test {
 protected:
  // The controls are set by free functions and not on a session, so without this reset a forced
  // failure would carry over into the next test.
  void TearDown() override { ResetCompressionTestControls(); }

  std::unique_ptr<CompressionSession> MakeSession(uint32_t codec, int w = 320, int h = 240) {
    std::unique_ptr<CompressionSession> session;
    EXPECT_EQ(CompressionSession::Create(w, h, codec, nullptr, &Collector::OnOutput, &collector_,
                                         &session),
              kCompressionOk);
    return session;
  }

  // Submits `count` frames with presentation times 1000 + 33 * i ms; frame refs are i + 1.
  void Submit(CompressionSession* session, int count, int first = 0,
              const std::vector<int>& keys = {}) {
    // `first` moves the time and the ref together: Submit(session, 1, 2) sends frame 2 at 1066 ms
    // with ref 3. `keys` holds frame indexes, not refs.
    for (int i = first; i < first + count; ++i) {
      PixelBuffer* buffer = nullptr;
      ASSERT_EQ(TakePixelBuffer(session->GetPixelBufferPool(), &buffer), kPixelBufferOk);
      FillPattern(buffer, i);
      const bool key = std::find(keys.begin(), keys.end(), i) != keys.end();
      EXPECT_EQ(session->EncodeFrame(buffer, MakeMediaTime(1000 + 33 * i, 1000), kInvalidMediaTime,
                                     key, reinterpret_cast<void*>(i + 1)),
                kCompressionOk);
      // The caller's reference goes right after submission, while the frame may still be pending,
      // so the session has to keep or copy whatever it still needs.
      buffer->Release();
    }
  }

  Collector collector_;
};

// `reordering` is both the setting given to the session and the result expected of it: decode
// times must differ from presentation times exactly when it is true.
struct CodecCase {
  const char* name;
  uint32_t codec;
  const char* profile;
  bool reordering;
  int width;
  int height;
};

TEST_F(CompressionSessionTest, Encodes720pThatTheDecoderReadsWithForcedKeyFrames) {
  const CodecCase kCases[] = {
      // 720p for each codec; the other profiles prove their point at a smaller size.
      {"h264 high, b-frames", kVideoCodecTypeH264, kProfileLevelH264HighAuto, true, 1280, 720},
      {"h264 baseline", kVideoCodecTypeH264, kProfileLevelH264BaselineAuto, false, 320, 240},
      // Above 720p the codec runs two threads.
      {"h264 main, 1080p", kVideoCodecTypeH264, kProfileLevelH264MainAuto, false, 1920, 1080},
      {"hevc main", kVideoCodecTypeHevc, kProfileLevelHevcMainAuto, false, 1280, 720},
      {"hevc main10, b-frames", kVideoCodecTypeHevc, kProfileLevelHevcMain10Auto, true, 320, 240},
  };
  constexpr int kFrames = 6;
  for (const CodecCase& c : kCases) {
    SCOPED_TRACE(c.name);
    // A collector for each case keeps the output count and the refs of one codec from mixing with
    // the next.
    Collector collector;
    std::unique_ptr<CompressionSession> session;
    ASSERT_EQ(CompressionSession::Create(c.width, c.height, c.codec, nullptr, &Collector::OnOutput,
                                         &collector, &session),
              kCompressionOk);
    using V = CompressionPropertyValue;
    EXPECT_EQ(session->SetProperty(kCompressionPropertyRealTime, V::Bool(true)), 0);
    EXPECT_EQ(session->SetProperty(kCompressionPropertyProfileLevel, V::Constant(c.profile)), 0);
    EXPECT_EQ(session->SetProperty(kCompressionPropertyAllowFrameReordering, V::Bool(c.reordering)),
              0);
    EXPECT_EQ(session->SetProperty(kCompressionPropertyAverageBitRate, V::Number(1500000)), 0);
    EXPECT_EQ(session->SetProperty(kCompressionPropertyExpectedFrameRate, V::Number(30)), 0);
    // The limit is a pair of bytes and seconds: 281250 bytes in one second is 2250000 bit/s, one
    // and a half times the average rate set above.
    EXPECT_EQ(session->SetProperty(kCompressionPropertyDataRateLimits, V::NumberList({281250, 1})),
              0);
    EXPECT_EQ(session->SetProperty(kCompressionPropertyMaxKeyFrameIntervalDuration, V::Number(2)),
              0);
    EXPECT_EQ(session->SetProperty(kCompressionPropertyYCbCrMatrix, V::Constant(kColorItuR709)), 0);
    for (int i = 0; i < kFrames; ++i) {
      PixelBuffer* buffer = nullptr;
      ASSERT_EQ(TakePixelBuffer(session->GetPixelBufferPool(), &buffer), 0);
      FillPattern(buffer, i);
      EXPECT_EQ(session->EncodeFrame(buffer, MakeMediaTime(1000 + 33 * i, 1000), kInvalidMediaTime,
                                     i == 4, reinterpret_cast<void*>(i + 1)),
                0);
      buffer->Release();
    }
    // Draining delivers the pictures the codec still holds, so the exact count below can be
    // checked without waiting.
    ASSERT_EQ(session->CompleteFrames(), 0);
    std::vector<Output> outputs = collector.Outputs();
    ASSERT_EQ(outputs.size(), static_cast<size_t>(kFrames));
    // Refs run from 1 to kFrames, so slot 0 stays unused. The range assertions in the loop come
    // before the indexing and protect it.
    std::vector<bool> seen(kFrames + 1, false);
    std::vector<std::vector<uint8_t>> units;
    bool reordered = false;
    for (const Output& out : outputs) {
      ASSERT_TRUE(out.has_sample);
      ASSERT_GE(out.frame_ref, 1);
      ASSERT_LE(out.frame_ref, kFrames);
      EXPECT_FALSE(seen[out.frame_ref]) << "frame ref delivered twice";
      seen[out.frame_ref] = true;
      // With B-frames the outputs come in decode order, so the expected time is worked out from
      // the ref and not from the position: ref 5 must carry 1000 + 33 * 4 = 1132.
      EXPECT_EQ(out.pts_ms, 1000 + 33 * (out.frame_ref - 1)) << "output matched to wrong input";
      EXPECT_LE(out.dts_ms, out.pts_ms);
      // Ref 1 opens the stream, and ref 5 is the frame with i == 4 that was submitted with the key
      // flag.
      if (out.frame_ref == 1 || out.frame_ref == 5) {
        EXPECT_TRUE(out.key) << out.frame_ref;
      }
      if (out.dts_ms != out.pts_ms) reordered = true;
      // Slices only, as from the platform encoder: no SEI naming the software codec.
      for (int type : out.unit_types) {
        // HEVC slice types end at 31, with parameter sets and SEI numbered above them. In H.264
        // slices are 1 to 5, and SEI and parameter sets start at 6.
        if (c.codec == kVideoCodecTypeHevc) {
          EXPECT_LE(type, 31) << "frame " << out.frame_ref;
        } else {
          EXPECT_TRUE(type >= 1 && type <= 5) << "frame " << out.frame_ref << " unit " << type;
        }
      }
      units.push_back(out.annex_b);
    }
    EXPECT_TRUE(outputs[0].key);
    EXPECT_EQ(reordered, c.reordering);
    // The units go in as they were delivered, in decode order. The first one carries the parameter
    // sets, so the decoder needs no other setup, and each submitted frame must come back as a
    // picture.
    EXPECT_EQ(DecodeAll(c.codec == kVideoCodecTypeHevc, units, c.width, c.height), kFrames);
  }
}

// With reordering the codec holds back only the few pictures its B-frames need, as a hardware
// encoder does: a session rebuilt for a new size or after a pause loses every picture still
// held, so a deep look-ahead used to cost a push over half a second of pictures at each rebuild.
TEST_F(CompressionSessionTest, ReorderingHoldsBackOnlyAFewPictures) {
  constexpr size_t kMostHeld = 4;  // two B-frames and the picture they lean on, and one more
  Collector collector;
  std::unique_ptr<CompressionSession> session;
  ASSERT_EQ(CompressionSession::Create(320, 240, kVideoCodecTypeH264, nullptr, &Collector::OnOutput,
                                       &collector, &session),
            kCompressionOk);
  ASSERT_EQ(session->SetProperty(kCompressionPropertyAllowFrameReordering,
                                 CompressionPropertyValue::Bool(true)),
            0);
  constexpr int kFrames = 24;
  for (int i = 0; i < kFrames; ++i) {
    PixelBuffer* buffer = nullptr;
    ASSERT_EQ(TakePixelBuffer(session->GetPixelBufferPool(), &buffer), kPixelBufferOk);
    FillPattern(buffer, i);
    ASSERT_EQ(session->EncodeFrame(buffer, MakeMediaTime(1000 + 33 * i, 1000), kInvalidMediaTime,
                                   false, reinterpret_cast<void*>(i + 1)),
              kCompressionOk);
    buffer->Release();
    // Whatever the machine's speed, all but the held pictures come out (bounded wait).
    const size_t due = static_cast<size_t>(i + 1) > kMostHeld ? i + 1 - kMostHeld : 0;
    // After the fifth picture due is 5 - 4 = 1; for the first four it is 0 and the loop is
    // skipped. Polling against a deadline makes a codec that holds back more fail the assertion
    // below instead of hanging the test.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (collector.Outputs().size() < due && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_GE(collector.Outputs().size(), due) << "after picture " << i;
  }
  ASSERT_EQ(session->CompleteFrames(), 0);
  bool reordered = false;
  // A codec that used no B-frames would meet the limit trivially, so at least one output must show
  // a decode time that differs from its presentation time.
  for (const Output& out : collector.Outputs()) reordered |= out.dts_ms != out.pts_ms;
  EXPECT_TRUE(reordered) << "B-frames still used";
}

// The duration limit is turned into frames by the expected rate: 1 s at 5 fps is 5 frames, nearer
// than 50, while 2 s at 5 fps is 10, farther than 3. The submitted times span just 15 * 33 = 495
// ms, so they would not reach a limit of one second by themselves.
TEST_F(CompressionSessionTest, KeyFramesComeWithinTheNearerLimit) {
  struct Case {
    const char* name;
    int64_t frames;   // frame-count limit, 0: unset
    int64_t seconds;  // duration limit, 0: unset
    int64_t fps;
    int max_gap;
  };
  const Case kCases[] = {
      {"frame count alone", 4, 0, 30, 4},
      {"frame count nearer than duration", 3, 2, 5, 3},
      {"duration nearer than frame count", 50, 1, 5, 5},
  };
  constexpr int kFrames = 16;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Collector collector;
    std::unique_ptr<CompressionSession> session;
    ASSERT_EQ(CompressionSession::Create(320, 240, kVideoCodecTypeH264, nullptr,
                                         &Collector::OnOutput, &collector, &session),
              kCompressionOk);
    using V = CompressionPropertyValue;
    EXPECT_EQ(session->SetProperty(kCompressionPropertyAllowFrameReordering, V::Bool(false)), 0);
    EXPECT_EQ(session->SetProperty(kCompressionPropertyExpectedFrameRate, V::Number(c.fps)), 0);
    if (c.frames > 0) {
      EXPECT_EQ(session->SetProperty(kCompressionPropertyMaxKeyFrameInterval, V::Number(c.frames)),
                0);
    }
    if (c.seconds > 0) {
      EXPECT_EQ(session->SetProperty(kCompressionPropertyMaxKeyFrameIntervalDuration,
                                     V::Number(c.seconds)),
                0);
    }
    for (int i = 0; i < kFrames; ++i) {
      PixelBuffer* buffer = nullptr;
      ASSERT_EQ(TakePixelBuffer(session->GetPixelBufferPool(), &buffer), kPixelBufferOk);
      FillPattern(buffer, i);
      EXPECT_EQ(session->EncodeFrame(buffer, MakeMediaTime(1000 + 33 * i, 1000), kInvalidMediaTime,
                                     false, reinterpret_cast<void*>(i + 1)),
                kCompressionOk);
      buffer->Release();
    }
    ASSERT_EQ(session->CompleteFrames(), kCompressionOk);
    const std::vector<Output> outputs = collector.Outputs();
    ASSERT_EQ(outputs.size(), static_cast<size_t>(kFrames));
    int last_key = -1;
    int non_key = 0;
    for (int i = 0; i < kFrames; ++i) {
      // With reordering off the outputs keep the order of submission. The gap count below depends
      // on this, since it treats the position as the frame number.
      ASSERT_EQ(outputs[i].frame_ref, i + 1);
      if (outputs[i].key) {
        last_key = i;
      } else {
        ++non_key;
      }
      // With max_gap 4 and a key at frame 0, frames 1 to 3 give gaps of 1 to 3, and frame 4 must
      // be a key or its gap of 4 fails. A key frame itself has gap 0.
      EXPECT_LT(i - last_key, c.max_gap) << "no key frame in the " << c.max_gap
                                         << " frames up to frame " << i;
    }
    // Without this a stream made wholly of key frames would pass.
    EXPECT_GT(non_key, 0);
  }
}

// A running H.264 codec follows a new bitrate, down or up, given alone or with a data-rate
// limit that is above it or below it: within about a second the frames come at the new rate,
// no key frame comes with the change, and the stream decodes throughout.
TEST_F(CompressionSessionTest, ARunningCodecFollowsANewBitrateWithoutAKeyFrame) {
  using V = CompressionPropertyValue;
  // Rates in bits per second. The limit, in bytes per second as the encoder adapter gives it,
  // is `limit` times the average (0: none); the rate expected is the lower of the two.
  const struct {
    const char* name;
    int64_t before;
    int64_t after;
    double limit;
  } kCases[] = {
      {"down, average only", 2000000, 50000, 0},
      {"down, limit above", 1500000, 150000, 1.5},
      {"up, average only", 100000, 600000, 0},
      {"up, limit below", 100000, 1200000, 0.5},
  };
  // 120 frames at 30 fps make four seconds, with the rate changed at frame 60, halfway through.
  constexpr int kFps = 30, kFrames = 4 * kFps, kChange = 2 * kFps;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Collector collector;
    std::unique_ptr<CompressionSession> session;
    ASSERT_EQ(CompressionSession::Create(640, 360, kVideoCodecTypeH264, nullptr,
                                         &Collector::OnOutput, &collector, &session),
              kCompressionOk);
    // Sets the average and the limit that goes with it. For 1500000 bit/s and a factor of 1.5 the
    // limit is 1500000 * 1.5 / 8 = 281250 bytes in one second.
    auto set_rate = [&](int64_t bps) {
      ASSERT_EQ(session->SetProperty(kCompressionPropertyAverageBitRate, V::Number(bps)), 0);
      if (c.limit > 0) {
        ASSERT_EQ(session->SetProperty(kCompressionPropertyDataRateLimits,
                                       V::NumberList({bps * c.limit / 8, 1})),
                  0);
      }
    };
    // The factor is capped at 1: a limit of 1.5 leaves the average in charge, while 0.5 on 1200000
    // bit/s gives 600000. No limit counts as a factor of 1.
    auto expected = [&](int64_t bps) { return bps * std::min(1.0, c.limit > 0 ? c.limit : 1); };
    ASSERT_EQ(session->SetProperty(kCompressionPropertyAllowFrameReordering, V::Bool(false)), 0);
    ASSERT_EQ(session->SetProperty(kCompressionPropertyExpectedFrameRate, V::Number(kFps)), 0);
    set_rate(c.before);
    auto submit = [&](int first, int count) {
      for (int i = first; i < first + count; ++i) {
        PixelBuffer* buffer = nullptr;
        ASSERT_EQ(TakePixelBuffer(session->GetPixelBufferPool(), &buffer), kPixelBufferOk);
        // The lower bounds on the measured rate can hold only if the pictures cost enough bits to
        // use that rate up, so the content matters here.
        FillNoisyPattern(buffer, i);
        // Multiplying before dividing keeps the times from drifting: frames 1, 2 and 3 fall at 33,
        // 66 and 100 ms, and frame 30 exactly at 1000.
        EXPECT_EQ(session->EncodeFrame(buffer, MakeMediaTime(1000 * i / kFps, 1000),
                                       kInvalidMediaTime, false, reinterpret_cast<void*>(i + 1)),
                  kCompressionOk);
        buffer->Release();
      }
    };
    submit(0, kChange);
    // The codec takes properties between the frames it encodes: change only after the first
    // half.
    collector.WaitFor(kChange);
    set_rate(c.after);
    submit(kChange, kFrames - kChange);
    ASSERT_EQ(session->CompleteFrames(), 0);
    const std::vector<Output> outputs = collector.Outputs();
    ASSERT_EQ(outputs.size(), static_cast<size_t>(kFrames));
    std::vector<std::vector<uint8_t>> units;
    for (int i = 0; i < kFrames; ++i) {
      ASSERT_TRUE(outputs[i].has_sample) << i;
      EXPECT_EQ(outputs[i].key, i == 0) << "frame " << i;
      units.push_back(outputs[i].annex_b);
    }
    EXPECT_EQ(DecodeAll(false, units, 640, 360), kFrames);
    // Bits per second over half a second: the last before the change, and from half a second
    // to a second after it. A fall is followed at once; a rise takes the codec longer to
    // fill (60 to 80 per cent of a twelvefold rise by then, all of it some seconds later).
    auto rate = [&](int first) {
      // Adds up 15 frames, half a second, so bytes * 8 * 2 is bits per second: 3125 bytes give
      // 50000. Annex B does not distort the sum, as a start code is as long as the prefix it
      // replaces and parameter sets are added to key frames alone.
      double bytes = 0;
      for (int i = first; i < first + kFps / 2; ++i) bytes += outputs[i].annex_b.size();
      return bytes * 8 * 2;
    };
    // The windows are frames 45 to 59 and 75 to 89, which leaves out the half second right after
    // the change.
    const double before = rate(kChange - kFps / 2), after = rate(kChange + kFps / 2);
    EXPECT_NEAR(before, expected(c.before), expected(c.before) * 0.3);
    const bool rise = c.after > c.before;
    // A rise to 600000 must measure between 300000 and 780000, and a fall to 50000 between 35000
    // and 65000.
    EXPECT_GT(after, expected(c.after) * (rise ? 0.5 : 0.7)) << before << " bit/s before";
    EXPECT_LT(after, expected(c.after) * 1.3) << before << " bit/s before";
  }
}

TEST_F(CompressionSessionTest, PropertiesAreCheckedAndKept) {
  auto session = MakeSession(kVideoCodecTypeH264);
  using V = CompressionPropertyValue;
  EXPECT_EQ(session->SetProperty("NoSuchKey", V::Bool(true)), kCompressionErrPropertyNotSupported);
  EXPECT_EQ(session->SetProperty(kCompressionPropertyAverageBitRate, V::Bool(true)),
            kCompressionErrParameter);
  // The constant is a valid profile, but for HEVC, so an H.264 session must refuse it as
  // unsupported and not as a malformed value.
  EXPECT_EQ(session->SetProperty(kCompressionPropertyProfileLevel,
                                 V::Constant(kProfileLevelHevcMainAuto)),
            kCompressionErrPropertyNotSupported);
  // Limits come in pairs of bytes and seconds, so a list with one number is incomplete.
  EXPECT_EQ(session->SetProperty(kCompressionPropertyDataRateLimits, V::NumberList({1000})),
            kCompressionErrParameter);
  EXPECT_EQ(session->SetProperty(kCompressionPropertyAverageBitRate, V::Number(800000)), 0);
  EXPECT_EQ(
      session->SetProperty(kCompressionPropertyPixelTransferProperties,
                           V::Dictionary({{kPixelTransferDestinationYCbCrMatrix, kColorItuR601}})),
      0);
  V value;
  ASSERT_TRUE(session->GetProperty(kCompressionPropertyAverageBitRate, &value));
  EXPECT_EQ(value.number, 800000);
  // RealTime has not been set on this session, and an unset property reports false instead of a
  // default value.
  EXPECT_FALSE(session->GetProperty(kCompressionPropertyRealTime, &value));
  EXPECT_EQ(V::NumberList({187500, 1}).ToString(), "[187500, 1]");

  CompressionTestControls controls;
  // The forced status applies to the named key alone: RealTime returns -1, while
  // AllowFrameReordering still succeeds just after it.
  controls.property_status = -1;
  controls.property_key = kCompressionPropertyRealTime;
  SetCompressionTestControls(controls);
  EXPECT_EQ(session->SetProperty(kCompressionPropertyRealTime, V::Bool(true)), -1);
  EXPECT_EQ(session->SetProperty(kCompressionPropertyAllowFrameReordering, V::Bool(true)), 0);
  session->Invalidate();
  EXPECT_EQ(session->SetProperty(kCompressionPropertyAverageBitRate, V::Number(1)),
            kCompressionErrInvalidSession);
}

TEST_F(CompressionSessionTest, RefusesBadInputAndRepeatedTimes) {
  std::unique_ptr<CompressionSession> session;
  // Zero is no size, and odd sides do not fit 4:2:0 video, where one chroma sample covers two
  // pixels each way. Each pair breaks the rule in one place, so each check is tested separately.
  for (const auto& size :
       {std::make_pair(0, 240), std::make_pair(321, 240), std::make_pair(320, 241)}) {
    EXPECT_EQ(CompressionSession::Create(size.first, size.second, kVideoCodecTypeH264, nullptr,
                                         &Collector::OnOutput, &collector_, &session),
              kCompressionErrParameter)
        << size.first << "x" << size.second;
  }
  EXPECT_EQ(CompressionSession::Create(320, 240, 0x12345678, nullptr, &Collector::OnOutput,
                                       &collector_, &session),
            kCompressionErrEncoderNotFound);
  EXPECT_EQ(session, nullptr);

  session = MakeSession(kVideoCodecTypeH264);
  // One buffer has the right format and the wrong size, the other the right size and the wrong
  // format, so neither check can hide behind the other.
  PixelBuffer* wrong_size = PixelBuffer::Create(PixelFormat::kNV12FullRange, 160, 120);
  PixelBuffer* wrong_format = PixelBuffer::Create(PixelFormat::kI420, 320, 240);
  EXPECT_EQ(
      session->EncodeFrame(wrong_size, MakeMediaTime(1, 1000), kInvalidMediaTime, false, nullptr),
      kCompressionErrParameter);
  EXPECT_EQ(
      session->EncodeFrame(wrong_format, MakeMediaTime(1, 1000), kInvalidMediaTime, false, nullptr),
      kCompressionErrParameter);
  wrong_size->Release();
  wrong_format->Release();

  Submit(session.get(), 1);
  PixelBuffer* buffer = nullptr;
  ASSERT_EQ(TakePixelBuffer(session->GetPixelBufferPool(), &buffer), 0);
  // Submit has already used 1000 ms for frame 0, so the same time must be refused although the
  // buffer itself is good.
  EXPECT_EQ(
      session->EncodeFrame(buffer, MakeMediaTime(1000, 1000), kInvalidMediaTime, false, nullptr),
      kCompressionErrParameter)
      << "a repeated presentation time was accepted";
  EXPECT_EQ(session->EncodeFrame(buffer, kInvalidMediaTime, kInvalidMediaTime, false, nullptr),
            kCompressionErrParameter);
  buffer->Release();
  EXPECT_EQ(session->CompleteFrames(), 0);
  // Refused frames are reported through the return value and must not reach the callback as well,
  // so the one accepted frame is the only output.
  EXPECT_EQ(collector_.Outputs().size(), 1u);
}

TEST_F(CompressionSessionTest, TestControlsFailEachStep) {
  CompressionTestControls controls;
  controls.create_status = -12915;
  SetCompressionTestControls(controls);
  std::unique_ptr<CompressionSession> session;
  EXPECT_EQ(CompressionSession::Create(320, 240, kVideoCodecTypeH264, nullptr, &Collector::OnOutput,
                                       &collector_, &session),
            -12915);
  EXPECT_EQ(session, nullptr);

  controls = CompressionTestControls();
  controls.encode_status = kCompressionErrInvalidSession;
  // One refusal is armed, so the first EncodeFrame fails and the second succeeds. Both use time
  // 10, which also shows that a refused frame does not use up its presentation time.
  controls.encode_failures = 1;
  SetCompressionTestControls(controls);
  session = MakeSession(kVideoCodecTypeH264);
  PixelBuffer* buffer = nullptr;
  ASSERT_EQ(TakePixelBuffer(session->GetPixelBufferPool(), &buffer), 0);
  FillPattern(buffer, 0);
  EXPECT_EQ(
      session->EncodeFrame(buffer, MakeMediaTime(10, 1000), kInvalidMediaTime, false, nullptr),
      kCompressionErrInvalidSession);
  EXPECT_EQ(session->EncodeFrame(buffer, MakeMediaTime(10, 1000), kInvalidMediaTime, false,
                                 reinterpret_cast<void*>(1)),
            0)
      << "only one refusal was asked for";
  buffer->Release();

  controls = CompressionTestControls();
  // These controls are set after the session was made and still take effect, so the session
  // consults them at the time of each call.
  controls.pool_invalid = true;
  controls.complete_status = -5;
  SetCompressionTestControls(controls);
  EXPECT_EQ(session->GetPixelBufferPool(), nullptr);
  EXPECT_EQ(session->CompleteFrames(), -5);
  // hevc_unavailable is still false here, so this passes only if HEVC encoding is reported as
  // supported.
  EXPECT_TRUE(IsHevcEncodingSupported() || controls.hevc_unavailable);
  EXPECT_TRUE(IsHardwareDecodeSupported(kVideoCodecTypeHevc));
  EXPECT_TRUE(IsHardwareDecodeSupported(kVideoCodecTypeH264));
  EXPECT_FALSE(IsHardwareDecodeSupported(0x61706368));  // 'apch'
  controls.hevc_unavailable = true;
  SetCompressionTestControls(controls);
  EXPECT_FALSE(IsHevcEncodingSupported());
  EXPECT_FALSE(IsHardwareDecodeSupported(kVideoCodecTypeHevc));
  ResetCompressionTestControls();
  // Drains the frame with ref 1 before an output failure is armed, so that it arrives as a real
  // sample and comes first in the outputs.
  EXPECT_EQ(session->CompleteFrames(), 0);

  controls = CompressionTestControls();
  // This failure comes late: submitting and draining both return success, and the error reaches
  // the host solely as the callback's status, with no sample.
  controls.output_status = kCompressionErrEncoderMalfunction;
  SetCompressionTestControls(controls);
  Submit(session.get(), 1, 1);
  EXPECT_EQ(session->CompleteFrames(), 0);
  controls.output_status = 0;
  controls.output_dropped = true;
  SetCompressionTestControls(controls);
  Submit(session.get(), 1, 2);
  EXPECT_EQ(session->CompleteFrames(), 0);

  std::vector<Output> outputs = collector_.Outputs();
  // The outputs are ref 1 encoded, ref 2 failed and ref 3 dropped. The refused EncodeFrame call
  // adds none.
  ASSERT_EQ(outputs.size(), 3u);
  EXPECT_TRUE(outputs[0].has_sample);
  EXPECT_EQ(outputs[1].status, kCompressionErrEncoderMalfunction);
  EXPECT_FALSE(outputs[1].has_sample);
  EXPECT_EQ(outputs[1].frame_ref, 2);
  EXPECT_EQ(outputs[2].flags, kEncodeInfoFrameDropped);
  EXPECT_FALSE(outputs[2].has_sample);
  EXPECT_EQ(outputs[2].frame_ref, 3);
}

// A host may end the session from its own output callback, by invalidating it (and destroying
// it later from another thread) or by destroying it there: the output thread cannot join
// itself, so neither may leave a joinable thread behind or free the state under it.
TEST_F(CompressionSessionTest, TheSessionCanBeEndedFromItsOwnOutputCallback) {
  struct Host {
    static void OnOutput(void* output_ref, void*, int32_t, uint32_t, SampleBuffer*) {
      Host* host = static_cast<Host*>(output_ref);
      // The first callback alone ends the session. Ending it may hand back pending frames through
      // this same function, and those calls must not try to end it again.
      if (host->calls++ > 0) return;
      if (host->destroy) {
        host->session.reset();
      } else {
        host->session->Invalidate();
      }
      // The flag is raised once the ending call has returned, so the waiting test does not touch
      // host.session while the callback is still using it. From here on the callback touches the
      // host and not the session.
      std::lock_guard<std::mutex> lock(host->mutex);
      host->ended = true;
      host->changed.notify_all();
    }
    bool destroy = false;
    std::atomic<int> calls{0};
    std::unique_ptr<CompressionSession> session;
    std::mutex mutex;
    std::condition_variable changed;
    bool ended = false;
  };
  for (bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "destroyed in the callback" : "invalidated in the callback");
    Host host;
    host.destroy = destroy;
    ASSERT_EQ(CompressionSession::Create(320, 240, kVideoCodecTypeH264, nullptr, &Host::OnOutput,
                                         &host, &host.session),
              kCompressionOk);
    // The callback may reset host.session while this thread is still in the steps below, so they
    // go through a copy of the raw pointer.
    CompressionSession* session = host.session.get();
    // Without reordering the codec runs without delay: the first frame comes out on its own.
    ASSERT_EQ(session->SetProperty(kCompressionPropertyAllowFrameReordering,
                                   CompressionPropertyValue::Bool(false)),
              0);
    PixelBuffer* buffer = nullptr;
    ASSERT_EQ(TakePixelBuffer(session->GetPixelBufferPool(), &buffer), kPixelBufferOk);
    FillPattern(buffer, 0);
    EXPECT_EQ(session->EncodeFrame(buffer, MakeMediaTime(1000, 1000), kInvalidMediaTime, true,
                                   nullptr),
              kCompressionOk);
    buffer->Release();
    std::unique_lock<std::mutex> lock(host.mutex);
    host.changed.wait(lock, [&] { return host.ended; });
    lock.unlock();
    // When the callback destroyed the session the pointer is already null and this does nothing.
    // It must not be left to Host's destructor, which would destroy the condition variable and
    // mutex before the session, as members go in reverse order.
    host.session.reset();  // joins the thread when it was only invalidated
  }
}

TEST_F(CompressionSessionTest, InvalidateReturnsEveryPendingFrameAndStopsOutput) {
  auto session = MakeSession(kVideoCodecTypeH264);
  using V = CompressionPropertyValue;
  session->SetProperty(kCompressionPropertyAllowFrameReordering, V::Bool(true));
  constexpr int kFrames = 12;
  Submit(session.get(), kFrames);
  session->Invalidate();
  const size_t after_invalidate = collector_.Outputs().size();
  // Nothing is waited for here: Invalidate itself must have delivered a callback for each of the
  // 12 frames before it returned.
  std::vector<Output> outputs = collector_.Outputs();
  ASSERT_EQ(outputs.size(), static_cast<size_t>(kFrames)) << "a frame record would leak";
  std::vector<int> seen(kFrames + 1, 0);
  for (const Output& out : outputs) {
    ++seen[out.frame_ref];
    // How many frames were encoded before Invalidate depends on timing, so both outcomes are
    // accepted, but a callback without a sample must carry the dropped flag.
    if (!out.has_sample) {
      EXPECT_EQ(out.flags, kEncodeInfoFrameDropped);
    }
  }
  for (int i = 1; i <= kFrames; ++i) EXPECT_EQ(seen[i], 1) << i;

  // An invalidated session has no pool to give, so this buffer is made directly. Its size and
  // format are right, which leaves the session's state as the reason for refusal.
  PixelBuffer* buffer = PixelBuffer::Create(PixelFormat::kNV12FullRange, 320, 240);
  EXPECT_EQ(
      session->EncodeFrame(buffer, MakeMediaTime(5000, 1000), kInvalidMediaTime, false, nullptr),
      kCompressionErrInvalidSession);
  buffer->Release();
  EXPECT_EQ(session->GetPixelBufferPool(), nullptr);
  EXPECT_EQ(session->CompleteFrames(), kCompressionErrInvalidSession);
  session.reset();
  // Destroying the session after Invalidate must add no callback, or a frame would be handed back
  // twice.
  EXPECT_EQ(collector_.Outputs().size(), after_invalidate);
}

}  // namespace
}  // namespace platform
