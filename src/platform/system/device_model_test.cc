/*
 * Checks that both texts come from uname, follow an injection, and that an empty injection brings
 * the model back to uname's value.
 */
#include "platform/system/device_model.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

namespace platform {
namespace {

TEST(DeviceModelTest, ReadsUnameUnlessInjected) {
  utsname name{};
  ASSERT_EQ(uname(&name), 0);
  EXPECT_EQ(HardwareModel(), name.machine);
  EXPECT_EQ(SystemVersionText(), name.release);
  SetHardwareModelForTesting("iPhone8,2");
  SetSystemVersionForTesting("9.0");
  EXPECT_EQ(HardwareModel(), "iPhone8,2");
  EXPECT_EQ(SystemVersionText(), "9.0");
  // The injected texts are process-wide and would otherwise leak into later tests.
  SetHardwareModelForTesting("");
  SetSystemVersionForTesting("");
  EXPECT_EQ(HardwareModel(), name.machine);
}

}  // namespace
}  // namespace platform
