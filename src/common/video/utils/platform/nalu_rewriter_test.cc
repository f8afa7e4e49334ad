/*
 * Checks the Annex B rewriter from both ends: against hand-computed layouts of synthetic samples,
 * and by decoding what a real compression session produced. Helper functions build NAL units and
 * wrap them into samples, so a table case needs only sizes. Failure cases break one stage of the
 * rewrite each and expect false together with a null index. The round trip collects rewritten
 * frames from the session's callback under a lock, then decodes them after the session is gone.
 */
#include "common/video/utils/platform/nalu_rewriter.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/video/pixel_buffer_pool.h"
#include "platform/video_compression/compression_session.h"
#include "platform/video_compression/compression_test_support.h"
#include "platform/video_compression/sample_buffer.h"

namespace avbase {
namespace {

using platform::BlockBuffer;
using platform::MakeLengthPrefixedBlock;
using platform::MakeMediaTime;
using platform::SampleBuffer;
using platform::VideoFormatDescription;

constexpr int32_t kH264 = 3;
constexpr int32_t kHevc = 4;

// Filler bytes of 0xAB cannot be mistaken for a start code. Size 0 gives an empty unit without the
// header byte.
std::vector<uint8_t> Nal(uint8_t header, size_t size) {
  std::vector<uint8_t> nal(size, 0xAB);
  if (size > 0) nal[0] = header;
  return nal;
}

// `segments` splits the data to make it non-contiguous. `length_size` goes only into the
// description, so a value other than 4 tests the check of the declared prefix size.
SampleBuffer MakeSample(uint32_t codec, std::vector<std::vector<uint8_t>> parameter_sets,
                        const std::vector<std::vector<uint8_t>>& nal_units, size_t segments = 1,
                        int length_size = 4) {
  auto format = std::make_shared<VideoFormatDescription>(codec, 64, 64, std::move(parameter_sets),
                                                         length_size);
  return SampleBuffer(format, MakeLengthPrefixedBlock(nal_units, segments),
                      MakeMediaTime(1000, 1000), MakeMediaTime(1000, 1000));
}

struct RewriteCase {
  const char* name;
  uint32_t codec;
  int32_t codec_type;
  bool key;
  // Sizes in bytes; the contents are generated by the test.
  std::vector<size_t> parameter_sets;
  std::vector<size_t> nal_units;
  size_t segments;
  // The sum of the units written plus 4 bytes of start code for each.
  size_t expected_size;
  std::vector<uint64_t> offsets;
  std::vector<uint64_t> lengths;
};

TEST(NaluRewriterTest, WritesStartCodesParameterSetsAndIndex) {
  // In the first case 10 + 4 + 1000 bytes and three start codes make 1026. The offsets are 4, then
  // 4 + 10 + 4 = 18, then 18 + 4 + 4 = 26.
  const RewriteCase kCases[] = {
      {"h264 key frame",
       platform::kVideoCodecTypeH264,
       kH264,
       true,
       {10, 4},
       {1000},
       1,
       1026,
       {4, 18, 26},
       {10, 4, 1000}},
      {"h264 delta frame skips parameter sets",
       platform::kVideoCodecTypeH264,
       kH264,
       false,
       {10, 4},
       {1000},
       1,
       1004,
       {4},
       {1000}},
      {"two nal units",
       platform::kVideoCodecTypeH264,
       kH264,
       false,
       {10, 4},
       {5, 7},
       1,
       20,
       {4, 13},
       {5, 7}},
      {"hevc key frame, three parameter sets",
       platform::kVideoCodecTypeHevc,
       kHevc,
       true,
       {20, 30, 6},
       {100},
       1,
       172,
       {4, 28, 62, 72},
       {20, 30, 6, 100}},
      {"non-contiguous data is flattened",
       platform::kVideoCodecTypeH264,
       kH264,
       false,
       {10, 4},
       {300, 200, 7},
       3,
       519,
       {4, 308, 512},
       {300, 200, 7}},
  };
  for (const RewriteCase& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<uint8_t>> sets;
    for (size_t i = 0; i < c.parameter_sets.size(); ++i) {
      // Each set gets its own header byte, so sets written in the wrong order would be noticed.
      sets.push_back(Nal(static_cast<uint8_t>(0x60 + i), c.parameter_sets[i]));
    }
    std::vector<std::vector<uint8_t>> units;
    for (size_t size : c.nal_units) units.push_back(Nal(0x41, size));
    const SampleBuffer sample = MakeSample(c.codec, sets, units, c.segments);
    rtc::Buffer out;
    // Old contents must be discarded; if they stayed, the size would be 5 too large.
    out.SetData(reinterpret_cast<const uint8_t*>("stale"), 5);
    std::unique_ptr<NalUnitIndex> index;
    ASSERT_TRUE(RewriteSampleToAnnexB(&sample, c.key, &out, &index, c.codec_type));
    ASSERT_NE(index, nullptr);
    ASSERT_EQ(out.size(), c.expected_size);
    ASSERT_EQ(index->count(), c.offsets.size());
    // Parameter sets first (in description order), then the sample's units.
    std::vector<std::vector<uint8_t>> expected = c.key ? sets : std::vector<std::vector<uint8_t>>();
    expected.insert(expected.end(), units.begin(), units.end());
    for (size_t i = 0; i < c.offsets.size(); ++i) {
      EXPECT_EQ(index->offset(i), c.offsets[i]) << i;
      EXPECT_EQ(index->length(i), c.lengths[i]) << i;
      // The rewriter fills only offsets and lengths, so these two arrays keep their zeros.
      EXPECT_EQ(index->time_diff(i), 0);
      EXPECT_EQ(index->payload_type(i), 0);
      // The offset points past the start code, which therefore occupies the 4 bytes before it.
      const uint8_t* at = out.data() + index->offset(i);
      EXPECT_EQ(std::vector<uint8_t>(at - 4, at), (std::vector<uint8_t>{0, 0, 0, 1}));
      EXPECT_EQ(std::vector<uint8_t>(at, at + index->length(i)), expected[i]);
    }
  }
}

TEST(NaluRewriterTest, FailuresReturnFalseWithoutIndexOrOverread) {
  const std::vector<std::vector<uint8_t>> sets = {Nal(0x67, 10), Nal(0x68, 4)};
  auto run = [](const SampleBuffer* sample, bool key, int32_t codec_type = kH264) {
    rtc::Buffer out;
    // Starts with a real index, so the null check proves that the rewriter cleared it.
    auto index = std::make_unique<NalUnitIndex>();
    const bool ok = RewriteSampleToAnnexB(sample, key, &out, &index, codec_type);
    EXPECT_EQ(index, nullptr) << "a failure left an index";
    return ok;
  };

  SampleBuffer no_description(nullptr, MakeLengthPrefixedBlock({Nal(0x41, 8)}),
                              MakeMediaTime(0, 1000), MakeMediaTime(0, 1000));
  EXPECT_FALSE(run(&no_description, true));

  // An H.264 description is asked for HEVC parameter sets, which makes the very first query fail.
  SampleBuffer wrong_accessor = MakeSample(platform::kVideoCodecTypeH264, sets, {Nal(0x41, 8)});
  EXPECT_FALSE(run(&wrong_accessor, true, kHevc));

  SampleBuffer query_fails = MakeSample(platform::kVideoCodecTypeH264, sets, {Nal(0x41, 8)});
  query_fails.GetFormatDescription()->FailParameterSetQueryAt(2);  // count, SPS ok; PPS fails
  // Has to be a key frame: a delta frame stops after the count query and would never reach the
  // failing one.
  EXPECT_FALSE(run(&query_fails, true));

  SampleBuffer three_byte_lengths =
      MakeSample(platform::kVideoCodecTypeH264, sets, {Nal(0x41, 8)}, 1, 3);
  EXPECT_FALSE(run(&three_byte_lengths, false));

  SampleBuffer no_block(
      std::make_shared<VideoFormatDescription>(platform::kVideoCodecTypeH264, 64, 64, sets),
      nullptr, MakeMediaTime(0, 1000), MakeMediaTime(0, 1000));
  EXPECT_FALSE(run(&no_block, false));

  // Two segments are needed, because a contiguous block is never flattened.
  SampleBuffer flatten_fails =
      MakeSample(platform::kVideoCodecTypeH264, sets, {Nal(0x41, 8), Nal(0x41, 8)}, 2);
  flatten_fails.GetDataBuffer()->FailFlatten(true);
  EXPECT_FALSE(run(&flatten_fails, false));

  SampleBuffer pointer_fails = MakeSample(platform::kVideoCodecTypeH264, sets, {Nal(0x41, 8)});
  pointer_fails.GetDataBuffer()->FailDataPointer(true);
  EXPECT_FALSE(run(&pointer_fails, false));

  // Lengths running past the data, and a length field cut short.
  const std::vector<std::vector<uint8_t>> bad_data = {
      {0, 0, 0, 9, 0x41, 1, 2, 3},
      {0, 0, 0, 1, 0x41, 0, 0},
      {0xFF, 0xFF, 0xFF, 0xFF, 0x41},
  };
  // The first entry announces 9 bytes with 4 left. The second holds a complete one-byte unit and
  // then 2 bytes, too few for a length. The third announces 4294967295 bytes with 1 left. As key
  // frames, they fail after the parameter sets have already been written.
  for (const auto& bytes : bad_data) {
    SampleBuffer bad(
        std::make_shared<VideoFormatDescription>(platform::kVideoCodecTypeH264, 64, 64, sets),
        std::make_shared<BlockBuffer>(std::vector<std::vector<uint8_t>>{bytes}),
        MakeMediaTime(0, 1000), MakeMediaTime(0, 1000));
    EXPECT_FALSE(run(&bad, true));
  }
}

TEST(NaluRewriterTest, IndexGrowsKeepingEntriesAndNeverShrinks) {
  NalUnitIndex index;
  index.VerifyAndAllocate(2);
  index.Set(0, 4, 10);
  index.Set(1, 18, 4);
  index.VerifyAndAllocate(4);
  ASSERT_EQ(index.count(), 4);
  EXPECT_EQ(index.offset(1), 18u);
  EXPECT_EQ(index.length(0), 10u);
  EXPECT_EQ(index.offset(3), 0u);
  // A smaller request is ignored, so entries 0 to 3 stay valid.
  index.VerifyAndAllocate(1);
  EXPECT_EQ(index.count(), 4);
}

// The real round trip: the compression session's samples, rewritten, decode without errors.
class SessionOutput {
 public:
  // `self` is the collector passed to Create. The rewrite works on local objects and a constant
  // codec type, so the lock is needed only for adding the finished bytes to the shared list.
  static void OnOutput(void* self, void*, int32_t status, uint32_t flags, SampleBuffer* sample) {
    auto* me = static_cast<SessionOutput*>(self);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(flags, 0u);
    if (sample == nullptr) return;
    // A sample without attachments counts as a delta frame and gets no parameter sets.
    const bool key = sample->HasAttachments() && !sample->AttachmentNotSync();
    rtc::Buffer out;
    std::unique_ptr<NalUnitIndex> index;
    EXPECT_TRUE(RewriteSampleToAnnexB(sample, key, &out, &index, me->codec_type_));
    std::lock_guard<std::mutex> lock(me->mutex_);
    me->units_.emplace_back(out.data(), out.data() + out.size());
  }
  explicit SessionOutput(int32_t codec_type) : codec_type_(codec_type) {}
  std::vector<std::vector<uint8_t>> units() {
    // Returns a copy taken under the lock, so the caller can read it without holding the mutex.
    std::lock_guard<std::mutex> lock(mutex_);
    return units_;
  }

