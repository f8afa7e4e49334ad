/*
 * Tests the sharpening handle through both the cas_* functions and the Cas class: strength and
 * thread limits, kernel choice, refused arguments, in-place work and threaded output. Several
 * tests also check log text, bracketing the calls of interest with CaptureKitLog and TakeKitLog,
 * which share g_log. The expected strings include the bracketed tag and its number, so a changed
 * tag fails them. Planes come from seeded generators, so runs repeat.
 */
#include "kesh/cas.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/rtcore/rtc_base/log_capture_for_test.h"
#include "common/rtcore/rtc_base/log_forwarding.h"
#include "kesh/cpu_features.h"
#include "kesh/pal_pool.h"

namespace kesh {
namespace {

// The library's lines go to the kit's logger; these record them.
std::unique_ptr<rtc::LogCaptureForTest> g_log;
// Call this before the code whose lines are wanted, and before each TakeKitLog, which dereferences
// g_log.
void CaptureKitLog() {
  rtc::ResetLogForwardingForTest();
  g_log = std::make_unique<rtc::LogCaptureForTest>();
}
// Joins the lines with no separator and ends the capture by clearing g_log.
std::string TakeKitLog() {
  std::string text;
  for (const std::string& line : g_log->lines()) text += line;
  g_log.reset();
  return text;
}

// The search resumes one character after each hit, so overlapping matches count: "aa" occurs twice
// in "aaa".
int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Fills the stride padding with random bytes too, not just the visible width.
std::vector<uint8_t> RandomPlane(int stride, int height, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> plane(static_cast<size_t>(stride * height));
  for (uint8_t& v : plane) v = static_cast<uint8_t>(rng());
  return plane;
}

TEST(CasTest, StrengthsOutsideTheRangeRunAsTheDefault) {
  struct Case {
    float requested;
    float used;
  };
  // Both ends of the range are kept: 5.0 and -2.0 stay, 5.1 and -2.01 fall back. NaN has its own
  // case because it compares false with every bound.
  const Case kCases[] = {{5.1f, 0.85f},   {std::numeric_limits<float>::quiet_NaN(), 0.85f},
                         {-2.01f, 0.85f}, {std::numeric_limits<float>::infinity(), 0.85f},
                         {-2.0f, -2.0f},  {5.0f, 5.0f},
                         {0.75f, 0.75f}};
  for (const Case& c : kCases) {
    CaptureKitLog();
    // The first argument is 3, yet the init line below must report cas_planes = 1.
    Cas* cas = cas_create(3, 1, c.requested);
    const std::string out = TakeKitLog();
    ASSERT_NE(nullptr, cas);
    EXPECT_EQ(c.used, cas->strength()) << c.requested;
    char line[128];
    std::snprintf(line, sizeof(line),
                  "]init cas, cas_strength = %f, cas_planes = 1, cas_threads = 1\n", c.used);
    EXPECT_EQ(1, Count(out, line)) << out;
    EXPECT_EQ(1, Count(out, "[KESH-Cas:32]init cas")) << out;
    EXPECT_EQ(0, Count(out, "cpu_mask")) << "level 0 is never written";
    cas_destroy(cas);
  }
  cas_destroy(nullptr);
}

TEST(CasTest, ThreadCountIsOneOrCappedAtTheProcessors) {
  const int32_t cpus = cpu_count();
  // With 8 processors, 2 stays 2 and 1000 becomes 8; with one processor both become 1.
  for (const auto& [requested, used] :
       {std::pair<int32_t, int32_t>{-3, 1}, {0, 1}, {1, 1}, {2, std::min(2, cpus)}, {1000, cpus}}) {
    Cas cas(1, requested, 0.75f);
    EXPECT_EQ(used, cas.threads()) << requested;
  }
}

TEST(CasTest, PicksTheHighestKernelTheProcessorRuns) {
  CaptureKitLog();
  Cas cas(1, 1, 0.75f);
  const std::string out = TakeKitLog();
  CasKernel expected = &cas_kernel_c;
  // The order matters: the AVX-512 check comes last and overrides AVX2. The AVX2 log line is still
  // expected when AVX-512 is picked.
  if (cpu_has_avx2()) expected = &cas_kernel_avx2;
  if (cpu_has_avx512()) expected = &cas_kernel_avx512;
  EXPECT_EQ(expected, cas.kernel());
  EXPECT_EQ(cpu_has_avx2() ? 1 : 0, Count(out, "[KESH-Cas:41]cas: CPU can support AVX2\n"));
  EXPECT_EQ(cpu_has_avx512() ? 1 : 0, Count(out, "[KESH-Cas:48]cas: CPU can support AVX512\n"));
}

TEST(CasTest, RefusesBadPlanesWithoutWriting) {
  Cas* cas = cas_create(1, 1, 0.75f);
  std::vector<uint8_t> src = RandomPlane(32, 8, 1);
  std::vector<uint8_t> dst(src.size(), 9);
  struct Case {
    const char* name;
    const uint8_t* src;
    int32_t src_stride;
    uint8_t* dst;
    int32_t dst_stride;
    int32_t width;
    int32_t height;
  };
  // Each case spoils one argument of a good 32x8 call; a stride of 31 is one byte short of the
  // width.
  const Case kCases[] = {
      {"null source", nullptr, 32, dst.data(), 32, 32, 8},
      {"null destination", src.data(), 32, nullptr, 32, 32, 8},
      {"short source stride", src.data(), 31, dst.data(), 32, 32, 8},
      {"short destination stride", src.data(), 32, dst.data(), 31, 32, 8},
      {"zero width", src.data(), 32, dst.data(), 32, 0, 8},
      {"zero height", src.data(), 32, dst.data(), 32, 32, 0},
      {"negative height in place", src.data(), 32, src.data(), 32, 32, -1},
  };
  // The last case passes src as its own destination, so src needs a snapshot as well.
  const std::vector<uint8_t> src_before = src;
  for (const Case& c : kCases) {
    EXPECT_EQ(kCasErrArguments,
              cas_process_luma(cas, c.src, c.src_stride, c.dst, c.dst_stride, c.width, c.height))
        << c.name;
  }
  EXPECT_EQ(std::vector<uint8_t>(src.size(), 9), dst);
  EXPECT_EQ(src_before, src);
  EXPECT_EQ(kCasErrNoHandle, cas_process_luma(nullptr, src.data(), 32, dst.data(), 32, 32, 8));
  cas_destroy(cas);
}

// In place sharpens from a work copy: the result is the out-of-place one. Only a new height or
// stride replaces the copy (and says so once); a new width alone keeps it.
TEST(CasTest, InPlaceFollowsHeightAndStrideOfThePlane) {
  Cas* cas = cas_create(1, 1, 0.75f);
  std::vector<uint8_t> plane = RandomPlane(64, 40, 2);
  std::vector<uint8_t> expected(plane.size());
  // The reference must be made first, since the in-place call overwrites its source.
  ASSERT_EQ(kCasOk, cas_process_luma(cas, plane.data(), 64, expected.data(), 64, 64, 40));

  // Six in-place calls follow and only two may log a change, so the first use of the copy must be
  // silent.
  CaptureKitLog();
  ASSERT_EQ(kCasOk, cas_process_luma(cas, plane.data(), 64, plane.data(), 64, 64, 40));
  EXPECT_EQ(expected, plane);
  EXPECT_EQ(kCasOk, cas_process_luma(cas, plane.data(), 64, plane.data(), 64, 60, 40));  // width
  EXPECT_EQ(kCasOk, cas_process_luma(cas, plane.data(), 64, plane.data(), 64, 64, 40));
  EXPECT_EQ(kCasOk, cas_process_luma(cas, plane.data(), 64, plane.data(), 64, 64, 30));  // height
  EXPECT_EQ(kCasOk, cas_process_luma(cas, plane.data(), 64, plane.data(), 64, 64, 30));
  EXPECT_EQ(kCasOk, cas_process_luma(cas, plane.data(), 48, plane.data(), 48, 48, 30));  // stride
  std::string out = TakeKitLog();
  EXPECT_EQ(2, Count(out, "Cas pixel size changed")) << out;
  EXPECT_EQ(1, Count(out,
                     "[KESH-process_luma:154]Cas pixel size changed, last[64x40, stride 64], "
                     "curr[64x30, stride 64]\n"))
      << out;
  EXPECT_EQ(1, Count(out, "last[64x30, stride 64], curr[48x30, stride 48]")) << out;
  cas_destroy(cas);
}

// Bands on the worker pool give the plane a single thread gives, in place and not.
TEST(CasTest, ThreadedSharpeningMatchesOneThread) {
  // Threads are capped at the processor count, so one processor would leave nothing to compare.
  if (cpu_count() < 2) GTEST_SKIP() << "one processor";
  Cas one(1, 1, 0.75f);
  Cas many(1, 4, 0.75f);
  ASSERT_GT(many.threads(), 1);
  // The small planes give very few rows to share: with height 3, fewer than the four threads
  // requested.
  for (const auto& [width, height] : {std::pair<int, int>{1280, 720}, {37, 5}, {200, 3}}) {
    const int stride = width + 16;
    std::vector<uint8_t> src = RandomPlane(stride, height, width);
    std::vector<uint8_t> a(src.size()), b(src.size());
    // This method takes the strength between width and height, unlike cas_process_luma.
    ASSERT_EQ(kCasOk, one.process_luma(src.data(), stride, a.data(), stride, width, 0.75f, height));
    ASSERT_EQ(kCasOk,
              many.process_luma(src.data(), stride, b.data(), stride, width, 0.75f, height));
    EXPECT_EQ(a, b) << width << "x" << height;
    // Runs last because it overwrites src, the input of both earlier calls.
    ASSERT_EQ(kCasOk,
              many.process_luma(src.data(), stride, src.data(), stride, width, 0.75f, height));
    // Compares visible pixels only: the padding in src began as random bytes, while that in a
    // began as zeros.
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        ASSERT_EQ(a[y * stride + x], src[y * stride + x]) << x << "," << y;
      }
    }
  }
}

}  // namespace
}  // namespace kesh
