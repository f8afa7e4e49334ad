// Screen pushing as a host pairs it: the pusher after startScreenCapture, the extension
// simulator (tools/screenshare_sim) as a process of its own with the same application
// directory, nginx on loopback recording what arrives, ffprobe reading the recording.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "api/morvo_live_pusher_core.h"
#include "api/morvo_live_pusher_test_util.h"
#include "api/services/morvo_live_push_stats_info.h"
#include "engine/pusher/engine_test_util.h"
#include "morvo/morvo_live_push_config.h"

extern char** environ;

namespace {

using pusher_test::WaitFor;

constexpr char kScreenGroup[] = "group.morvo.screen.e2e";

class ScreenDelegate : public MorvoLivePusherInfoDelegate, public MorvoLivePusherNetworkDelegate {
 public:
  void onPushStoped(MorvoLivePusher*) override { ++stops; }
  void onSendDataTimeout(MorvoLivePusher*) override { ++timeouts; }
  std::atomic<int> stops{0};
  std::atomic<int> timeouts{0};
};

// The simulator as a child process; a failing check must not leave it running.
class Simulator {
 public:
  ~Simulator() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool Start(std::vector<std::string> args) {
    args.insert(args.begin(), QIV_SIMULATOR_PATH);
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    return posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) == 0;
  }
  // The exit status once it has ended by itself; -1 when it was killed or is not running.
  int Wait() {
    int status = 0;
    if (pid_ <= 0 || waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = 0;
};

class ScreenPushNginxTest : public pusher_test::ProbedNginxPushTest {
 protected:
  void SetUp() override {
    pusher_test::ProbedNginxPushTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    char dir[] = "/tmp/morvo_screen_app_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    app_dir_ = dir;
    setenv("MORVO_APP_DIR", app_dir_.c_str(), 1);
  }
  void TearDown() override {
    if (pusher_) pusher_->destory();
    pusher_.reset();
    unsetenv("MORVO_APP_DIR");
    if (!app_dir_.empty()) std::filesystem::remove_all(app_dir_);
    pusher_test::ProbedNginxPushTest::TearDown();
  }

  // A stream-mode pusher set up for screen capture and pushing to the server.
  void StartScreenPush(int32_t send_data_timeout_ms) {
    auto config = std::make_shared<MorvoLivePushConfig>(MorvoLivePushResolution360P);
    config->externMainStream = true;
    config->sendDataTimeout = send_data_timeout_ms;
    pusher_ = MorvoLivePusherCore::initWithConfig(config);
    ASSERT_NE(pusher_, nullptr);
    pusher_->setInfoDelegate(&delegate_);
    pusher_->setNetworkDelegate(&delegate_);
    ASSERT_EQ(pusher_->startScreenCapture(kScreenGroup), 0);
    ASSERT_EQ(pusher_->startPushWithURL(Url()), 0);
    ASSERT_TRUE(WaitFor([&] { return pusher_->isPushing(); }, 10));
  }
  int64_t UploadedFrames() { return pusher_->getLivePushStatusInfo()->totalFramesOfUploadedVideo; }

  std::string app_dir_;
  ScreenDelegate delegate_;
  std::unique_ptr<MorvoLivePusherCore> pusher_;
};

// The simulator with its default host end feeds the push; the host's stop tells it to end.
// nginx records the pattern at the simulator's size, and sound.
TEST_F(ScreenPushNginxTest, TheSimulatorFeedsTheScreenPushAndTheServerRecordsIt) {
  // Room for the simulator's start on a loaded machine before its first block arrives.
  ASSERT_NO_FATAL_FAILURE(StartScreenPush(5000));
  Simulator sim;
  ASSERT_TRUE(
      sim.Start({"--group", kScreenGroup, "--seconds", "120", "--size", "320x180", "--fps", "30"}));
  ASSERT_TRUE(WaitFor([&] { return UploadedFrames() >= 40; }, 60)) << UploadedFrames();
  EXPECT_EQ(pusher_->stopPush(), 0);
  // "StopScreenEncoder" ends the simulator's broadcast.
  EXPECT_EQ(sim.Wait(), 0);
  EXPECT_EQ(delegate_.timeouts, 0);
  pusher_->destory();
  pusher_.reset();
  server_.WaitForSessionsToEnd();
  std::string output;
  const std::vector<engine::testing_util::ProbedStream> streams =
      engine::testing_util::ProbeStreams(server_.recording(), &output);
  bool video = false, audio = false;
  for (const auto& stream : streams) {
    if (stream.codec == "h264") {
      video = true;
      EXPECT_EQ(stream.width, 320) << output;
      EXPECT_EQ(stream.height, 180) << output;
      EXPECT_GE(stream.frames, 40) << output;
    } else if (stream.codec == "aac") {
      audio = stream.frames > 0;
    }
  }
  EXPECT_TRUE(video) << output;
  EXPECT_TRUE(audio) << output;
}

// The simulator's broadcast ends with its time: "FinishBroadcast" stops the push.
TEST_F(ScreenPushNginxTest, TheEndOfTheBroadcastStopsThePush) {
  ASSERT_NO_FATAL_FAILURE(StartScreenPush(3000));
  Simulator sim;
  ASSERT_TRUE(sim.Start({"--group", kScreenGroup, "--seconds", "3", "--size", "320x180"}));
  EXPECT_EQ(sim.Wait(), 0);
  EXPECT_TRUE(WaitFor([&] { return delegate_.stops.load() == 1; }, 20));
  EXPECT_FALSE(pusher_->isPushing());
}

// With no extension feeding it, the push tells the host once the send-data time-out has passed
// without media, and can be stopped as usual.
TEST_F(ScreenPushNginxTest, AScreenPushWithoutMediaHearsTheSendTimeout) {
  ASSERT_NO_FATAL_FAILURE(StartScreenPush(400));
  ASSERT_TRUE(WaitFor([&] { return delegate_.timeouts.load() > 0; }, 20));
  EXPECT_EQ(pusher_->getLiveStatus(), MorvoLivePushStatusError);
  EXPECT_EQ(UploadedFrames(), 0);
  EXPECT_EQ(pusher_->stopPush(), 0);
  EXPECT_EQ(delegate_.timeouts, 1);
}

}  // namespace
