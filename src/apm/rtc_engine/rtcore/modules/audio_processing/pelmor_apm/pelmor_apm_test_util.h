// Test fixture of the APM tests: captures the module's log lines and owns one handle.
#ifndef APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_PELMOR_APM_PELMOR_APM_TEST_UTIL_H_
#define APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_PELMOR_APM_PELMOR_APM_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apm/rtc_engine/rtcore/modules/audio_processing/pelmor_apm/pelmor_apm.h"
#include "apm/rtc_engine/rtcore/modules/audio_processing/pelmor_apm/pelmor_apm_handle.h"

namespace pelmor_apm {

inline std::vector<std::string>& CapturedLines() {
  static std::vector<std::string> lines;
  return lines;
}

class ApmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CapturedLines().clear();
    PelmorAP_SetLogCallback([](const char* line, int) { CapturedLines().emplace_back(line); });
  }
  void TearDown() override {
    if (h_ != nullptr) PelmorAP_Destroy(h_);
    PelmorAP_SetLogCallback(nullptr);
  }

  PelmorAPHandle* Make(uint8_t aec, uint8_t ns, uint8_t agc, uint8_t hd) {
    h_ = PelmorAP_Create(aec, ns, agc, hd);
    EXPECT_NE(h_, nullptr);
    return h_;
  }
  template <typename T>
  int Set(int id, T value) {
    return PelmorAP_SetConfig(h_, id, &value);
  }
  // Number of captured lines whose text after the "(file: line) " prefix starts with `body`.
  static int Count(const std::string& body) {
    int n = 0;
    for (const std::string& line : CapturedLines()) {
      const size_t at = line.find(") ");
      if (at != std::string::npos && line.compare(at + 2, body.size(), body) == 0) ++n;
    }
    return n;
  }

  PelmorAPHandle* h_ = nullptr;
};

}  // namespace pelmor_apm

#endif  // APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_PELMOR_APM_PELMOR_APM_TEST_UTIL_H_
