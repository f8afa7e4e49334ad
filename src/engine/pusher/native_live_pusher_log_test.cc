#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/rtcore/rtc_base/logging.h"
#include "engine/pusher/native_live_pusher.h"
#include "logging/scoped_temp_dir.h"
#include "logging/vyx_log_adapter.h"

namespace engine {
namespace {

// The settings are process-wide: the test puts back the initial level 3, console off.
TEST(LogSettingsTest, LevelAndConsoleDriveTheStandardErrorThreshold) {
  const rtc::Severity saved = rtc::LogLine::StderrThreshold();
  rtc::LogLine::SetStderrThreshold(rtc::kLogError);
  NativeLivePusher::SetLogLevel(3);  // the stored level: nothing happens
  EXPECT_EQ(rtc::LogLine::StderrThreshold(), rtc::kLogError);
  NativeLivePusher::SetConsoleEnabled(true);
  EXPECT_EQ(rtc::LogLine::StderrThreshold(), static_cast<rtc::Severity>(3));
  NativeLivePusher::SetLogLevel(4);
  EXPECT_EQ(rtc::LogLine::StderrThreshold(), static_cast<rtc::Severity>(4));
  NativeLivePusher::SetConsoleEnabled(false);
  EXPECT_EQ(rtc::LogLine::StderrThreshold(), rtc::kLogNone);
  NativeLivePusher::SetLogLevel(2);  // console off: lines still stay off standard error
  EXPECT_EQ(rtc::LogLine::StderrThreshold(), rtc::kLogNone);
  NativeLivePusher::SetLogLevel(3);
  rtc::LogLine::SetStderrThreshold(saved);
}

TEST(LogSettingsTest, TheFirstLogDirectoryStays) {
  logtest::ScopedTempDir first, second;
  EXPECT_TRUE(NativeLivePusher::SetLogPath(first.path(), 1024));
  EXPECT_TRUE(NativeLivePusher::SetLogPath(second.path(), 1024));
  EXPECT_TRUE(std::filesystem::exists(first.path() + "/Qiv_VYX_Log"));
  EXPECT_FALSE(std::filesystem::exists(second.path() + "/Qiv_VYX_Log"));
  VyxLogAdapter::GetInstance().Uninit();
}

}  // namespace
}  // namespace engine
