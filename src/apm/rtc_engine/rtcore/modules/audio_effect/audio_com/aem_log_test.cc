#include "apm/rtc_engine/rtcore/modules/audio_effect/audio_com/aem_log.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr char kAemLogSource[] = "reverb";

TEST(AemLogTest, PrefixesSourceNameAndLineAndPrintsToStdout) {
  testing::internal::CaptureStdout();
  pelmor_aem::AemLog("sound_effect_interface", 42, "mode %d\n", 3);
  AEM_LOG("x");
  const int line = __LINE__ - 1;
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[PelmorAem]: (sound_effect_interface: 42) mode 3\n[PelmorAem]: (reverb: " +
                std::to_string(line) + ") x");
}

TEST(AemLogTest, LongBodyIsCutTo2047Characters) {
  testing::internal::CaptureStdout();
  pelmor_aem::AemLog("eq", 1, "%s", std::string(5000, 'a').c_str());
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.size(), 2047u);
  EXPECT_EQ(out.rfind("[PelmorAem]: (eq: 1) aaa", 0), 0u);
}

}  // namespace
