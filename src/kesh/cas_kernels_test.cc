#include "kesh/cas_kernels.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "kesh/cpu_features.h"

namespace kesh {
namespace {

// A plane of `width` x `height` at `offset` bytes past a 64-byte boundary, rows `stride`
// apart, surrounded by guard bytes.
class Plane {
 public:
  static constexpr uint8_t kGuard = 0xA5;
  static constexpr int kPad = 64;

  Plane(int width, int height, int stride, int offset)
      : width_(width),
        height_(height),
        stride_(stride),
        offset_(offset),
        bytes_(static_cast<size_t>(kPad * 3 + offset + stride * height), kGuard) {}

  uint8_t* data() { return Base() + kPad + offset_; }
  uint8_t& at(int x, int y) { return data()[y * stride_ + x]; }
  int stride() const { return stride_; }

  // True when no byte outside the plane's width x height was written.
  bool GuardsIntact() {
    const uint8_t* base = Base();
    const size_t plane_start = kPad + offset_;
    for (size_t i = 0; i < bytes_.size() - kPad; ++i) {
      const bool inside = i >= plane_start &&
                          i < plane_start + static_cast<size_t>(stride_ * height_) &&
                          static_cast<int>((i - plane_start) % stride_) < width_;
      if (!inside && base[i] != kGuard) return false;
    }
    return true;
  }

 private:
  // 64-byte aligned start inside the vector (the third pad is room for the shift).
  uint8_t* Base() {
    auto address = reinterpret_cast<uintptr_t>(bytes_.data());
    return bytes_.data() + ((64 - address % 64) % 64);
  }

  int width_, height_, stride_, offset_;
  std::vector<uint8_t> bytes_;
};

enum Pattern { kRandom, kLowContrast, kExtremes, kBright, kPatternCount };

void Fill(Plane* plane, int width, int height, Pattern pattern, std::mt19937* rng) {
  std::uniform_int_distribution<int> any(0, 255);
  const int base = any(*rng) % 200;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      int v = 0;
      switch (pattern) {
        case kRandom:
          v = any(*rng);
          break;
        case kLowContrast:
          v = base + any(*rng) % 24;
          break;  // amp near 1: strongest
        case kExtremes:
          v = any(*rng) & 1 ? 255 : 0;
          break;
        default:
          v = 200 + any(*rng) % 56;
          break;  // maxima near 255
      }
      plane->at(x, y) = static_cast<uint8_t>(v);
    }
  }
}

// Plane-level view of the portable kernel: the test's reference.
std::vector<uint8_t> Portable(Plane* src, int width, int height, float strength) {
  std::vector<uint8_t> out(static_cast<size_t>(width * height));
  cas_kernel_c(src->data(), src->stride(), out.data(), width, width, height, strength, 0, height);
  return out;
}

// One 3x3 plane whose centre has the given neighbourhood; values from the formula evaluated
// step by step in single precision.
TEST(CasKernelCTest, CentrePixelFollowsTheFormula) {
  struct Case {
    uint8_t n[9];
    float strength;
    uint8_t expected;
  };
  const Case kCases[] = {
      {{50, 50, 50, 50, 100, 50, 50, 50, 50}, 0.75f, 133},
      {{10, 20, 30, 40, 50, 60, 70, 80, 90}, 0.75f, 50},
      {{0, 0, 0, 0, 255, 0, 0, 0, 0}, 0.75f, 255},  // ratio 0: unchanged
      {{200, 210, 220, 190, 128, 230, 240, 250, 255}, 0.75f, 121},
      {{31, 31, 31, 31, 31, 31, 31, 31, 31}, 0.75f, 30},
      {{32, 32, 32, 32, 32, 32, 32, 32, 32}, 0.75f, 32},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0}, 0.75f, 0},  // all-zero neighbourhood
      {{50, 50, 50, 50, 100, 50, 50, 50, 50}, 5.0f, 96},
      {{50, 50, 50, 50, 100, 50, 50, 50, 50}, -2.0f, 103},
  };
  for (const Case& c : kCases) {
    uint8_t out[9] = {};
    cas_kernel_c(c.n, 3, out, 3, 3, 3, c.strength, 0, 3);
    EXPECT_EQ(c.expected, out[4]) << "centre " << int(c.n[4]) << " strength " << c.strength;
  }
}

