// Kernel-check harness shared by the x86, common and processing tests: every optimised kernel is
// compared with its portable version (the oracle) on the same inputs. Inputs are fixed-seed random
// samples (the seed is printed; MORVO_KERNEL_SEED overrides it) and extremes, at every pointer
// alignment 0..63 and at typical, minimal, odd and negative strides. Sample areas are allocated to
// the exact bytes a kernel may read, so AddressSanitizer reports a read past them; outputs sit
// between canaries. A kernel family is one table of cases and one parametrised test; a case whose
// instruction set the processor lacks is skipped by name, never passed.
#ifndef CODEC_H264_ENCODER_X86_KERNEL_CHECK_H_
#define CODEC_H264_ENCODER_X86_KERNEL_CHECK_H_

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "codec/h264/common/cpu_features.h"

namespace PikeCommon {
namespace kernel_check {

// The seed of every random input, printed once per test program.
inline uint32_t Seed() {
  static const uint32_t seed = [] {
    const char* env = std::getenv("MORVO_KERNEL_SEED");
    const uint32_t value = env ? static_cast<uint32_t>(std::strtoul(env, nullptr, 0)) : 20261213u;
    std::fprintf(stderr, "kernel check seed: %u (MORVO_KERNEL_SEED)\n", value);
    return value;
  }();
  return seed;
}

// The flag word of this processor, probed once.
inline uint32_t DetectedCpuFlags() {
  static const uint32_t flags = PikeCPUFeatureDetect(nullptr);
  return flags;
}

// Skips the running test, naming the kernel, when the processor lacks any of `flags`.
#define MORVO_SKIP_UNLESS_CPU(flags, name)                                                         \
  do {                                                                                             \
    if ((::PikeCommon::kernel_check::DetectedCpuFlags() & (flags)) != (flags))                     \
      GTEST_SKIP() << (name) << " needs CPU flags 0x" << std::hex << (flags)                       \
                   << ", this processor has 0x" << ::PikeCommon::kernel_check::DetectedCpuFlags(); \
  } while (0)

// Input patterns. For the extremes the reference gets the complementary pattern (255 against 0,
// alternation in opposite phase), so differences reach their maximum.
enum class Pattern { kRandom, kZero, kMax, kAlternating, kImpulse, kLowContrast };
constexpr Pattern kPatterns[] = {Pattern::kRandom,      Pattern::kZero,    Pattern::kMax,
                                 Pattern::kAlternating, Pattern::kImpulse, Pattern::kLowContrast};

inline const char* PatternName(Pattern pattern) {
  switch (pattern) {
    case Pattern::kRandom:
      return "random";
    case Pattern::kZero:
      return "zero";
    case Pattern::kMax:
      return "max";
    case Pattern::kAlternating:
      return "alternating";
    case Pattern::kImpulse:
      return "impulse";
    case Pattern::kLowContrast:
      return "low-contrast";
  }
  return "?";
}

// One step of the xorshift generator that makes the samples.
inline uint32_t XorShift(uint32_t x) {
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return x;
}

// Fills `size` bytes; `complement` selects the reference's side of the extremes. The samples
// come from a xorshift generator seeded from `random`, four random bytes a step, and the fixed
// patterns are set without a per-byte draw: every kernel fills areas at every alignment, stride
// and pattern, and one Mersenne Twister step per byte made most of the checks' time.
inline void FillPattern(uint8_t* data, size_t size, Pattern pattern, bool complement,
                        std::mt19937& random) {
  uint32_t state = static_cast<uint32_t>(random()) | 1u;
  const uint8_t high = complement ? 0 : 255;  // the extremes' "on" sample on this side
  switch (pattern) {
    case Pattern::kRandom: {
      size_t i = 0;
      for (; i + 4 <= size; i += 4) {
        state = XorShift(state);
        std::memcpy(data + i, &state, 4);
      }
      for (; i < size; ++i) {
        state = XorShift(state);
        data[i] = static_cast<uint8_t>(state >> 24);
      }
      break;
    }
    case Pattern::kZero:
      std::memset(data, 255 - high, size);
      break;
    case Pattern::kMax:
      std::memset(data, high, size);
      break;
    case Pattern::kAlternating:
      for (size_t i = 0; i < size; ++i) data[i] = (i & 1) ? high : 255 - high;
      break;
    case Pattern::kImpulse:
      for (size_t i = 0; i < size; ++i) {
        state = XorShift(state);
        data[i] = (state >> 8) % 17 == 0 ? high : 255 - high;
      }
      break;
    case Pattern::kLowContrast:
      for (size_t i = 0; i < size; ++i) {
        state = XorShift(state);
        data[i] = static_cast<uint8_t>(126 + (state >> 8) % 5);
      }
      break;
  }
}

// Every alignment a kernel with no alignment requirement accepts.
inline std::vector<int32_t> AllAlignments() {
  std::vector<int32_t> alignments(64);
  for (int32_t i = 0; i < 64; ++i) alignments[i] = i;
  return alignments;
}

// Typical, minimal, odd and negative strides for blocks `width` samples wide.
inline std::vector<int32_t> Strides(int32_t width) { return {64, width, width + 3, -48}; }

// A block of width x height samples with `margin` readable samples on every side, allocated to
// exactly those bytes, its first sample at `alignment` modulo 64. Rows run downwards in memory
// for a positive stride and upwards for a negative one.
class SampleArea {
 public:
  SampleArea(int32_t width, int32_t height, int32_t stride, int32_t alignment, int32_t margin)
      : stride_(stride) {
    const intptr_t first = std::min<intptr_t>(-static_cast<intptr_t>(margin) * stride,
                                              static_cast<intptr_t>(height - 1 + margin) * stride) -
                           margin;
    const intptr_t last = std::max<intptr_t>(-static_cast<intptr_t>(margin) * stride,
                                             static_cast<intptr_t>(height - 1 + margin) * stride) +
                          width - 1 + margin;
    const intptr_t origin_from_first = -first;
    const intptr_t pad = ((alignment - origin_from_first) % 64 + 64) % 64;
    size_ = static_cast<size_t>(pad + last - first + 1);
    void* memory = nullptr;
    if (posix_memalign(&memory, 64, size_) != 0) std::abort();
    memory_ = static_cast<uint8_t*>(memory);
    origin_ = memory_ + pad + origin_from_first;
  }
  ~SampleArea() { std::free(memory_); }
  SampleArea(const SampleArea&) = delete;
  SampleArea& operator=(const SampleArea&) = delete;

