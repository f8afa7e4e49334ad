/*
 * Checks the helpers against independent sources: gettimeofday for the stamps, uname for the
 * device texts, and small hand-written planes for the image calls. Overridden device texts then
 * test how the copy is cut to the buffer. The last test follows a pixel buffer's reference count
 * down to its release.
 */
#include "common/pusher_support/engine_utils.h"

#include <gtest/gtest.h>
#include <sys/time.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/system/device_model.h"
#include "platform/video/pixel_buffer.h"

namespace avcore {
namespace {

TEST(EngineUtilsTest, WallClockStampsAgree) {
  timeval before;
  gettimeofday(&before, nullptr);
  const int64_t us = GetTimeUs();
  // Taken after the microsecond stamp, so it can't be smaller once both are in milliseconds,
  // unless the clock is set back in between.
  const int64_t ms = GetTimeMs();
  EXPECT_GE(us, static_cast<int64_t>(before.tv_sec) * 1000000 + before.tv_usec);
  EXPECT_GE(ms, us / 1000);
  // The minute of slack allows for a slow run between the two calls.
  EXPECT_LT(ms - us / 1000, 60000);  // same clock, not a monotonic one
}

TEST(EngineUtilsTest, DeviceTextsAreCutToTheBuffer) {
  utsname name;
  ASSERT_EQ(uname(&name), 0);
  char buffer[128];
  EXPECT_EQ(GetDeviceModel(buffer, sizeof(buffer)), static_cast<int32_t>(strlen(name.machine)));
  EXPECT_STREQ(buffer, name.machine);
  EXPECT_EQ(GetSystemVersion(buffer, sizeof(buffer)), static_cast<int32_t>(strlen(name.release)));
  EXPECT_STREQ(buffer, name.release);

  // 300 characters against a 128-byte buffer: 127 are copied and the last byte holds the
  // terminator.
  platform::SetHardwareModelForTesting(std::string(300, 'm'));
  platform::SetSystemVersionForTesting("16.4.1");
  EXPECT_EQ(GetDeviceModel(buffer, sizeof(buffer)), 127);
  EXPECT_EQ(std::string(buffer), std::string(127, 'm'));
  char small[3];
  EXPECT_EQ(GetSystemVersion(small, sizeof(small)), 2);
  EXPECT_STREQ(small, "16");
  // Size 0 leaves no room even for a terminator, so nothing is written and the length is 0.
  EXPECT_EQ(GetSystemVersion(small, 0), 0);
  platform::SetHardwareModelForTesting("");
  platform::SetSystemVersionForTesting("");
}

TEST(EngineUtilsTest, ConvertsNV12AndScalesI420) {
  constexpr int kWidth = 4, kHeight = 2;
  const std::vector<uint8_t> y = {1, 2, 3, 4, 5, 6, 7, 8};
  // A 4x2 picture has 2x1 chroma samples, stored here as the pairs (10, 20) and (11, 21). U must
  // come out as 10, 11 and V as 20, 21.
  const std::vector<uint8_t> uv = {10, 20, 11, 21};
  std::vector<uint8_t> dy(8), du(2), dv(2);
  ASSERT_EQ(ConvertNV12ToI420(y.data(), kWidth, uv.data(), kWidth, dy.data(), kWidth, du.data(), 2,
                              dv.data(), 2, kWidth, kHeight),
            0);
  EXPECT_EQ(dy, y);
  EXPECT_EQ(du, (std::vector<uint8_t>{10, 11}));
  EXPECT_EQ(dv, (std::vector<uint8_t>{20, 21}));

  // Scaling to 2x1 leaves two luma samples and, with chroma sizes rounded up, one sample each of U
  // and V.
  std::vector<uint8_t> sy(2), su(1), sv(1);
  ASSERT_EQ(ScaleI420(dy.data(), kWidth, du.data(), 2, dv.data(), 2, kWidth, kHeight, sy.data(), 2,
                      su.data(), 1, sv.data(), 1, 2, 1),
            0);
  // Point sampling picks source pixels; no filtered value appears.
  for (uint8_t value : sy) EXPECT_NE(std::find(y.begin(), y.end(), value), y.end());
  // Either source column is accepted, so the test doesn't depend on which position the library
  // samples.
  EXPECT_TRUE(su[0] == 10 || su[0] == 11);
  EXPECT_TRUE(sv[0] == 20 || sv[0] == 21);
}

TEST(EngineUtilsTest, ReleasesOnePixelBufferReference) {
  platform::PixelBuffer* buffer = platform::PixelBuffer::Create(platform::PixelFormat::kI420, 4, 4);
  ASSERT_NE(buffer, nullptr);
  // The creator's reference plus this one make two; the first release must leave one.
  buffer->Retain();
  ReleasePixelBuffer(buffer);
  EXPECT_EQ(buffer->RetainCount(), 1);
  ReleasePixelBuffer(buffer);  // the last reference: freed (a leak would show under ASan)
  ReleasePixelBuffer(nullptr);
}

}  // namespace
}  // namespace avcore