TEST(CasKernelCTest, SharpensBorderPixelsWithReplicatedEdges) {
  const uint8_t two_by_two[4] = {100, 50, 50, 50};
  uint8_t out[4] = {};
  cas_kernel_c(two_by_two, 2, out, 2, 2, 2, 0.75f, 0, 2);
  EXPECT_EQ((std::vector<uint8_t>{116, 41, 41, 50}), std::vector<uint8_t>(out, out + 4));
  const uint8_t three_by_two[6] = {10, 200, 30, 180, 60, 90};
  uint8_t out6[6] = {};
  cas_kernel_c(three_by_two, 3, out6, 3, 3, 2, 0.75f, 0, 2);
  EXPECT_EQ((std::vector<uint8_t>{0, 218, 13, 190, 37, 97}), std::vector<uint8_t>(out6, out6 + 6));
}

TEST(CasKernelCTest, FlatPlanesLoseAtMostOneLevel) {
  for (const auto& [value, expected] : {std::pair<int, int>{31, 30}, {32, 32}, {0, 0}}) {
    std::vector<uint8_t> plane(16 * 8, static_cast<uint8_t>(value));
    std::vector<uint8_t> out(plane.size(), 7);
    cas_kernel_c(plane.data(), 16, out.data(), 16, 16, 8, 0.75f, 0, 8);
    for (uint8_t v : out) ASSERT_EQ(expected, v) << "flat " << value;
  }
}

// Strengths between about 1.0 and 1.33 drive the filter's denominator through 0, and at
// 1.3344453573f k itself is 0 (a NaN weight where the ratio is 0). The output must still be
// defined: the sanitizer build checks every float-to-integer conversion of the library.
TEST(CasKernelCTest, DegenerateStrengthsGiveDefinedOutput) {
  std::mt19937 rng(7);
  Plane src(96, 8, 96, 0);
  Fill(&src, 96, 8, kRandom, &rng);
  for (int x = 0; x < 96; ++x) src.at(x, 3) = src.at(x, 4) = src.at(x, 5) = 0;  // ratio 0
  for (int x = 0; x < 96; ++x) src.at(x, 6) = src.at(x, 7) = 40;                // ratio 1
  ASSERT_EQ(0.0f, internal::CasK(1.3344453573f));
  for (float strength : {1.0f, 1.25f, 1.3344453573f}) {
    std::vector<uint8_t> out(96 * 8);
    cas_kernel_c(src.data(), 96, out.data(), 96, 96, 8, strength, 0, 8);
    if (cpu_has_avx2()) cas_kernel_avx2(src.data(), 96, out.data(), 96, 96, 8, strength, 0, 8);
    if (cpu_has_avx512()) {
      cas_kernel_avx512(src.data(), 96, out.data(), 96, 96, 8, strength, 0, 8);
    }
  }
}

struct KernelCase {
  const char* name;
  bool (*available)();
  CasKernel kernel;
};

const KernelCase kVectorKernels[] = {
    {"avx2", &cpu_has_avx2, &cas_kernel_avx2},
    {"avx512", &cpu_has_avx512, &cas_kernel_avx512},
};

class CasVectorKernelTest : public ::testing::TestWithParam<KernelCase> {
 protected:
  void SetUp() override {
    if (!GetParam().available())
      GTEST_SKIP() << "cas_kernel_" << GetParam().name << ": no CPU support";
  }
};

// Every width from 1 to 160 (so every block remainder), short and tall planes, source and
// destination at different alignments and with padded rows, several contents and strengths:
// the border is copied, the interior is within one level of the portable kernel, nothing
// outside the plane is written.
TEST_P(CasVectorKernelTest, MatchesPortableInsideTheBorderAndCopiesIt) {
  const CasKernel kernel = GetParam().kernel;
  const float kStrengths[] = {0.75f, -2.0f, 0.0f, 1.5f, 5.0f};
  const int kHeights[] = {1, 2, 3, 4, 7, 13};
  std::mt19937 rng(1);
  int64_t interior = 0;
  int64_t differing = 0;
  for (int width = 1; width <= 160; ++width) {
    for (int height : kHeights) {
      for (int p = 0; p < kPatternCount; ++p) {
        const float strength = kStrengths[(width + p) % 5];
        const int src_offset = (width * 7 + p) % 64;
        const int dst_offset = (width * 13 + height) % 64;
        Plane src(width, height, width + (p & 1) * 19, src_offset);
        Plane dst(width, height, width + (p >> 1) * 33, dst_offset);
        Fill(&src, width, height, static_cast<Pattern>(p), &rng);
        const std::vector<uint8_t> ref = Portable(&src, width, height, strength);
        ASSERT_EQ(0, kernel(src.data(), src.stride(), dst.data(), dst.stride(), width, height,
                            strength, 0, height));
        ASSERT_TRUE(dst.GuardsIntact()) << width << "x" << height;
        for (int y = 0; y < height; ++y) {
          for (int x = 0; x < width; ++x) {
            const bool border = x < 2 || y < 2 || x >= width - 2 || y >= height - 2;
            const int got = dst.at(x, y);
            if (border) {
              ASSERT_EQ(src.at(x, y), got) << width << "x" << height << " at " << x << "," << y;
              continue;
            }
            const int want = ref[y * width + x];
            ASSERT_LE(std::abs(got - want), 1)
                << width << "x" << height << " at " << x << "," << y << " strength " << strength;
            ++interior;
            differing += got != want;
          }
        }
      }
    }
  }
  std::printf(
      "cas_kernel_%s: %lld of %lld interior pixels differ from the portable kernel by "
      "one level\n",
      GetParam().name, static_cast<long long>(differing), static_cast<long long>(interior));
}

