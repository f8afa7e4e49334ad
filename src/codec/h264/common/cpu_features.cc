/*
 * The flag word is built up from successive CPUID leaves: leaf 0 gives the vendor and the highest
 * leaf, leaf 1 the basic features, and leaves 4, 7 and the extended range add to them where they
 * exist. Some bits count only for certain vendors, and one step near the end takes bits away
 * again, so it must follow the steps that set them.
 */
#include "codec/h264/common/cpu_features.h"

#include <cstring>

#include "codec/h264/common/cpu_id.h"

namespace PikeCommon {
namespace {

constexpr char kIntel[] = "GenuineIntel";
constexpr char kAmd[] = "AuthenticAMD";
constexpr char kCyrix[] = "CyrixInstead";

constexpr uint32_t kExtendedBase = 0x80000000u;
constexpr uint32_t kExtendedFeatures = 0x80000001u;

struct Regs {
  uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
};

Regs Query(uint32_t leaf, uint32_t subleaf = 0) {
  Regs r;
  // ECX is an input as well as an output: PikeCPUId reads the sub-leaf from it.
  r.ecx = subleaf;
  PikeCPUId(leaf, &r.eax, &r.ebx, &r.ecx, &r.edx);
  return r;
}

bool Bit(uint32_t reg, int bit) { return ((reg >> bit) & 1) != 0; }

uint32_t CacheLineBit(uint32_t line_bytes) {
  switch (line_bytes) {
    case 16:
      return kCpuCacheLine16;
    case 32:
      return kCpuCacheLine32;
    case 64:
      return kCpuCacheLine64;
    case 128:
      return kCpuCacheLine128;
    default:
      return 0;
  }
}

}  // namespace

uint32_t PikeCPUFeatureDetect(int32_t* logical_processors) {
  if (PikeCPUIdVerify() == 0) return 0;

  const Regs leaf0 = Query(0);
  const uint32_t max_leaf = leaf0.eax;
  char vendor[13] = {};
  // The vendor text is spelled by EBX, EDX, ECX in that order. The thirteenth byte stays zero, so
  // the comparisons below cover the terminator too.
  memcpy(vendor, &leaf0.ebx, 4);
  memcpy(vendor + 4, &leaf0.edx, 4);
  memcpy(vendor + 8, &leaf0.ecx, 4);
  const bool intel = memcmp(vendor, kIntel, sizeof(kIntel)) == 0;
  const bool amd = memcmp(vendor, kAmd, sizeof(kAmd)) == 0;
  const bool cyrix = memcmp(vendor, kCyrix, sizeof(kCyrix)) == 0;
  if (max_leaf == 0) return 0;

  const Regs leaf1 = Query(1);
  if (!Bit(leaf1.edx, 23)) return 0;

  uint32_t flags = kCpuMmx;
  // SSE includes the integer MMX extensions, so one bit sets both flags.
  if (Bit(leaf1.edx, 25)) flags |= kCpuMmxExt | kCpuSse;
  if (Bit(leaf1.edx, 26)) flags |= kCpuSse2;
  if (Bit(leaf1.edx, 0)) flags |= kCpuFpu;
  if (Bit(leaf1.edx, 15)) flags |= kCpuCmov;
  if ((intel || amd) && Bit(leaf1.edx, 28)) flags |= kCpuHtt;
  if (Bit(leaf1.ecx, 0)) flags |= kCpuSse3;
  if (Bit(leaf1.ecx, 9)) flags |= kCpuSsse3;
  if (Bit(leaf1.ecx, 19)) flags |= kCpuSse41;
  if (Bit(leaf1.ecx, 20)) flags |= kCpuSse42;
  if (Bit(leaf1.ecx, 22)) flags |= kCpuMovbe;
  if (Bit(leaf1.ecx, 25)) flags |= kCpuAes;
  if (PikeCPUSupportAVX(leaf1.eax, leaf1.ecx)) flags |= kCpuAvx;
  if (PikeCPUSupportFMA(leaf1.eax, leaf1.ecx)) flags |= kCpuFma;

  if (max_leaf >= 7) {
    const Regs leaf7 = Query(7, 0);
    // The AVX flag already includes the check that the OS saves AVX state, which leaf 7 says
    // nothing about.
    if ((flags & kCpuAvx) && Bit(leaf7.ebx, 5)) flags |= kCpuAvx2;
  }

  if (logical_processors != nullptr) {
    int32_t count = (flags & kCpuHtt) ? static_cast<int32_t>((leaf1.ebx >> 16) & 0xFF) : 0;
    if (intel && max_leaf >= 4) {
      const Regs leaf4 = Query(4, 0);
      // The top six bits hold the count minus one, so 7 means 8. An empty leaf keeps the count
      // from leaf 1.
      if (leaf4.eax != 0) count = static_cast<int32_t>((leaf4.eax >> 26) + 1);
    }
    *logical_processors = count;
  }

  const uint32_t max_extended = Query(kExtendedBase).eax;
  if (amd && max_extended >= kExtendedFeatures) {
    const Regs ext = Query(kExtendedFeatures);
    if (Bit(ext.edx, 22)) flags |= kCpuMmxExt;
    if (Bit(ext.edx, 31)) flags |= kCpu3dNow;
  }

  if (intel) {
    // Family 6 models 9, 13 and 14 are kept on the kernels below SSE2.
    const uint32_t eax = Query(1).eax;
    const uint32_t family = ((eax >> 8) & 0xF) + ((eax >> 20) & 0xFF);
    // The extended model forms the high digit: 0x6D0 gives model 13, but 0x106D0 gives 0x1D, which
    // is not excluded.
    const uint32_t model = ((eax >> 4) & 0xF) | (((eax >> 16) & 0xF) << 4);
    if (family == 6 && (model == 9 || model == 13 || model == 14)) {
      flags &= ~(kCpuSse2 | kCpuSse3);
    }
  }

  // The field counts units of 8 bytes: 8 means a 64-byte line, while 6 means 48 and sets no bit.
  if (intel || cyrix) flags |= CacheLineBit(((Query(1).ebx >> 8) & 0xFF) * 8);
  return flags;
}

}  // namespace PikeCommon
