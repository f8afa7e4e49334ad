// Test helpers of the render graph: a GL fixture on a surfaceless EGL context (skipped with
// a message when no display can be made) and a recorder of tagged log lines.
#ifndef RENDER_GL_TEST_UTIL_H_
#define RENDER_GL_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/rtcore/rtc_base/logging.h"
#include "logging/log_printf.h"
#include "platform/gl/egl_context.h"
#include "render/morvo_eagl_context.h"

namespace avcore {

class LogRecorder : public rtc::LogSink {
 public:
  LogRecorder() : rtc::LogSink(kLogFileSinkId) {
    rtc::LogLine::RegisterSink(this, rtc::kLogVerbose);
  }
  ~LogRecorder() override { rtc::LogLine::UnregisterSink(this); }
  void OnLogLine(const std::string& line) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(line);
  }
  int Count(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (const std::string& line : lines_) n += line.find(text) != std::string::npos;
    return n;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

class GlTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!platform::EglAvailable(&why)) GTEST_SKIP() << "no EGL display, GL test skipped: " << why;
    context_ = std::make_unique<MorvoEAGLContext>();
    context_->CreateContext(nullptr);
    ASSERT_NE(context_->GetEAGLContext(), nullptr);
  }
  void TearDown() override {
    if (context_) context_->DestroyContext();
  }
  std::unique_ptr<MorvoEAGLContext> context_;
};

}  // namespace avcore

#endif  // RENDER_GL_TEST_UTIL_H_
