// Processor identification primitives. CPUID and XGETBV both go through one query function,
// the processor's own unless a test installs a model of another processor.
#ifndef CODEC_H264_COMMON_CPU_ID_H_
#define CODEC_H264_COMMON_CPU_ID_H_

#include <cstdint>

namespace PikeCommon {

enum PikeCpuQueryKind : int32_t {
  kPikeCpuQueryCpuid = 0,   // CPUID of (leaf, sub-leaf)
  kPikeCpuQueryXgetbv = 1,  // XGETBV of extended control register `leaf`
};

// Answers one query in regs[0..3] = EAX, EBX, ECX, EDX (XGETBV: EAX low, EDX high half).
typedef void (*PikeCpuQueryFunc)(void* context, int32_t kind, uint32_t leaf, uint32_t subleaf,
                                 uint32_t regs[4]);

// Installs the query function and its context; null restores the processor's own. For tests:
// not to be changed while other threads detect features.
void PikeSetCpuQuery(PikeCpuQueryFunc query, void* context);

// The EFLAGS ID-bit mask, 0x00200000: every x86-64 processor has CPUID.
int32_t PikeCPUIdVerify();
// CPUID with EAX = leaf and ECX = *ecx (the sub-leaf; callers set it first).
void PikeCPUId(uint32_t leaf, uint32_t* eax, uint32_t* ebx, uint32_t* ecx, uint32_t* edx);
// 1 when leaf-1 ECX has OSXSAVE and AVX and the OS saves SSE and AVX state (XCR0 & 6 == 6).
// XGETBV runs only when the CPUID bits are present. `eax` is not used.
int32_t PikeCPUSupportAVX(uint32_t eax, uint32_t ecx);
// As PikeCPUSupportAVX with FMA (leaf-1 ECX bit 12) also required.
int32_t PikeCPUSupportFMA(uint32_t eax, uint32_t ecx);
// Leaves MMX state for later floating-point code.
void PikeEmms();
// Orders earlier non-temporal stores.
void PikeCpuSfence();

}  // namespace PikeCommon

#endif  // CODEC_H264_COMMON_CPU_ID_H_
