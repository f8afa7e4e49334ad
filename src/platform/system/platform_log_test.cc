/*
 * Checks what reaches the log hook, both from direct log calls and from libav's log once it is
 * routed there. The fixture installs Record as the hook, which appends to the running test's
 * lines_ through g_lines, and restores the previous hook afterwards.
 */
#include "platform/system/platform_log.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/log.h>
}

#include <string>
#include <vector>

#include "platform/system/libav_log.h"

namespace platform {
namespace {

struct Line {
  LogLevel level;
  std::string file;
  int line;
  std::string tag;
  std::string text;
};

// The hook is a plain function pointer without a context argument, so Record finds the current
// test's lines through this global.
std::vector<Line>* g_lines = nullptr;

void Record(LogLevel level, const char* file, int line, const char* tag, const char* text) {
  g_lines->push_back({level, file, line, tag, text});
}

class PlatformLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_lines = &lines_;
    previous_ = SetLogHook(&Record);
  }
  void TearDown() override {
    // The hook goes back before g_lines is cleared, since Record uses the pointer unchecked.
    SetLogHook(previous_);
    g_lines = nullptr;
  }

  std::vector<Line> lines_;
  LogHook previous_ = nullptr;
};

TEST_F(PlatformLogTest, HandsTheFormattedLineAndItsPositionToTheHook) {
  // Must stay directly above the macro call, whose own __LINE__ is expected.
  const int line = __LINE__ + 1;
  PLATFORM_LOG(LogLevel::kError, "EglContext", "eglMakeCurrent failed %x", 0x3002);
  // 3000 characters overflow the 2048-byte buffer, so 2047 and the terminator remain; the null tag
  // arrives as an empty string.
  LogFormat(LogLevel::kInfo, "gl.cc", 7, nullptr, "%s", std::string(3000, 'x').c_str());
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_EQ(lines_[0].level, LogLevel::kError);
  EXPECT_EQ(lines_[0].file, __FILE__);
  EXPECT_EQ(lines_[0].line, line);
  EXPECT_EQ(lines_[0].tag, "EglContext");
  EXPECT_EQ(lines_[0].text, "eglMakeCurrent failed 3002");
  EXPECT_EQ(lines_[1].tag, "");
  EXPECT_EQ(lines_[1].text, std::string(2047, 'x'));
}

TEST_F(PlatformLogTest, DropsTheLinesWhileNoHookIsSet) {
  EXPECT_EQ(SetLogHook(nullptr), &Record);
  PLATFORM_LOG(LogLevel::kInfo, "EglContext", "nobody listens");
  EXPECT_EQ(SetLogHook(&Record), nullptr);
  EXPECT_TRUE(lines_.empty());
}

TEST_F(PlatformLogTest, LibavErrorsReachTheHookAndQuieterLinesAreDropped) {
  RouteLibavLogs();
  ::testing::internal::CaptureStderr();
  av_log(nullptr, AV_LOG_ERROR, "cannot open %s\n", "x.mp3");
  av_log(nullptr, AV_LOG_WARNING, "a warning\n");
  av_log(nullptr, AV_LOG_INFO, "some news\n");
  EXPECT_EQ("", ::testing::internal::GetCapturedStderr());
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0].level, LogLevel::kError);
  EXPECT_EQ(lines_[0].tag, "libav");
  // The newline that ended the libav message is gone from the hook's text.
  EXPECT_EQ(lines_[0].text, "cannot open x.mp3");
}

}  // namespace
}  // namespace platform
