/*
 * Detection runs against modelled processors, so the results don't depend on the machine running
 * the tests. Each model holds raw register values; Detect installs it, runs the real detection
 * code and returns the flag word for comparison with a table. Another test calls the CPUID and
 * XGETBV primitives directly, and on x86-64 a last one compares the real processor's flags with
 * those the kernel lists.
 */
#include "codec/h264/common/cpu_features.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "codec/h264/common/cpu_id.h"
#include "codec/h264/common/cpu_model_for_test.h"

namespace PikeCommon {
namespace {

// The model is taken by value, so anything a query changes in it, such as its query counter, stays
// out of the case tables.
uint32_t Detect(CpuModel model, int32_t* count = nullptr) {
  ScopedCpuModel scope(&model);
  return PikeCPUFeatureDetect(count);
}

// Bit positions in EDX of CPUID leaf 1; the next group holds those in ECX.
constexpr uint32_t kEdxFpu = 1u << 0, kEdxCmov = 1u << 15, kEdxMmx = 1u << 23, kEdxSse = 1u << 25,
                   kEdxSse2 = 1u << 26, kEdxHtt = 1u << 28;
constexpr uint32_t kEcxSse3 = 1u << 0, kEcxSsse3 = 1u << 9, kEcxFma = 1u << 12,
                   kEcxSse41 = 1u << 19, kEcxSse42 = 1u << 20, kEcxMovbe = 1u << 22,
                   kEcxAes = 1u << 25, kEcxOsxsave = 1u << 27, kEcxAvx = 1u << 28;

// The arguments start with EDX, but leaf1 is stored in the order EAX, EBX, ECX, EDX.
CpuModel Model(const char* vendor, uint32_t edx, uint32_t ecx = 0, uint32_t eax = 0,
               uint32_t ebx = 0) {
  CpuModel model;
  model.vendor = vendor;
  model.leaf1[0] = eax;
  model.leaf1[1] = ebx;
  model.leaf1[2] = ecx;
  model.leaf1[3] = edx;
  return model;
}

TEST(CpuFeaturesTest, FlagWordFromModelledProcessors) {
  CpuModel no_leaves = Model("GenuineIntel", kEdxMmx | kEdxSse);
  // Detection gives up before leaf 1, so the MMX and SSE bits set above must have no effect.
  no_leaves.max_leaf = 0;
  CpuModel amd_ext = Model("AuthenticAMD", kEdxMmx);
  amd_ext.extended_edx = (1u << 22) | (1u << 31);
  CpuModel amd_no_ext_leaf = amd_ext;
  // One below the extended feature leaf 0x80000001, so bits 22 and 31 are present in the model but
  // must not be read.
  amd_no_ext_leaf.max_extended = 0x80000000u;
  CpuModel intel_ext = Model("GenuineIntel", kEdxMmx);
  intel_ext.extended_edx = (1u << 22) | (1u << 31);
  const uint32_t avx_ecx = kEcxOsxsave | kEcxAvx | kEcxFma;
  CpuModel avx_os_off = Model("GenuineIntel", kEdxMmx, avx_ecx);
  // Bit 1 (SSE state) is set and bit 2 (AVX state) is clear: 0x3 & 6 is 2, not 6, so AVX, FMA and
  // AVX2 must all stay off. The value 0x7 used below has both bits.
  avx_os_off.xcr0 = 0x3;
  avx_os_off.leaf7_ebx = 1u << 5;
  CpuModel avx_on = avx_os_off;
  avx_on.xcr0 = 0x7;
  CpuModel avx_leaf6 = avx_on;
  // The AVX2 bit is still set in leaf 7, but that leaf is now beyond the reported maximum.
  avx_leaf6.max_leaf = 6;
  CpuModel avx_no_osxsave = Model("GenuineIntel", kEdxMmx, kEcxAvx | kEcxFma);
  avx_no_osxsave.leaf7_ebx = 1u << 5;
  const uint32_t sse23_edx = kEdxMmx | kEdxSse | kEdxSse2;

  // In the expected values, 0x7 is MMX, MMXEXT and SSE together, because the SSE bit also brings
  // MMXEXT. The signature 0x6D0 decodes to family 6, model 13, and 0x106D0 adds an extended model
  // digit that makes it 0x1D. The cache-line cases put a count of 8-byte units in bits 8 to 15 of
  // EBX, so 8u << 8 means 64 bytes.
  const struct {
    const char* name;
    CpuModel model;
    uint32_t expected;
  } cases[] = {
      {"sse without mmx", Model("GenuineIntel", kEdxSse | kEdxSse2), 0},
      {"max leaf 0", no_leaves, 0},
      {"everything zero", Model("", 0), 0},
      {"sse without sse2", Model("GenuineIntel", kEdxMmx | kEdxSse), 0x7},
      {"leaf 1 bits",
       Model("GenuineIntel", kEdxMmx | kEdxFpu | kEdxCmov | kEdxHtt | kEdxSse2,
             kEcxSse3 | kEcxSsse3 | kEcxSse41 | kEcxSse42 | kEcxMovbe | kEcxAes),
       kCpuMmx | kCpuFpu | kCpuCmov | kCpuHtt | kCpuSse2 | kCpuSse3 | kCpuSsse3 | kCpuSse41 |
           kCpuSse42 | kCpuMovbe | kCpuAes},
      {"htt needs a known vendor", Model("SomeOtherCPU", kEdxMmx | kEdxHtt), kCpuMmx},
      {"amd htt", Model("AuthenticAMD", kEdxMmx | kEdxHtt), kCpuMmx | kCpuHtt},
      {"amd extended mmx and 3dnow", amd_ext, kCpuMmx | kCpuMmxExt | kCpu3dNow},
      {"amd without the extended leaf", amd_no_ext_leaf, kCpuMmx},
      {"extended bits are amd only", intel_ext, kCpuMmx},
      {"avx state off in xcr0", avx_os_off, kCpuMmx},
      {"avx, fma, avx2", avx_on, kCpuMmx | kCpuAvx | kCpuFma | kCpuAvx2},
      {"avx2 needs leaf 7", avx_leaf6, kCpuMmx | kCpuAvx | kCpuFma},
      {"avx needs osxsave", avx_no_osxsave, kCpuMmx},
      {"intel 6/13 loses sse2 and sse3", Model("GenuineIntel", sse23_edx, kEcxSse3, 0x6D0),
       kCpuMmx | kCpuMmxExt | kCpuSse},
      {"intel 6/9", Model("GenuineIntel", sse23_edx, kEcxSse3, 0x690), 0x7},
      {"intel 6/14", Model("GenuineIntel", sse23_edx, kEcxSse3, 0x6E0), 0x7},
      {"intel 6/0x1D keeps them", Model("GenuineIntel", sse23_edx, kEcxSse3, 0x106D0),
       0x7 | kCpuSse2 | kCpuSse3},
      {"amd 6/13 keeps them", Model("AuthenticAMD", sse23_edx, kEcxSse3, 0x6D0),
       0x7 | kCpuSse2 | kCpuSse3},
      {"intel 64-byte line", Model("GenuineIntel", kEdxMmx, 0, 0, 8u << 8),
       kCpuMmx | kCpuCacheLine64},
      {"intel 16-byte line", Model("GenuineIntel", kEdxMmx, 0, 0, 2u << 8),
       kCpuMmx | kCpuCacheLine16},
      {"intel 128-byte line", Model("GenuineIntel", kEdxMmx, 0, 0, 16u << 8),
       kCpuMmx | kCpuCacheLine128},
      {"cyrix 32-byte line", Model("CyrixInstead", kEdxMmx, 0, 0, 4u << 8),
       kCpuMmx | kCpuCacheLine32},
      {"48-byte line", Model("GenuineIntel", kEdxMmx, 0, 0, 6u << 8), kCpuMmx},
      {"amd reports no line", Model("AuthenticAMD", kEdxMmx, 0, 0, 8u << 8), kCpuMmx},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.expected, Detect(c.model)) << c.name;
  }
}

TEST(CpuFeaturesTest, LogicalProcessorCount) {
  // Bits 16 to 23 of leaf-1 EBX hold the logical-processor count, here 16.
  const uint32_t sixteen = 16u << 16;
  CpuModel intel = Model("GenuineIntel", kEdxMmx | kEdxHtt, 0, 0, sixteen);
  // The top six bits hold 7, which stands for 8 processors; the low bits are filled to show that
  // they don't leak into the count.
  intel.leaf4_eax = (7u << 26) | 0x121;
  CpuModel intel_no_leaf4 = intel;
  // Leaf 4 can't be queried with a maximum of 3, so the 16 from leaf 1 must stand.
  intel_no_leaf4.max_leaf = 3;
  CpuModel intel_empty_leaf4 = intel;
  intel_empty_leaf4.leaf4_eax = 0;
  CpuModel intel_no_htt = Model("GenuineIntel", kEdxMmx, 0, 0, sixteen);
  // Without HTT the leaf-1 count is taken as 0, yet leaf 4 still supplies 3 + 1 = 4.
  intel_no_htt.leaf4_eax = 3u << 26;
  CpuModel amd_leaf4 = Model("AuthenticAMD", kEdxMmx | kEdxHtt, 0, 0, sixteen);
  amd_leaf4.leaf4_eax = 7u << 26;
  const struct {
    const char* name;
    CpuModel model;
    int32_t expected;
  } cases[] = {
      {"intel leaf 4", intel, 8},
      {"intel below leaf 4", intel_no_leaf4, 16},
      {"intel empty leaf 4", intel_empty_leaf4, 16},
      {"intel leaf 4 without htt", intel_no_htt, 4},
      {"leaf 4 is intel only", amd_leaf4, 16},
      {"no htt, not intel", Model("AuthenticAMD", kEdxMmx, 0, 0, sixteen), 0},
  };
  for (const auto& c : cases) {
    // Detection can't produce -5, so a count that was never written fails the comparison.
    int32_t count = -5;
    const uint32_t with_count = Detect(c.model, &count);
    EXPECT_EQ(c.expected, count) << c.name;
    // Asking for the count must not change the flag word.
    EXPECT_EQ(with_count, Detect(c.model, nullptr)) << c.name;
  }
}

TEST(CpuIdTest, PrimitivesFromTheModel) {
  EXPECT_EQ(0x00200000, PikeCPUIdVerify());
  EXPECT_EQ(0x00200000, PikeCPUIdVerify());

  CpuModel model;
  model.xcr0 = 0x7;
  // The scope is given the model's address, so changes made to xcr0 further down affect later
  // queries without installing it again.
  ScopedCpuModel scope(&model);
  // XGETBV runs only when OSXSAVE and AVX are both reported.
  EXPECT_EQ(0, PikeCPUSupportAVX(0, kEcxAvx));
  EXPECT_EQ(0, PikeCPUSupportAVX(0, kEcxOsxsave));
  // Each of the two calls above lacked one required bit, so neither may have reached XGETBV.
  EXPECT_EQ(0, model.xgetbv_queries);
  EXPECT_EQ(1, PikeCPUSupportAVX(0, kEcxOsxsave | kEcxAvx));
  EXPECT_EQ(1, model.xgetbv_queries);
  EXPECT_EQ(0, PikeCPUSupportFMA(0, kEcxOsxsave | kEcxAvx));
  // FMA and AVX are reported here, but without OSXSAVE the answer must still be 0.
  EXPECT_EQ(0, PikeCPUSupportFMA(0, kEcxAvx | kEcxFma));
  EXPECT_EQ(1, PikeCPUSupportFMA(0, kEcxOsxsave | kEcxAvx | kEcxFma));
  model.xcr0 = 0x3;  // the OS does not save AVX state
  EXPECT_EQ(0, PikeCPUSupportAVX(0, kEcxOsxsave | kEcxAvx));
  EXPECT_EQ(0, PikeCPUSupportFMA(0, kEcxOsxsave | kEcxAvx | kEcxFma));

  uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
  PikeCPUId(0, &eax, &ebx, &ecx, &edx);
  // A default model reports 7 as its highest leaf, which the AVX2 cases above rely on.
  EXPECT_EQ(7u, eax);
  char vendor[13] = {};
  memcpy(vendor, &ebx, 4);
  memcpy(vendor + 4, &edx, 4);
  memcpy(vendor + 8, &ecx, 4);
  EXPECT_STREQ("GenuineIntel", vendor);
}

#if defined(__x86_64__)
// The flags the kernel reports for the first processor, with the vendor and family/model.
struct ProcCpuInfo {
  std::set<std::string> flags;
  std::string vendor;
  int family = -1;
  int model = -1;
};

// Reads only as far as the first flags line, which comes after the vendor, family and model of the
// same processor; later processors are not looked at.
ProcCpuInfo ReadProcCpuInfo() {
  ProcCpuInfo info;
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon);
    // Keys are padded with tabs before the colon. For an all-blank key the search returns npos,
    // and npos + 1 wraps to 0, which erases the whole key.
    key.erase(key.find_last_not_of(" \t") + 1);
    // Skips the colon and the space after it. A line that ends at its colon gives an empty value,
    // where substr would otherwise throw for a start past the end.
    const std::string value = colon + 2 <= line.size() ? line.substr(colon + 2) : "";
    if (key == "vendor_id" && info.vendor.empty()) info.vendor = value;
    if (key == "cpu family" && info.family < 0) info.family = std::stoi(value);
    if (key == "model" && info.model < 0) info.model = std::stoi(value);
    if (key == "flags" && info.flags.empty()) {
      std::istringstream words(value);
      std::string word;
      while (words >> word) info.flags.insert(word);
      break;
    }
  }
  return info;
}

