// Test helper: a modelled processor that answers CPUID and XGETBV in place of the real one
// while a ScopedCpuModel lives. Header-only so it stays out of the library. Not for tests that
// detect features on several threads at once.
#ifndef CODEC_H264_COMMON_CPU_MODEL_FOR_TEST_H_
#define CODEC_H264_COMMON_CPU_MODEL_FOR_TEST_H_

#include <cstdint>
#include <cstring>

#include "codec/h264/common/cpu_id.h"

namespace PikeCommon {

// The answers of a modelled processor.
struct CpuModel {
  const char* vendor = "GenuineIntel";
  uint32_t max_leaf = 7;
  uint32_t leaf1[4] = {};  // EAX, EBX, ECX, EDX
  uint32_t leaf4_eax = 0;
  uint32_t leaf7_ebx = 0;
  uint32_t max_extended = 0x80000008u;
  uint32_t extended_edx = 0;
  uint32_t xcr0 = 0x7;
  int xgetbv_queries = 0;
};

inline void ModelQuery(void* context, int32_t kind, uint32_t leaf, uint32_t subleaf,
                       uint32_t regs[4]) {
  CpuModel* model = static_cast<CpuModel*>(context);
  regs[0] = regs[1] = regs[2] = regs[3] = 0;
  if (kind == kPikeCpuQueryXgetbv) {
    ++model->xgetbv_queries;
    if (leaf == 0) regs[0] = model->xcr0;
    return;
  }
  switch (leaf) {
    case 0: {
      char vendor[12] = {};  // twelve characters, no terminator
      memcpy(vendor, model->vendor, strnlen(model->vendor, sizeof(vendor)));
      regs[0] = model->max_leaf;
      memcpy(&regs[1], vendor, 4);
      memcpy(&regs[3], vendor + 4, 4);
      memcpy(&regs[2], vendor + 8, 4);
      break;
    }
    case 1:
      memcpy(regs, model->leaf1, sizeof(model->leaf1));
      break;
    case 4:
      if (subleaf == 0) regs[0] = model->leaf4_eax;
      break;
    case 7:
      if (subleaf == 0) regs[1] = model->leaf7_ebx;
      break;
    case 0x80000000u:
      regs[0] = model->max_extended;
      break;
    case 0x80000001u:
      regs[3] = model->extended_edx;
      break;
  }
}

// Installs a model for the life of the scope.
class ScopedCpuModel {
 public:
  explicit ScopedCpuModel(CpuModel* model) { PikeSetCpuQuery(&ModelQuery, model); }
  ~ScopedCpuModel() { PikeSetCpuQuery(nullptr, nullptr); }
};

}  // namespace PikeCommon

#endif  // CODEC_H264_COMMON_CPU_MODEL_FOR_TEST_H_