  void Fill(Pattern pattern, bool complement, std::mt19937& random) {
    FillPattern(memory_, size_, pattern, complement, random);
  }
  uint8_t* origin() { return origin_; }
  int32_t stride() const { return stride_; }

 private:
  int32_t stride_;
  size_t size_ = 0;
  uint8_t* memory_ = nullptr;
  uint8_t* origin_ = nullptr;
};

// An output array of `count` values between canaries that must survive a call.
template <typename T>
class GuardedOutput {
 public:
  static constexpr size_t kGuard = 16;
  explicit GuardedOutput(size_t count) : count_(count), storage_(count + 2 * kGuard) {
    std::memset(storage_.data(), kCanary, storage_.size() * sizeof(T));
  }
  T* data() { return storage_.data() + kGuard; }
  const T& operator[](size_t i) const { return storage_[kGuard + i]; }
  bool GuardsIntact() const {
    const auto* bytes = reinterpret_cast<const uint8_t*>(storage_.data());
    const size_t guard_bytes = kGuard * sizeof(T);
    const size_t tail = (kGuard + count_) * sizeof(T);
    for (size_t i = 0; i < guard_bytes; ++i) {
      if (bytes[i] != kCanary || bytes[tail + i] != kCanary) return false;
    }
    return true;
  }

 private:
  static constexpr uint8_t kCanary = 0xA5;
  size_t count_;
  std::vector<T> storage_;
};

// Source alignments tried against every reference alignment.
inline constexpr int32_t kSourceAlignments[] = {0, 1, 15, 16, 37};

// Calls `check(source, reference, trace)` over every pattern, source alignment, reference
// alignment 0..63 and stride (the reference's stride is the source's negated, so a kernel
// that ignores a stride's sign or mixes the two fails), with `margin` readable samples around each
// block.
template <typename Check>
inline void ForEachBlockPair(int32_t width, int32_t height, int32_t margin, Check check) {
  std::mt19937 random(kernel_check::Seed());
  for (kernel_check::Pattern pattern : kPatterns) {
    for (int32_t stride : Strides(width + 2 * margin)) {
      for (int32_t source_alignment : kSourceAlignments) {
        for (int32_t reference_alignment : AllAlignments()) {
          SampleArea source(width, height, stride, source_alignment, margin);
          SampleArea reference(width, height, -stride, reference_alignment, margin);
          source.Fill(pattern, false, random);
          reference.Fill(pattern, true, random);
          const std::string trace = std::string(PatternName(pattern)) + " stride " +
                                    std::to_string(stride) + " alignments " +
                                    std::to_string(source_alignment) + "/" +
                                    std::to_string(reference_alignment);
          check(source, reference, trace);
          if (::testing::Test::HasFailure()) return;
        }
      }
    }
  }
}

// Calls `check(block, trace)` over every pattern, stride and alignment 0..63 of one block with
// `margin` readable samples around it: for kernels that read a single picture area.
template <typename Check>
inline void ForEachBlock(int32_t width, int32_t height, int32_t margin, Check check) {
  std::mt19937 random(kernel_check::Seed());
  for (kernel_check::Pattern pattern : kPatterns) {
    for (int32_t stride : Strides(width + 2 * margin)) {
      for (int32_t alignment : AllAlignments()) {
        SampleArea block(width, height, stride, alignment, margin);
        block.Fill(pattern, false, random);
        const std::string trace = std::string(PatternName(pattern)) + " stride " +
                                  std::to_string(stride) + " alignment " +
                                  std::to_string(alignment);
        check(block, trace);
        if (::testing::Test::HasFailure()) return;
      }
    }
  }
}

// Names parametrised cases after their table's `name` field.
struct CaseName {
  template <typename Param>
  std::string operator()(const ::testing::TestParamInfo<Param>& info) const {
    return info.param.name;
  }
};

}  // namespace kernel_check
}  // namespace PikeCommon

#endif  // CODEC_H264_ENCODER_X86_KERNEL_CHECK_H_
