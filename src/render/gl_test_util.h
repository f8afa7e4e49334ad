// Test helpers of the render graph: a GL fixture on a surfaceless EGL context (skipped with
// a message when no display can be made) and a recorder of tagged log lines.
#ifndef RENDER_GL_TEST_UTIL_H_
#define RENDER_GL_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/rtcore/rtc_base/log_capture_for_test.h"
#include "logging/log_printf.h"
#include "platform/gl/egl_context.h"
#include "render/morvo_eagl_context.h"
#include "testing/ci_skip/ci_skip.h"

namespace avcore {

// Lines addressed to the log files.
class LogRecorder : public rtc::LogCaptureForTest {
 public:
  LogRecorder() : rtc::LogCaptureForTest(kLogFileSinkId) {}
};

class GlTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!platform::EglAvailable(&why)) MORVO_SKIP_OR_FAIL_IN_CI() << "no EGL display, GL test skipped: " << why;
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
