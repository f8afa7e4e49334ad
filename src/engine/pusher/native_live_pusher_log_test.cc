#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "common/rtcore/rtc_base/logging.h"
#include "engine/pusher/native_live_pusher.h"
#include "logging/log_printf.h"
#include "logging/scoped_temp_dir.h"
#include "logging/vyx_log_adapter.h"
#include "testing/scoped_process_state.h"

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

// Everything the log files under `dir` hold.
std::string LogFilesText(const std::string& dir) {
  std::string text;
  std::error_code ec;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir, ec)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream file(entry.path());
    std::stringstream content;
    content << file.rdbuf();
    text += content.str();
  }
  return text;
}

// The log files belong to the process: once set they take every line to its end, however
// pushers come and go, and a pusher made after all others are gone logs to them without
// setting them again.
TEST(LogSettingsTest, LogFilesOutliveEveryPusher) {
  logtest::ScopedTempDir dir;
  morvo_testing::ScopedProcessStateForTest state;  // closes the log before the directory goes
  {
    auto first = std::make_unique<NativeLivePusher>();
    ASSERT_TRUE(NativeLivePusher::SetLogPath(dir.path(), 1024));
    std::make_unique<NativeLivePusher>().reset();
    LogPrintf(rtc::kLogError, "LogTest", "log_test", 1, "written after the second pusher went");
  }
  LogPrintf(rtc::kLogError, "LogTest", "log_test", 2, "written after the last pusher went");
  auto later = std::make_unique<NativeLivePusher>();
  LogPrintf(rtc::kLogError, "LogTest", "log_test", 3, "written beside a pusher made afterwards");
  later.reset();
  const std::string text = LogFilesText(dir.path() + "/Qiv_VYX_Log");
  for (const char* line :
       {"written after the second pusher went", "written after the last pusher went",
        "written beside a pusher made afterwards"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace engine
