/*
 * CPUID and XGETBV requests all pass through one replaceable function pointer, so a model can
 * stand in for the processor without changes to the detection code. On other architectures the
 * built-in query answers zeros, which detection reads as a highest leaf of 0 and so reports no
 * features.
 */
#include "codec/h264/common/cpu_id.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#define PIKE_X86 1
#endif

namespace PikeCommon {
namespace {

constexpr int32_t kEflagsIdBit = 0x00200000;
constexpr uint32_t kAvxMask = 0x18000000;  // OSXSAVE (27) and AVX (28)
constexpr uint32_t kFmaMask = 0x18001000;  // and FMA (12)
constexpr uint32_t kXcr0SseAvx = 0x6;

void ProcessorQuery(void* /*context*/, int32_t kind, uint32_t leaf, uint32_t subleaf,
                    uint32_t regs[4]) {
  // XGETBV fills only EAX and EDX, so the other two registers need a defined value.
  regs[0] = regs[1] = regs[2] = regs[3] = 0;
#if PIKE_X86
  if (kind == kPikeCpuQueryCpuid) {
    __cpuid_count(leaf, subleaf, regs[0], regs[1], regs[2], regs[3]);
  } else {
    // Encoded as bytes: the assembler needs no XSAVE option for it.
    __asm__ volatile(".byte 0x0f, 0x01, 0xd0" : "=a"(regs[0]), "=d"(regs[3]) : "c"(leaf));
  }
#else
  (void)kind;
  (void)leaf;
  (void)subleaf;
#endif
}

PikeCpuQueryFunc g_query = &ProcessorQuery;
void* g_query_context = nullptr;

int32_t SupportsMask(uint32_t ecx, uint32_t mask) {
  // This test must come before the query: XGETBV raises an invalid-opcode fault unless the OS has
  // enabled XSAVE, which OSXSAVE reports.
  if ((ecx & mask) != mask) return 0;
  uint32_t regs[4];
  g_query(g_query_context, kPikeCpuQueryXgetbv, 0, 0, regs);
  return (regs[0] & kXcr0SseAvx) == kXcr0SseAvx ? 1 : 0;
}

}  // namespace

void PikeSetCpuQuery(PikeCpuQueryFunc query, void* context) {
  g_query = query != nullptr ? query : &ProcessorQuery;
  // Restoring the built-in query also drops the old context, so no pointer to a finished model
  // remains.
  g_query_context = query != nullptr ? context : nullptr;
}

int32_t PikeCPUIdVerify() { return kEflagsIdBit; }

void PikeCPUId(uint32_t leaf, uint32_t* eax, uint32_t* ebx, uint32_t* ecx, uint32_t* edx) {
  uint32_t regs[4];
  // The sub-leaf is read from *ecx here, before the results overwrite it.
  g_query(g_query_context, kPikeCpuQueryCpuid, leaf, *ecx, regs);
  *eax = regs[0];
  *ebx = regs[1];
  *ecx = regs[2];
  *edx = regs[3];
}

int32_t PikeCPUSupportAVX(uint32_t /*eax*/, uint32_t ecx) { return SupportsMask(ecx, kAvxMask); }

int32_t PikeCPUSupportFMA(uint32_t /*eax*/, uint32_t ecx) { return SupportsMask(ecx, kFmaMask); }

void PikeEmms() {
#if PIKE_X86
  __asm__ volatile("emms");
#endif
}

void PikeCpuSfence() {
#if PIKE_X86
  // The memory clobber also stops the compiler from moving memory accesses across the fence.
  __asm__ volatile("sfence" ::: "memory");
#endif
}

}  // namespace PikeCommon
