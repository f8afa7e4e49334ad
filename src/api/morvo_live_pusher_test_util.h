// Test helpers for the public pusher: a fixture with a private cache directory, a previewing
// pusher and the engine's log lines. Header only; include it from tests alone.
#ifndef API_MORVO_LIVE_PUSHER_TEST_UTIL_H_
#define API_MORVO_LIVE_PUSHER_TEST_UTIL_H_

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "api/morvo_live_pusher_core.h"
#include "common/rtcore/rtc_base/log_capture_for_test.h"
#include "engine/pusher/engine_test_util.h"
#include "logging/log_printf.h"
#include "morvo/morvo_live_push_config.h"
#include "rtmp/nginx_server_for_test.h"
#include "rtmp/publish_answer_server_for_test.h"
#include "testing/ci_skip/ci_skip.h"

namespace pusher_test {

// Polls `done` every few milliseconds, at most `seconds`.
inline bool WaitFor(const std::function<bool()>& done, int seconds = 5) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class PreviewDelegate : public MorvoLivePusherInfoDelegate {
 public:
  void onPreviewStarted(MorvoLivePusher*) override { ++previews; }
  std::atomic<int> previews{0};
};

// A server that takes each publish and drops it at once, for tests of a push that runs: a
// start there is taken, and a push that sends reconnects there until the server is lost.
class DroppingServer {
 public:
  // A push URL of the server for the stream path `path`.
  std::string Url(const std::string& path) const {
    return "rtmp://127.0.0.1:" + std::to_string(port_) + "/live/" + path;
  }
  // The server goes: a reconnection fails, and the engine then holds the push in the error
  // state until it is stopped.
  void Lose() { server_.reset(); }
  // Once `started` holds, the server goes; returns when the push, failing as it next sends, is
  // in the error state.
  void LoseOnceStarted(MorvoLivePusherCore* pusher, const std::function<bool()>& started) {
    ASSERT_TRUE(WaitFor(started, 20));
    Lose();
    ASSERT_TRUE(WaitFor([&] { return pusher->getLiveStatus() == MorvoLivePushStatusError; }, 60))
        << pusher->getLiveStatus();
  }

 private:
  std::unique_ptr<rtmp_test::PublishAnswerServer> server_ =
      std::make_unique<rtmp_test::PublishAnswerServer>(
          rtmp_test::PublishAnswerServer::Answer::kStartThenClose);
  const int port_ = server_->port();
};

// A private cache directory and a configuration; the pusher goes before the directory (and
// before the members of derived fixtures that it may still call).
class PusherDirFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/morvo_pusher_testXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    setenv("MORVO_CACHE_DIR", dir_.c_str(), 1);
    config_ = std::make_shared<MorvoLivePushConfig>();
  }
  void TearDown() override {
    pusher_.reset();
    unsetenv("MORVO_CACHE_DIR");
    std::filesystem::remove_all(dir_);
  }

  std::string dir_;
  std::shared_ptr<MorvoLivePushConfig> config_;
  std::unique_ptr<MorvoLivePusherCore> pusher_;
};

class PusherFixture : public PusherDirFixture {
 protected:
  void Create() {
    pusher_ = MorvoLivePusherCore::initWithConfig(config_);
    ASSERT_NE(pusher_, nullptr);
    pusher_->setInfoDelegate(&preview_delegate_);
  }
  // Starts the preview in a view of the size and waits until the engine says it runs.
  void Preview(double width, double height) {
    view_.bounds = {0, 0, width, height};
    ASSERT_EQ(pusher_->startPreview(&view_), 0);
    ASSERT_TRUE(WaitFor([&] { return preview_delegate_.previews > 0; }, 20));
  }
  rtc::LogCaptureForTest logs_{kLogFileSinkId};  // the pusher's and the engine's lines
  // The host's view and delegate outlive the pusher (reset by TearDown), which detaches from
  // the view.
  MorvoView view_;
  PreviewDelegate preview_delegate_;
};

// Pushes to nginx on loopback: the server started (skipped when it cannot start), the kit's
// cache in a directory of its own, removed afterwards.
class NginxPushTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!engine::testing_util::StartNginx(&server_, &why)) MORVO_SKIP_OR_FAIL_IN_CI() << why;
    char dir[] = "/tmp/morvo_push_e2eXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    setenv("MORVO_CACHE_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("MORVO_CACHE_DIR");
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  std::string Url() const { return engine::testing_util::NginxUrl(server_); }

  rtmp_test::NginxServer server_;
  std::string dir_;
};

// The same, for tests that read the recording with ffprobe (skipped without it).
class ProbedNginxPushTest : public NginxPushTest {
 protected:
  void SetUp() override {
    if (rtmp_test::FindProgram("ffprobe", {"/usr/bin", "/usr/local/bin"}).empty()) {
      MORVO_SKIP_OR_FAIL_IN_CI() << "ffprobe is not installed";
    }
    NginxPushTest::SetUp();
  }
};

}  // namespace pusher_test

#endif  // API_MORVO_LIVE_PUSHER_TEST_UTIL_H_
