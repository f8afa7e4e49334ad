// The screen-content kernels against their portable versions: block sums, frame features and
// histograms, the feature-index set-up and fill, the transposes and the eight-position SADs.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "codec/h264/encoder/screen_block_feature.h"
#include "codec/h264/encoder/x86/kernel_check.h"
#include "codec/h264/encoder/x86/screen_feature.h"
#include "codec/h264/encoder/x86/screen_line_search.h"

namespace PikeCommon {
namespace {

using kernel_check::ForEachBlock;
using kernel_check::SampleArea;

// Compares each kernel with a reference result for the same input: the portable function for block
// sums, frame features and the feature index, and plain loops written here for the transposes and
// the eight-position SADs. Case tables feed the parameterised suites, so one test body serves
// several block sizes and instruction sets, and a test is skipped when the CPU lacks the flag it
// names. Only the feature index has an order of calls: the set-up turns counts into bucket
// cursors, and the fill then consumes and advances those cursors.
struct SingleCase {
  const char* name;
  PikeEnc::PSumOfSingleBlockFunc kernel;
  PikeEnc::PSumOfSingleBlockFunc oracle;
  int32_t size;
};

const SingleCase kSingleCases[] = {
    {"sum8x8_sse2", &SumOf8x8SingleBlock_sse2, &PikeEnc::SumOf8x8SingleBlock_c, 8},
    {"sum16x16_sse2", &SumOf16x16SingleBlock_sse2, &PikeEnc::SumOf16x16SingleBlock_c, 16},
};

class SingleBlockSum : public ::testing::TestWithParam<SingleCase> {};

TEST_P(SingleBlockSum, EqualsPortable) {
  const SingleCase& c = GetParam();
  MORVO_SKIP_UNLESS_CPU(kCpuSse2, c.name);
  ForEachBlock(c.size, c.size, 0, [&](SampleArea& b, const std::string& trace) {
    ASSERT_EQ(c.oracle(b.origin(), b.stride()), c.kernel(b.origin(), b.stride())) << trace;
  });
}

INSTANTIATE_TEST_SUITE_P(X86, SingleBlockSum, ::testing::ValuesIn(kSingleCases),
                         kernel_check::CaseName());

struct FrameCase {
  const char* name;
  uint32_t flags;
  PikeEnc::PSumOfBlockOfFrameFunc kernel;
  PikeEnc::PSumOfBlockOfFrameFunc oracle;
  int32_t block;
  bool width_of_eight;  // the member needs a width that is a multiple of 8
};

const FrameCase kFrameCases[] = {
    {"frame8x8_sse2", kCpuSse2, &SumOf8x8BlockOfFrame_sse2, &PikeEnc::SumOf8x8BlockOfFrame_c, 8,
     false},
    {"frame16x16_sse2", kCpuSse2, &SumOf16x16BlockOfFrame_sse2, &PikeEnc::SumOf16x16BlockOfFrame_c,
     16, false},
    {"frame8x8_sse4", kCpuSse41, &SumOf8x8BlockOfFrame_sse4, &PikeEnc::SumOf8x8BlockOfFrame_c, 8,
     true},
    {"frame16x16_sse4", kCpuSse41, &SumOf16x16BlockOfFrame_sse4, &PikeEnc::SumOf16x16BlockOfFrame_c,
     16, true},
};

class FrameFeatures : public ::testing::TestWithParam<FrameCase> {};

// Features and histograms of pictures allocated to their exact size (the picture is the block
// size wider and taller than the positions), random and flat white.
TEST_P(FrameFeatures, EqualsPortable) {
  const FrameCase& c = GetParam();
  MORVO_SKIP_UNLESS_CPU(c.flags, c.name);
  std::mt19937 random(kernel_check::Seed());
  // Widths 1, 3 and 13 go only to the members that accept a width which is not a multiple of 8.
  const std::vector<int32_t> widths =
      c.width_of_eight ? std::vector<int32_t>{8, 16, 40} : std::vector<int32_t>{1, 3, 8, 13, 40};
  for (bool white : {false, true}) {
    for (int32_t width : widths) {
      for (int32_t height : {1, 2, 9, 17}) {
        for (int32_t extra : {0, 5}) {
          SCOPED_TRACE(testing::Message() << (white ? "white " : "random ") << width << "x"
                                          << height << " stride +" << extra);
          const int32_t stride = width + c.block - 1 + 1 + extra;
          // The last row drops its `extra` bytes, so the buffer ends with the picture. Width 1,
          // height 1, block 8 and extra 5 give stride 14 and 8 rows: 14 * 8 - 5 = 107 bytes.
          std::vector<uint8_t> plane(static_cast<size_t>(stride) * (height + c.block - 1) - extra);
          for (uint8_t& v : plane) v = white ? 255 : static_cast<uint8_t>(random());
          const size_t n = static_cast<size_t>(width) * height;
          std::vector<uint16_t> got(n), want(n);
          // Both block sizes get a histogram of the 16x16 length, zeroed on construction.
          // Comparing its full length also catches a count placed in a bin that the portable
          // version leaves empty.
          std::vector<uint32_t> got_counts(PikeEnc::kFeatureValueCount16x16);
          std::vector<uint32_t> want_counts(got_counts.size());
          c.kernel(plane.data(), width, height, stride, got.data(), got_counts.data());
          c.oracle(plane.data(), width, height, stride, want.data(), want_counts.data());
          ASSERT_EQ(want, got);
          ASSERT_EQ(want_counts, got_counts);
          // On a white picture every position has the same feature, so a single bin must hold all
          // n of them. The 16x16 value lies above 32767, so it also shows whether features are
          // handled as unsigned 16-bit numbers.
          if (white) {
            const uint32_t value = 255u * c.block * c.block;  // 16320 or 65280
            EXPECT_EQ(value, got[0]);
            EXPECT_EQ(n, got_counts[value]);
          }
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(X86, FrameFeatures, ::testing::ValuesIn(kFrameCases),
                         kernel_check::CaseName());

// The bucket set-up and the fill against the portable versions over the same features: runs of
// empty values (also four in a row, taken in one step) and a value count that is not a multiple
// of four.
TEST(FeatureIndex, SetUpAndFillEqualPortable) {
  MORVO_SKIP_UNLESS_CPU(kCpuSse2, "hash_sse2");
  std::mt19937 random(kernel_check::Seed());
  for (int32_t values : {7, PikeEnc::kFeatureValueCount8x8}) {
    const int32_t width = 12, height = 5;
    std::vector<uint16_t> features(width * height);
    // The three spare zero entries keep a four-count load inside the buffer even when it starts at
    // the last value: with 7 values, entries 6 to 9 exist.
    std::vector<uint32_t> counts(values + 3);
    for (uint16_t& f : features) {
      // Clustered values leave long empty runs.
      f = static_cast<uint16_t>((random() % 6) * (values / 6) + (random() % 2));
      ++counts[f];
    }
    // Each feature takes two 16-bit entries, so the 60 positions need 120.
    std::vector<uint16_t> locations(2 * features.size());
    std::vector<uint16_t*> starts(values + 1), cursors(values + 1);
    std::vector<uint16_t*> want_starts(values + 1), want_cursors(values + 1);
    InitializeHashforFeature_sse2(counts.data(), locations.data(), values, starts.data(),
                                  cursors.data());
    // Both set-ups receive the same `locations` base, so the bucket pointers they produce can be
    // compared directly.
    PikeEnc::InitializeHashforFeature_c(counts.data(), locations.data(), values, want_starts.data(),
                                        want_cursors.data());
    ASSERT_EQ(want_starts, starts);
    ASSERT_EQ(want_cursors, cursors);
    std::vector<uint16_t> want_locations(locations.size());
    std::vector<uint16_t*> c_cursors(values + 1);
    for (int32_t v = 0; v < values; ++v) {
      // The portable fill needs a buffer of its own, or it would overwrite the result under test.
      // Each cursor is therefore moved to the same element offset in `want_locations`; a bucket
      // that starts at entry 24 of one buffer starts at entry 24 of the other.
      c_cursors[v] = want_locations.data() + (want_cursors[v] - locations.data());
    }
    // The fill advances `cursors` in place while `starts` keeps the original bucket positions,
    // which is what the cursor checks below rely on.
    FillQpelLocationByFeatureValue_sse2(features.data(), width, height, cursors.data());
    PikeEnc::FillQpelLocationByFeatureValue_c(features.data(), width, height, c_cursors.data());
    ASSERT_EQ(want_locations, locations);
    // Every cursor ends where the next value's bucket starts.
    for (int32_t v = 0; v + 1 < values; ++v) ASSERT_EQ(starts[v + 1], cursors[v]) << v;
    // The last value has no following bucket, so its cursor is checked against the end of the
    // buffer. This also holds when the last bucket is empty.
    EXPECT_EQ(locations.data() + locations.size(), cursors[values - 1]);
  }
}

typedef void (*TransposeFunc)(uint8_t*, int32_t, const uint8_t*, int32_t);
typedef void (*TransposeColumnFunc)(uint8_t*, int32_t, const uint8_t*, int32_t, int32_t);

struct TransposeCase {
  const char* name;
  TransposeFunc block;
  TransposeColumnFunc column;
  int32_t size;
};

const TransposeCase kTransposeCases[] = {
    {"transpose16_sse2", &TransposeBlock16x16_sse2, &TransposeBlockColumn16_sse2, 16},
    {"transpose8_mmx", &TransposeBlock8x8_mmx, &TransposeBlockColumn8_mmx, 8},
};

class Transpose : public ::testing::TestWithParam<TransposeCase> {};

TEST_P(Transpose, ColumnsAreTransposedBlocks) {
  const TransposeCase& c = GetParam();
  // The 8x8 member is gated on SSE2 despite its name, because its implementation uses SSE2
  // instructions.
  MORVO_SKIP_UNLESS_CPU(kCpuSse2, c.name);
  const int32_t n = c.size;
  for (int32_t count : {1, 3}) {
    ForEachBlock(n, n * count, 0, [&](SampleArea& src, const std::string& trace) {
      // The destination has n rows of n * count bytes plus 7 marker bytes. With n = 16 and count =
      // 3 the stride is 55, and the sample at source row 20, column 3 must arrive at dst[3 * 55 +
      // 20].
      const int32_t dst_stride = n * count + 7;
      std::vector<uint8_t> dst(static_cast<size_t>(dst_stride) * n, 0xA5);
      c.column(dst.data(), dst_stride, src.origin(), src.stride(), count);
      for (int32_t y = 0; y < n * count; ++y) {
        for (int32_t x = 0; x < n; ++x) {
          ASSERT_EQ(src.origin()[y * src.stride() + x], dst[x * dst_stride + y]) << trace;
        }
      }
      // Nothing outside the transposed columns is written.
      for (int32_t x = 0; x < n; ++x) ASSERT_EQ(0xA5, dst[x * dst_stride + n * count]) << trace;
      // A column of one block must equal the single-block member. The whole buffers are compared,
      // so the marker bytes after each row count too.
      if (count == 1) {
        std::vector<uint8_t> single(dst.size(), 0xA5);
        c.block(single.data(), dst_stride, src.origin(), src.stride());
        ASSERT_EQ(dst, single) << trace;
      }
    });
  }
}

INSTANTIATE_TEST_SUITE_P(X86, Transpose, ::testing::ValuesIn(kTransposeCases),
                         kernel_check::CaseName());

typedef uint32_t (*SadEightFunc)(const uint8_t*, int32_t, const uint8_t*, int32_t, const uint16_t*,
                                 int32_t*);

struct SadEightCase {
  const char* name;
  SadEightFunc kernel;
  int32_t size;
};

const SadEightCase kSadEightCases[] = {
    {"sad8pos16x16_sse41", &SadEightPositions16x16_sse41, 16},
    {"sad8pos8x8_sse41", &SadEightPositions8x8_sse41, 8},
};

// The exact minimum over the eight positions (saturated at 65535 for the 8x8 member) and the
// lowest index reaching it.
uint32_t SadEightOracle(const uint8_t* block, int32_t bs, const uint8_t* ref, int32_t rs,
                        const uint16_t* costs, int32_t n, int32_t* index) {
  // Starting at the largest 32-bit value makes position 0 always accepted, so the index is set on
  // every call.
  uint32_t best = 0xFFFFFFFF;
  for (int32_t j = 0; j < 8; ++j) {
    uint32_t s = costs[j];
    for (int32_t y = 0; y < n; ++y) {
      for (int32_t x = 0; x < n; ++x) s += std::abs(block[y * bs + x] - ref[y * rs + x + j]);
    }
    // Clamping once at the end matches a kernel that saturates at each addition, because no term
    // is negative. A cost of 65000 plus a SAD of 16320 is 81320, which becomes 65535 either way.
    if (n == 8) s = std::min<uint32_t>(s, 0xFFFF);
    // The strict comparison keeps the earlier position on a tie, including a tie between saturated
    // sums.
    if (s < best) {
      best = s;
      *index = j;
    }
  }
  return best;
}

class SadEightPositions : public ::testing::TestWithParam<SadEightCase> {};

TEST_P(SadEightPositions, EqualsOracle) {
  const SadEightCase& c = GetParam();
  MORVO_SKIP_UNLESS_CPU(kCpuSse41, c.name);
  std::mt19937 random(kernel_check::Seed());
  // Block rows are read 16 bytes wide, reference rows 16 (8x8) or 24 (16x16) bytes wide.
  const int32_t ref_width = c.size == 16 ? 24 : 16;
  // Blocks are 16 wide even for the 8x8 member, to cover its 16-byte row loads. The second area of
  // the pair is unused because the reference may need 24 bytes per row.
  kernel_check::ForEachBlockPair(
      16, c.size, 0, [&](SampleArea& s, SampleArea& r, const std::string& trace) {
        (void)r;
        // The reference stride takes the sign of the block stride, so negative strides are tried
        // on both inputs.
        SampleArea ref(ref_width, c.size, s.stride() < 0 ? -64 : 64, 3, 0);
        ref.Fill(kernel_check::Pattern::kRandom, false, random);
        if (random() % 3 == 0) {
          // A repeated exact match: the lowest of its positions must win.
          for (int32_t y = 0; y < c.size; ++y) {
            for (int32_t x = 0; x < ref_width; ++x) {
              // The row repeats two samples, so positions 0, 2, 4 and 6 share one SAD and 1, 3, 5
              // and 7 another. Within each group only the cost decides.
              ref.origin()[y * ref.stride() + x] = s.origin()[y * s.stride() + (x % 2)];
            }
          }
        }
        alignas(16) uint16_t costs[8];
        // Small costs let the SAD decide, while costs from the full 16-bit range push sums past
        // 65535.
        for (uint16_t& cost : costs)
          cost = static_cast<uint16_t>(random() % (random() % 2 ? 40 : 65536));
        int32_t got_index = -1, want_index = -1;
        const uint32_t want = SadEightOracle(s.origin(), s.stride(), ref.origin(), ref.stride(),
                                             costs, c.size, &want_index);
        ASSERT_EQ(want,
                  c.kernel(s.origin(), s.stride(), ref.origin(), ref.stride(), costs, &got_index))
            << trace;
        ASSERT_EQ(want_index, got_index) << trace;
      });
}

TEST_P(SadEightPositions, WhiteAgainstBlackDoesNotWrap) {
  const SadEightCase& c = GetParam();
  MORVO_SKIP_UNLESS_CPU(kCpuSse41, c.name);
  std::vector<uint8_t> white(16 * 16, 255), black(16 * 24, 0);
  alignas(16) uint16_t zero[8] = {};
  int32_t index = -1;
  // All eight positions tie at 65280 (16x16) or 16320 (8x8), so index 0 must be returned.
  EXPECT_EQ(255u * c.size * c.size, c.kernel(white.data(), 16, black.data(), 24, zero, &index));
  EXPECT_EQ(0, index);
  // A costly candidate stays costly: 8x8 sums saturate instead of wrapping past 65535.
  alignas(16) uint16_t costs[8] = {65000, 65000, 65000, 65000, 65000, 65000, 65000, 100};
  // Position 7 totals 65380 for 16x16 and 16420 for 8x8. In wrapping 16-bit sums the others would
  // come to 64744 and 15784 and win wrongly.
  const uint32_t want = 100 + 255u * c.size * c.size;
  EXPECT_EQ(want, c.kernel(white.data(), 16, black.data(), 24, costs, &index));
  EXPECT_EQ(7, index);
}

INSTANTIATE_TEST_SUITE_P(X86, SadEightPositions, ::testing::ValuesIn(kSadEightCases),
                         kernel_check::CaseName());

}  // namespace
}  // namespace PikeCommon