TEST(CpuFeaturesTest, ProcessorWordAgreesWithProcCpuinfo) {
  const ProcCpuInfo info = ReadProcCpuInfo();
  if (info.flags.empty()) GTEST_SKIP() << "no /proc/cpuinfo flags";
  const uint32_t word = PikeCPUFeatureDetect(nullptr);
  // For these models detection clears SSE2 and SSE3 although the kernel may list them, so their
  // table entries become 0 and the loop skips them.
  const bool excluded = info.vendor == "GenuineIntel" && info.family == 6 &&
                        (info.model == 9 || info.model == 13 || info.model == 14);
  // The kernel lists SSE3 under the name "pni".
  const struct {
    const char* flag;
    uint32_t bit;
  } checks[] = {{"fpu", kCpuFpu},
                {"mmx", kCpuMmx},
                {"sse", kCpuSse},
                {"cmov", kCpuCmov},
                {"ssse3", kCpuSsse3},
                {"sse4_1", kCpuSse41},
                {"sse4_2", kCpuSse42},
                {"movbe", kCpuMovbe},
                {"aes", kCpuAes},
                {"avx", kCpuAvx},
                {"fma", kCpuFma},
                {"avx2", kCpuAvx2},
                {"sse2", excluded ? 0u : kCpuSse2},
                {"pni", excluded ? 0u : kCpuSse3}};
  for (const auto& c : checks) {
    if (c.bit == 0) continue;
    EXPECT_EQ(info.flags.count(c.flag) != 0, (word & c.bit) != 0) << c.flag;
  }
  if (info.flags.count("sse")) {
    EXPECT_NE(0u, word & kCpuMmxExt);
  }
  int32_t count = -1;
  PikeCPUFeatureDetect(&count);
  // Zero is a valid answer, given when the processor reveals no count.
  EXPECT_GE(count, 0);
  // These return nothing to compare; the test only shows that both instructions execute.
  PikeEmms();
  PikeCpuSfence();
}
#endif

}  // namespace
}  // namespace PikeCommon