// A 720p screen-like plane at the sharpen plugin's strength; the count is the figure to watch.
TEST_P(CasVectorKernelTest, DiffersByAtMostOneLevelOnAFullPlane) {
  constexpr int kWidth = 1280, kHeight = 720;
  std::mt19937 rng(3);
  Plane src(kWidth, kHeight, kWidth, 0);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      // Flat areas, gradients and text-like edges.
      const int v = (x / 64 + y / 48) % 3 == 0 ? 32 + (x + y) % 160
                                               : ((x * y) % 97 < 9 ? 20 : 230 - (rng() % 4));
      src.at(x, y) = static_cast<uint8_t>(v);
    }
  }
  const std::vector<uint8_t> ref = Portable(&src, kWidth, kHeight, 0.75f);
  std::vector<uint8_t> out(kWidth * kHeight);
  GetParam().kernel(src.data(), kWidth, out.data(), kWidth, kWidth, kHeight, 0.75f, 0, kHeight);
  int64_t differing = 0;
  for (int y = 2; y < kHeight - 2; ++y) {
    for (int x = 2; x < kWidth - 2; ++x) {
      const int d = std::abs(out[y * kWidth + x] - ref[y * kWidth + x]);
      ASSERT_LE(d, 1) << x << "," << y;
      differing += d != 0;
    }
  }
  std::printf("cas_kernel_%s on 1280x720 at 0.75: %lld of %d interior pixels differ by one\n",
              GetParam().name, static_cast<long long>(differing), (kWidth - 4) * (kHeight - 4));
}

INSTANTIATE_TEST_SUITE_P(Kernels, CasVectorKernelTest, ::testing::ValuesIn(kVectorKernels),
                         [](const auto& info) { return std::string(info.param.name); });

// The pool hands bands of rows to the kernels: whatever the split, the plane comes out the
// same as in one call.
TEST(CasKernelBandsTest, AnySplitOfTheRowsGivesTheSameOutput) {
  std::vector<std::pair<std::string, CasKernel>> kernels = {{"c", &cas_kernel_c}};
  if (cpu_has_avx2()) kernels.emplace_back("avx2", &cas_kernel_avx2);
  if (cpu_has_avx512()) kernels.emplace_back("avx512", &cas_kernel_avx512);
  constexpr int kWidth = 150, kHeight = 23;
  std::mt19937 rng(5);
  Plane src(kWidth, kHeight, kWidth, 0);
  Fill(&src, kWidth, kHeight, kRandom, &rng);
  const int kSplits[] = {0, 1, 2, 3, 9, 20, 21, 22, kHeight};
  for (const auto& [name, kernel] : kernels) {
    std::vector<uint8_t> whole(kWidth * kHeight), banded(kWidth * kHeight);
    kernel(src.data(), kWidth, whole.data(), kWidth, kWidth, kHeight, 0.75f, 0, kHeight);
    for (size_t i = 0; i + 1 < sizeof(kSplits) / sizeof(kSplits[0]); ++i) {
      kernel(src.data(), kWidth, banded.data(), kWidth, kWidth, kHeight, 0.75f, kSplits[i],
             kSplits[i + 1]);
    }
    EXPECT_EQ(whole, banded) << name;
  }
}

TEST(CpuFeaturesTest, AvxLevelsImplyTheLowerOnes) {
  const int32_t features = cpu_features();
  EXPECT_EQ(features, cpu_features());
  if (features & kCpuAvx512) {
    EXPECT_TRUE(features & kCpuAvx2);
  }
  if (features & kCpuAvx2) {
    EXPECT_TRUE(features & kCpuAvx);
  }
  EXPECT_EQ(__builtin_cpu_supports("avx2") != 0, cpu_has_avx2());
  EXPECT_EQ(__builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl") &&
                __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512cd"),
            cpu_has_avx512());
}

}  // namespace
}  // namespace kesh
