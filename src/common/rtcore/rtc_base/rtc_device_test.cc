/*
 * Tests the device and version queries together with several small helpers of the same base
 * library: aligned allocation, the core count, and the trial, histogram and trace hooks. Much of
 * what is tested is process-wide state, such as the injected model and version, the cached core
 * count and the installed trace hooks. The tests therefore set or reset that state before they
 * measure, and some put it back at the end.
 */
#include "common/rtcore/rtc_base/rtc_device.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/rtcore/rtc_base/aligned_malloc.h"
#include "common/rtcore/rtc_base/cpu_info.h"
#include "common/rtcore/rtc_base/field_trial.h"
#include "common/rtcore/rtc_base/log_capture_for_test.h"
#include "common/rtcore/rtc_base/logging.h"
#include "common/rtcore/rtc_base/metrics.h"
#include "common/rtcore/rtc_base/trace_event.h"
#include "platform/system/device_model.h"

namespace rtc {
namespace {

struct ModelCase {
  const char* model;
  int type;
  const char* name;
};

// The cases cover the name array (16, 21, 35), the switch (38, 50), listed numbers without a name
// (36, 43) and an unlisted model (0).
TEST(RTCDeviceTest, MapsInjectedModelsToTypesAndNames) {
  const ModelCase cases[] = {
      {"iPhone8,2", 16, "iPhone 6S Plus"}, {"iPad6,11", 36, "Unknown"},
      {"iPad4,9", 43, "Unknown"},          {"iPad4,1", 38, "iPad Air (WiFi)"},
      {"iPod5,1", 21, "iPod Touch 5G"},    {"iPad3,6", 35, "iPad 4 (GSM+CDMA)"},
      {"x86_64", 50, "x86_64 Simulator"},  {"Pixel,1", 0, "Unknown"},
  };
  for (const ModelCase& c : cases) {
    platform::SetHardwareModelForTesting(c.model);
    EXPECT_EQ(RTCDevice::deviceType(), c.type) << c.model;
    EXPECT_EQ(RTCDevice::stringForDeviceType(RTCDevice::deviceType()), c.name) << c.model;
  }
  platform::SetHardwareModelForTesting("");
  // 51 is one past the highest number in the table.
  EXPECT_EQ(RTCDevice::stringForDeviceType(51), "Unknown");
}

TEST(RTCDeviceTest, VersionChecksUseMajorAndFirstMinor) {
  platform::SetSystemVersionForTesting("9.0");
  EXPECT_TRUE(RTCDevice::isIOS9OrLater());
  EXPECT_FALSE(RTCDevice::isIOS11OrLater());
  platform::SetSystemVersionForTesting("11.2.5");
  EXPECT_DOUBLE_EQ(RTCDevice::currentDeviceSystemVersion(), 11.2);
  EXPECT_TRUE(RTCDevice::isIOS11OrLater());
  platform::SetSystemVersionForTesting("");
}

TEST(AlignedMallocTest, AlignsPowersOfTwoAndRefusesTheRest) {
  for (size_t alignment : {1u, 8u, 16u, 64u, 4096u}) {
    void* block = rtcore::AlignedMalloc(100, alignment);
    // Stops the test here on null, since the write below would otherwise go through a null
    // pointer.
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % alignment, 0u);
    static_cast<char*>(block)[99] = 1;  // the whole size is usable
    rtcore::AlignedFree(block);
  }
  // 24 is a multiple of 8 but not a power of two, so it is refused like the zero size and the zero
  // alignment.
  EXPECT_EQ(rtcore::AlignedMalloc(100, 24), nullptr);
  EXPECT_EQ(rtcore::AlignedMalloc(0, 16), nullptr);
  EXPECT_EQ(rtcore::AlignedMalloc(100, 0), nullptr);
  // Sizes whose padding would overflow are refused, not served by a tiny block.
  for (size_t size : {SIZE_MAX, SIZE_MAX - 8, SIZE_MAX - 22}) {
    // Adding just the alignment of 16 to SIZE_MAX - 8 would already wrap to 7.
    void* huge = rtcore::AlignedMalloc(size, 16);
    EXPECT_EQ(huge, nullptr) << size;
    // EXPECT_EQ does not end the loop, so a block returned against expectation is still freed;
    // normally this passes null.
    rtcore::AlignedFree(huge);
  }
  rtcore::AlignedFree(nullptr);
}

TEST(CpuInfoTest, CountIsComputedOnceAndLoggedOnce) {
  // An earlier call in the same process may have computed the count already; without the reset no
  // line would be logged while the sink listens.
  rtcore::ResetCoreCountForTesting();
  LogCaptureForTest sink(0, kLogInfo);
  const uint32_t first = rtcore::AvailableCoreCount();
  const uint32_t second = rtcore::AvailableCoreCount();
  sink.Stop();
  EXPECT_GE(first, 1u);
  EXPECT_EQ(first, second);
  ASSERT_EQ(sink.lines().size(), 1u);
  EXPECT_NE(sink.lines()[0].find("Available number of cores: " + std::to_string(first)),
            std::string::npos);
}

TEST(InstrumentationHooksTest, AreInertWithoutInstalledHooks) {
  EXPECT_EQ(rtcore::trials::Lookup("Any-Trial-Name"), "");
  EXPECT_EQ(rtcore::histograms::GetCounts("Some.Histogram", 1, 100, 50), nullptr);
  EXPECT_EQ(rtcore::histograms::GetEnumeration("Some.Enum", 10), nullptr);
  // The result is dereferenced, so even without hooks it must point to a readable byte.
  EXPECT_EQ(*rtcore::tracing::CategoryEnabled("rtcore"), 0);
}

// The hook functions take no context argument, so the count has to live outside them.
int g_trace_events = 0;
const unsigned char kEnabled = 1;
// The caller keeps a pointer to the flag, not its value; kEnabled has static storage and outlives
// every call.
const unsigned char* EnableAll(const char*) { return &kEnabled; }
void CountEvent(char, const unsigned char*, const char*, unsigned long long, int, const char**,
                const unsigned char*, const unsigned long long*, unsigned char) {
  ++g_trace_events;
}

TEST(InstrumentationHooksTest, ScopedTraceEventReachesAnInstalledHook) {
  const int before = g_trace_events;
  // The braces around the macro end its scope on that line, so the end event arrives before the
  // hooks are removed.
  rtcore::tracing::SetupHooks(&EnableAll, &CountEvent);
  { RTC_TRACE_EVENT2("rtcore", "Test", "a", "x", "b", "y"); }
  rtcore::tracing::SetupHooks(nullptr, nullptr);
  { RTC_TRACE_EVENT2("rtcore", "Test", "a", "x", "b", "y"); }
  EXPECT_EQ(g_trace_events - before, 2);  // begin and end, then nothing
}

}  // namespace
}  // namespace rtc
