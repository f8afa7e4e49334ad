#include "kesh/cpu_features.h"

#include <atomic>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace kesh {
namespace {

constexpr int32_t kNotDetected = 0x12345678;

// Detection may run on several threads at once; they all store the same value.
std::atomic<int32_t> g_features{kNotDetected};

bool Bit(uint64_t word, int bit) { return (word >> bit) & 1u; }

#if defined(__x86_64__) || defined(__i386__)
uint64_t ReadXcr0() {
  uint32_t eax = 0;
  uint32_t edx = 0;
  __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
  return (static_cast<uint64_t>(edx) << 32) | eax;
}

int32_t Detect() {
  uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(0, &eax, &ebx, &ecx, &edx)) return 0;
  const uint32_t max_leaf = eax;
  __cpuid(1, eax, ebx, ecx, edx);
  const uint32_t ecx1 = ecx;
  const uint32_t edx1 = edx;
  uint32_t ebx7 = 0;
  if (max_leaf >= 7) __cpuid_count(7, 0, eax, ebx7, ecx, edx);

  int32_t features = 0;
  if (Bit(edx1, 26)) features |= kCpuSse2;
  if (Bit(ecx1, 9)) features |= kCpuSsse3;
  if (Bit(ecx1, 19)) features |= kCpuSse41;
  if (Bit(ecx1, 20)) features |= kCpuSse42;
  // AVX needs the processor's support (and OSXSAVE) and the OS saving the SSE and AVX state;
  // XGETBV may only run once OSXSAVE is known.
  if (!(Bit(ecx1, 26) && Bit(ecx1, 27) && Bit(ecx1, 28))) return features;
  const uint64_t xcr0 = ReadXcr0();
  if (!(Bit(xcr0, 1) && Bit(xcr0, 2))) return features;
  features |= kCpuAvx;
  if (!Bit(ebx7, 5)) return features;
  features |= kCpuAvx2;
  const bool os_avx512 = Bit(xcr0, 5) && Bit(xcr0, 6) && Bit(xcr0, 7);
  const bool cpu_avx512 =
      Bit(ebx7, 16) && Bit(ebx7, 17) && Bit(ebx7, 28) && Bit(ebx7, 30) && Bit(ebx7, 31);
  if (os_avx512 && cpu_avx512) features |= kCpuAvx512;
  return features;
}
#else
int32_t Detect() { return 0; }
#endif

}  // namespace

int32_t cpu_features() {
  int32_t features = g_features.load(std::memory_order_relaxed);
  if (features == kNotDetected) {
    features = Detect();
    g_features.store(features, std::memory_order_relaxed);
  }
  return features;
}

bool cpu_has_avx2() { return (cpu_features() & kCpuAvx2) != 0; }
bool cpu_has_avx512() { return (cpu_features() & kCpuAvx512) != 0; }

}  // namespace kesh
