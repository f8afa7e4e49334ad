/*
 * Captures what reaches the kit's logger and checks the prefix, the line number, the closing
 * newline and the length limit.
 */
#include "apm/rtc_engine/rtcore/modules/audio_effect/audio_com/aem_log.h"

#include <gtest/gtest.h>

#include <string>

#include "apm/rtc_engine/rtcore/modules/audio_effect/effect_test_util.h"

namespace {

constexpr char kAemLogSource[] = "reverb";

TEST(AemLogTest, PrefixesSourceNameAndLineForTheKitLogger) {
  effect_test::CaptureKitLog();
  pelmor_aem::AemLog("sound_effect_interface", 42, "mode %d\n", 3);
  AEM_LOG("x");
  // Must stay directly below the AEM_LOG call, whose line number it recovers by subtracting one.
  const int line = __LINE__ - 1;
  EXPECT_EQ(effect_test::TakeKitLog(),
            "[PelmorAem]: (sound_effect_interface: 42) mode 3\n[PelmorAem]: (reverb: " +
                std::to_string(line) + ") x\n");
}

TEST(AemLogTest, LongBodyIsCutTo2047Characters) {
  effect_test::CaptureKitLog();
  // 5000 characters overrun the limit, so the prefix must survive while the body is cut.
  pelmor_aem::AemLog("eq", 1, "%s", std::string(5000, 'a').c_str());
  const std::string out = effect_test::TakeKitLog();
  EXPECT_EQ(out.size(), 2048u);  // the line and the logger's newline
  EXPECT_EQ(out.rfind("[PelmorAem]: (eq: 1) aaa", 0), 0u);
}

}  // namespace
