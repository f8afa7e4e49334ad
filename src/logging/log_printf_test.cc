/*
 * Checks what LogPrintf hands to the sinks, using two recording sinks in place of files: one under
 * the log-file id and one under another id that must stay empty. The cases fix the line format,
 * the cut at the buffer's end, the early drop by threshold and the forwarding of platform lines.
 */
#include "logging/log_printf.h"

#include <gtest/gtest.h>

#include "platform/system/platform_log.h"

#include <string>
#include <vector>

namespace {

// Keeps each line exactly as delivered, with prefix and newline, so tests can compare whole
// strings.
class RecordingSink : public rtc::LogSink {
 public:
  explicit RecordingSink(int32_t id) : rtc::LogSink(id) {}
  void OnLogLine(const std::string& line) override { lines.push_back(line); }
  std::vector<std::string> lines;
};

class LogPrintfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rtc::LogLine::SetThreadIds(false);  // a fan-out made earlier in this process turned them on
    rtc::LogLine::RegisterSink(&files_, rtc::kLogVerbose);
    rtc::LogLine::RegisterSink(&other_, rtc::kLogVerbose);
  }
  // The sinks are members of the fixture, so they must be unregistered before it is destroyed.
  void TearDown() override {
    rtc::LogLine::UnregisterSink(&files_);
    rtc::LogLine::UnregisterSink(&other_);
  }

  RecordingSink files_{kLogFileSinkId};
  RecordingSink other_{3};
};

TEST_F(LogPrintfTest, WritesTheTagThenTheTextToTheFileSinkOnly) {
  LogPrintf(rtc::kLogWarning, "audio_device", "/a/b/device.cc", 42, "rate %d", 48000);
  LogPrintf(rtc::kLogError, nullptr, "c.cc", 1, "no tag");
  ASSERT_EQ(files_.lines.size(), 2u);
  EXPECT_EQ(files_.lines[0], "[W] (device.cc:42): [audio_device]rate 48000\n");
  EXPECT_EQ(files_.lines[1], "[E] (c.cc:1): []no tag\n");
  EXPECT_TRUE(other_.lines.empty());
}

TEST_F(LogPrintfTest, CutsTheTaggedTextAt2047Characters) {
  const std::string longer(3000, 'x');
  LogPrintf(rtc::kLogInfo, "Tag", "f.cc", 7, "%s", longer.c_str());
  const std::string tag_too_long(2100, 't');
  LogPrintf(rtc::kLogInfo, tag_too_long.c_str(), "f.cc", 8, "%s", "never fits");
  ASSERT_EQ(files_.lines.size(), 2u);
  // "[Tag]" takes 5 of the 2047 characters, which leaves 2042 for the text.
  EXPECT_EQ(files_.lines[0], "[I] (f.cc:7): [Tag]" + std::string(2047 - 5, 'x') + "\n");
  // The bracket and 2046 tag characters fill the buffer, so the closing bracket and the text are
  // left out.
  EXPECT_EQ(files_.lines[1], "[I] (f.cc:8): [" + std::string(2046, 't') + "\n");
}

// Lines are dropped before formatting only when no sink would take them: the lowest threshold
// of any sink decides, whichever sink that is.
TEST_F(LogPrintfTest, ReachesEverySinkWhoseThresholdItMeets) {
  rtc::LogLine::UnregisterSink(&files_);
  rtc::LogLine::UnregisterSink(&other_);
  // The lowest sink threshold is now debug: the verbose line is dropped, and the debug line
  // reaches files_ but not other_, which wants errors.
  rtc::LogLine::RegisterSink(&files_, rtc::kLogDebug);
  rtc::LogLine::RegisterSink(&other_, rtc::kLogError);
  LogPrintf(rtc::kLogVerbose, "T", "f.cc", 1, "verbose");
  LogPrintf(rtc::kLogDebug, "T", "f.cc", 2, "debug");
  ASSERT_EQ(files_.lines.size(), 1u);
  EXPECT_EQ(files_.lines[0], "[D] (f.cc:2): [T]debug\n");

  rtc::LogLine::UnregisterSink(&files_);
  // With thresholds at warning and error, the info line has no taker.
  rtc::LogLine::RegisterSink(&files_, rtc::kLogWarning);
  LogPrintf(rtc::kLogInfo, "T", "f.cc", 3, "info");
  LogPrintf(rtc::kLogWarning, "T", "f.cc", 4, "warning");
  ASSERT_EQ(files_.lines.size(), 2u);
  EXPECT_EQ(files_.lines[1], "[W] (f.cc:4): [T]warning\n");
  EXPECT_TRUE(other_.lines.empty());
}

// The platform stand-ins sit below this library and log through the hook it installs.
TEST_F(LogPrintfTest, CarriesThePlatformLinesToTheFileSink) {
  // The macro supplies this file's own line number, so the checks look at the text on either side
  // of it.
  PLATFORM_LOG(platform::LogLevel::kError, "EglContext", "eglMakeCurrent failed %x", 0x3002);
  platform::LogFormat(platform::LogLevel::kInfo, "/x/egl_context.cc", 70, "EglContext",
                      "EGL %d.%d surfaceless display ready", 1, 5);
  ASSERT_EQ(files_.lines.size(), 2u);
  EXPECT_NE(files_.lines[0].find("[E] (log_printf_test.cc:"), std::string::npos);
  EXPECT_NE(files_.lines[0].find("): [EglContext]eglMakeCurrent failed 3002\n"), std::string::npos);
  EXPECT_EQ(files_.lines[1], "[I] (egl_context.cc:70): [EglContext]EGL 1.5 surfaceless display ready\n");
  EXPECT_TRUE(other_.lines.empty());
}

}  // namespace