 private:
  const int32_t codec_type_;
  std::mutex mutex_;
  std::vector<std::vector<uint8_t>> units_;
};

TEST(NaluRewriterTest, RewrittenSessionOutputDecodesAt720p) {
  struct Case {
    uint32_t codec;
    int32_t codec_type;
  };
  for (const Case& c :
       {Case{platform::kVideoCodecTypeH264, kH264}, Case{platform::kVideoCodecTypeHevc, kHevc}}) {
    SCOPED_TRACE(c.codec_type);
    SessionOutput output(c.codec_type);
    // Declared after `output`, so it is destroyed first if an assertion leaves the test early; the
    // callback's target outlives the session.
    std::unique_ptr<platform::CompressionSession> session;
    ASSERT_EQ(platform::CompressionSession::Create(1280, 720, c.codec, nullptr,
                                                   &SessionOutput::OnOutput, &output, &session),
              0);
    constexpr int kFrames = 6;
    for (int i = 0; i < kFrames; ++i) {
      platform::PixelBuffer* buffer = nullptr;
      ASSERT_EQ(platform::TakePixelBuffer(session->GetPixelBufferPool(), &buffer), 0);
      platform::FillPattern(buffer, i);
      // Frame 3 is forced to be a key frame, which puts parameter sets in the middle of the stream
      // too. Timestamps rise by 40 ms from 1.
      EXPECT_EQ(session->EncodeFrame(buffer, MakeMediaTime(40 * i + 1, 1000),
                                     platform::kInvalidMediaTime, i == 3, nullptr),
                0);
      buffer->Release();
    }
    // Waits for pending frames, so that all six are in the list before it is decoded.
    ASSERT_EQ(session->CompleteFrames(), 0);
    session.reset();
    EXPECT_EQ(platform::DecodeAll(c.codec_type == kHevc, output.units(), 1280, 720), kFrames);
  }
}

}  // namespace
}  // namespace avbase
