/*
 * Runs the screen-share path across two processes: the test acts as host, with a socket server and
 * a proxy, and spawns the simulator as a child. Start and finish notices arrive through the
 * proxy's delegate, packets through the server's, and one object collects both. The order matters:
 * the server listens before the child is spawned, the configuration goes out after the start
 * notice, and the packets are examined after the child has exited and the server has stopped. The
 * collected H.264 is then run through a real decoder, so the test proves pictures that decode and
 * not merely bytes that arrived.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/system/main_run_loop.h"
#include "screenshare/qiv_screen_share_proxy.h"
#include "screenshare/qiv_socket_server.h"

extern char** environ;

namespace {

class Host : public QivSocketServerDelegate, public QivScreenShareProxyDelegate {
 public:
  // Stores a copy under the lock, because the test thread polls the list while packets are still
  // arriving.
  void socketServer(QivSocketServer*, const QivBroadcastPacket& packet) override {
    std::lock_guard<std::mutex> hold(mutex_);
    packets_.push_back(packet);
  }
  void broadcastStarted() override { started = true; }
  void broadcastFinished() override { finished = true; }
  std::vector<QivBroadcastPacket> Packets() {
    std::lock_guard<std::mutex> hold(mutex_);
    return packets_;
  }
  size_t Count(uint16_t type) {
    std::lock_guard<std::mutex> hold(mutex_);
    size_t n = 0;
    for (const QivBroadcastPacket& packet : packets_) n += packet.header.dataType == type;
    return n;
  }
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};

 private:
  std::mutex mutex_;
  std::vector<QivBroadcastPacket> packets_;
};

// Polls on the calling thread every 5 ms. The condition is tested before the deadline, so one that
// already holds succeeds even with no time left.
bool WaitFor(const std::function<bool()>& done, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Decodes the H.264 packets in order; the sizes of the decoded pictures.
std::vector<std::pair<int, int>> DecodeSizes(const std::vector<const QivBroadcastPacket*>& video) {
  std::vector<std::pair<int, int>> sizes;
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* context = codec ? avcodec_alloc_context3(codec) : nullptr;
  if (!context || avcodec_open2(context, codec, nullptr) < 0) return sizes;
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  auto drain = [&] {
    while (avcodec_receive_frame(context, frame) == 0)
      sizes.emplace_back(frame->width, frame->height);
  };
  for (const QivBroadcastPacket* p : video) {
    // Allocated by libavcodec rather than pointed at the vector, since the decoder may read past
    // the end and needs the zeroed padding this call adds.
    av_new_packet(packet, static_cast<int>(p->data.size()));
    memcpy(packet->data, p->data.data(), p->data.size());
    if (avcodec_send_packet(context, packet) == 0) drain();
    av_packet_unref(packet);
  }
  // A null packet puts the decoder into draining mode; without it, pictures held back for
  // reordering would be missing from the count.
  avcodec_send_packet(context, nullptr);
  drain();
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&context);
  return sizes;
}

// The simulator's picture format: BGRA, or NV12 as a camera-like source gives it.
class ScreenShareEndToEndTest : public ::testing::TestWithParam<const char*> {};

TEST_P(ScreenShareEndToEndTest, TheSimulatorsFramesAndAudioReachTheHostWholeAndDecode) {
  // A writable array, because mkdtemp replaces the six X characters in place.
  char dir[] = "/tmp/morvo_screenshare_e2e_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  // Set before the proxy is created and the child spawned; the child receives it through
  // `environ`.
  setenv("MORVO_APP_DIR", dir, 1);
  Host host;
  QivSocketServer server;
  server.setDelegate(&host);
  ASSERT_TRUE(server.start()) << "port 9898 on 127.0.0.1 is held by another process";
  auto proxy = QivScreenShareProxy::Create("group.e2e", &host);
  ASSERT_NE(proxy, nullptr);

  const std::string program = QIV_SIMULATOR_PATH;
  std::vector<std::string> args = {
      program, "--group", "group.e2e", "--host", "proxy", "--seconds", "60", "--size", "320x180",
      "--format", GetParam(), "--fps", "30",
      // The sanitizer's shadow memory alone would exceed the extension's budget.
      "--assume-footprint-mib", "20"};
  // The pointers refer to the strings in `args`, which must stay unchanged until the spawn; the
  // list ends with a null pointer.
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  ASSERT_EQ(posix_spawn(&child, program.c_str(), nullptr, nullptr, argv.data(), environ), 0);
  // A failing check must not leave the simulator running.
  struct Reaper {
    // Points at `child` rather than copying it, so that zeroing the variable disarms the
    // destructor.
    pid_t* pid;
    ~Reaper() {
      if (*pid > 0) {
        kill(*pid, SIGTERM);
        waitpid(*pid, nullptr, 0);
      }
    }
  } reaper{&child};

  ASSERT_TRUE(WaitFor([&] { return host.started.load(); }, 20)) << "the simulator did not start";
  QivAppConfigValues config;
  config.screenShareMode = 3;  // video and application audio
  config.screenShareIPCMode = 0;
  config.framerate = 10;
  config.videoEncoding = true;
  proxy->startWithAppConfig(config);
  // A few seconds of the broadcast (10 frames and up to 100 audio blocks a second).
  ASSERT_TRUE(WaitFor(
      [&] {
        // At 10 frames a second, 20 pictures take about two seconds.
        return host.Count(kQivDataTypeVideo) >= 20 && host.Count(kQivDataTypeAppAudio) >= 100;
      },
      60))
      << host.Count(kQivDataTypeVideo) << " video and " << host.Count(kQivDataTypeAppAudio)
      << " audio packets";
  proxy->stop();
  int status = -1;
  // Blocks until the simulator exits by itself after the stop; its status must be a normal exit
  // with code 0.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // The process is already reaped and its number may be reused, so the destructor must not signal
  // it.
  child = 0;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(WaitFor([&] { return host.finished.load(); }, 10));
  server.stop();

  const std::vector<QivBroadcastPacket> packets = host.Packets();
  std::vector<const QivBroadcastPacket*> video;
  size_t audio = 0;
  for (const QivBroadcastPacket& packet : packets) {
    const qiv_broadcast_packet_t h = packet.header;
    ASSERT_EQ(packet.data.size(), h.dataLenght);  // every packet whole
    if (h.dataType == kQivDataTypeVideo) {
      EXPECT_EQ(h.format, kQivFormatH264);
      EXPECT_EQ(h.videoEncoding, 1);
      EXPECT_EQ(h.width, 320u);
      EXPECT_EQ(h.height, 180u);
      video.push_back(&packet);
    } else {
      EXPECT_EQ(h.dataType, kQivDataTypeAppAudio);  // microphone audio is never sent
      EXPECT_EQ(h.channels, 2);
      EXPECT_EQ(h.sampleRate, 48000);
      // `sampleSize` counts both channels together: 480 stereo frames give 960 samples and 1920
      // bytes.
      EXPECT_EQ(h.dataLenght, h.sampleSize * 2u);
      ++audio;
    }
  }
  EXPECT_GE(audio, 100u);
  ASSERT_GE(video.size(), 5u);
  const std::vector<std::pair<int, int>> sizes = DecodeSizes(video);
  // One decoded picture for each packet: a lost reference or a packet holding only part of a
  // picture would upset the equality.
  EXPECT_EQ(sizes.size(), video.size());
  for (const auto& size : sizes) EXPECT_EQ(size, std::make_pair(320, 180));

  proxy.reset();
  platform::MainRunLoop::Shared()->ResetForTesting();
  unsetenv("MORVO_APP_DIR");
  std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Formats, ScreenShareEndToEndTest, ::testing::Values("bgra", "nv12"));

}  // namespace
