#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "input_checks.h"
#include "platform/audio/wav_format.h"
#include "platform/camera/y4m_header.h"
#include "rtmp/nginx_server_for_test.h"
#include "rtmp/publish_answer_server_for_test.h"
#include "testing/ci_skip/ci_skip.h"
#include "tool_run_for_test.h"

namespace {

namespace fs = std::filesystem;
using morvo_push_test::FinishTool;
using morvo_push_test::Put16;
using morvo_push_test::Put32;
using morvo_push_test::Quote;
using morvo_push_test::ReadAll;
using morvo_push_test::RunTool;
using morvo_push_test::StartTool;
using morvo_push_test::TempDir;
using morvo_push_test::ToolRun;

std::string Y4m(const std::string& header, int frame_bytes) {
  return header + "\nFRAME\n" + std::string(frame_bytes, '\x80');
}

// A WAV file of `samples` bytes of sample data in the given format.
std::string Wav(uint16_t format, uint16_t channels, uint32_t rate, uint16_t bits,
                uint32_t data_bytes) {
  std::string fmt;
  Put16(&fmt, format);
  Put16(&fmt, channels);
  Put32(&fmt, rate);
  Put32(&fmt, rate * channels * bits / 8);
  Put16(&fmt, static_cast<uint16_t>(channels * bits / 8));
  Put16(&fmt, bits);
  std::string out = "RIFF";
  Put32(&out, 4 + 8 + 16 + 8 + data_bytes);
  out += "WAVEfmt ";
  Put32(&out, 16);
  out += fmt + "data";
  Put32(&out, data_bytes);
  return out + std::string(data_bytes, '\0');
}

TEST(MorvoPushInputTest, Y4mFilesTheCameraCannotPlayAreNamedWithTheReason) {
  TempDir dir;
  const int kFrame = 16 * 16 * 3 / 2;
  const struct {
    const char* name;
    std::string bytes;   // null name: the path does not exist
    const char* reason;  // null: accepted
  } cases[] = {
      {"good.y4m", Y4m("YUV4MPEG2 W16 H16 F25:1 Ip A1:1 C420jpeg", kFrame), nullptr},
      {"odd.y4m", Y4m("YUV4MPEG2 W15 H9", 15 * 9 + 2 * 8 * 5), nullptr},
      {"empty.y4m", "", "is empty"},
      {"garbage.y4m", std::string(4096, '\x07'), "is not a YUV4MPEG2 stream"},
      {"zero.y4m", Y4m("YUV4MPEG2 W0 H0", 0), "has a width outside 1 to 16384 (W0)"},
      {"huge.y4m", Y4m("YUV4MPEG2 W99999 H99999", 16), "has a width outside 1 to 16384 (W99999)"},
      {"tall.y4m", Y4m("YUV4MPEG2 W16 H20000", 16), "has a height outside 1 to 16384 (H20000)"},
      {"c444.y4m", Y4m("YUV4MPEG2 W16 H16 C444", 16 * 16 * 3),
       "has colour space 444; only 4:2:0 8-bit is supported"},
      {"deep.y4m", Y4m("YUV4MPEG2 W16 H16 C420p10", kFrame * 2),
       "has colour space 420p10; only 4:2:0 8-bit is supported"},
      {"nosize.y4m", Y4m("YUV4MPEG2 F25:1", kFrame), "has no frame size in its header"},
      {"headeronly.y4m", "YUV4MPEG2 W16 H16\n", "holds no frame"},
      {"truncated.y4m", Y4m("YUV4MPEG2 W16 H16", kFrame - 1),
       "is truncated: its first frame needs 384 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string why = morvo_push::CheckY4mFile(dir.Write(c.name, c.bytes));
    EXPECT_EQ(why, c.reason ? c.reason : "");
    // The camera's reader refuses the same headers, for the same reasons.
    int width = 0;
    int height = 0;
    const std::string camera =
        platform::ReadY4mHeader(c.bytes.substr(0, c.bytes.find('\n')), &width, &height);
    if (!camera.empty()) {
      EXPECT_NE(why, "");
    }
    if (why.rfind("has ", 0) == 0 || why == "is not a YUV4MPEG2 stream") {
      EXPECT_EQ(camera, why);
    }
  }
  EXPECT_EQ(morvo_push::CheckY4mFile(dir.path() + "/missing.y4m"), "No such file or directory");
  EXPECT_EQ(morvo_push::CheckY4mFile(dir.path()), "is a directory");
}

TEST(MorvoPushInputTest, WavFilesTheMicrophoneCannotPlayAreNamedWithTheReason) {
  TempDir dir;
  std::string listed = Wav(1, 2, 48000, 16, 400);
  // A LIST chunk before the format: skipped.
  listed.insert(12, std::string("LIST\x04\0\0\0abcd", 12));
  const std::string riff_size = std::string("RIFF") + std::string(4, '\0');
  // What a stream written to a pipe has: both sizes 0xFFFFFFFF.
  std::string piped = Wav(1, 1, 44056, 16, 960);
  piped.replace(4, 4, std::string(4, '\xff'));
  piped.replace(40, 4, std::string(4, '\xff'));
  // The extensible format (as written for more than two channels), PCM or float.
  const auto extensible = [](uint16_t subformat, uint16_t bits) {
    std::string wav = Wav(0xFFFE, 6, 48000, bits, 1200);
    wav.replace(16, 4, std::string("\x28\0\0\0", 4));  // a 40-byte format chunk
    std::string more;
    Put16(&more, 22);
    Put16(&more, bits);
    Put32(&more, 0x3F);
    Put16(&more, subformat);
    more += std::string("\0\0\0\0\x10\0\x80\0\0\xaa\0\x38\x9b\x71", 14);
    wav.insert(36, more);
    return wav;
  };
  const struct {
    const char* name;
    std::string bytes;
    const char* reason;
  } cases[] = {
      {"good.wav", Wav(1, 1, 48000, 16, 960), nullptr},
      {"listed.wav", listed, nullptr},
      {"zero.wav", std::string(44, '\0'), "is not a WAV file"},
      {"float.wav", Wav(3, 1, 48000, 32, 960), "is not 16-bit integer PCM (format 3, 32 bits)"},
      {"eight_bit.wav", Wav(1, 1, 8000, 8, 80), "is not 16-bit integer PCM (format 1, 8 bits)"},
      {"video.wav", Y4m("YUV4MPEG2 W16 H16", 384), "is not a WAV file"},
      {"nine.wav", Wav(1, 9, 48000, 16, 960), "has 9 channels; 1 to 8 are supported"},
      {"rate0.wav", Wav(1, 1, 0, 16, 960), "has a sample rate of 0"},
      {"nodata.wav", Wav(1, 1, 48000, 16, 0), "holds no samples"},
      {"noformat.wav", riff_size + "WAVE", "has no format chunk"},
      {"cut.wav", Wav(1, 1, 48000, 16, 960).substr(0, 40), "has no sample data"},
      {"piped.wav", piped, nullptr},
      {"short.wav", Wav(1, 2, 48000, 16, 960).substr(0, 44 + 301), nullptr},
      {"frameless.wav", Wav(1, 2, 48000, 16, 960).substr(0, 44 + 3), "holds no samples"},
      {"extensible.wav", extensible(1, 16), nullptr},
      {"extensible_float.wav", extensible(3, 32),
       "is not 16-bit integer PCM (format 65534, subformat 3, 32 bits)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string why = morvo_push::CheckWavFile(dir.Write(c.name, c.bytes));
    EXPECT_EQ(why, c.reason ? c.reason : "");
    // The microphone's reader takes the same files and refuses the others for the same reasons.
    platform::WavFormat format;
    EXPECT_EQ(platform::ReadWavFormat(reinterpret_cast<const uint8_t*>(c.bytes.data()),
                                      c.bytes.size(), &format),
              why);
  }
}

TEST(MorvoPushInputTest, UrlsNeedAStreamNameAndSizesNothingAfterThem) {
  const struct {
    const char* url;
    const char* reason;
  } urls[] = {
      {"rtmp://127.0.0.1:1935/live/s", nullptr},
      {"rtmp://host/live/s?key=1", nullptr},
      {"rtmp://host:1935/live", "has no stream name after its application"},
      {"rtmp://host/live/", "has no stream name after its application"},
      {"rtmp://host/live/?key=1", "has no stream name after its application"},
      {"rtmp://host", "has no application and stream name"},
      {"rtmp://host//s", "has no application name"},
      {"rtmp:///live/s", "has no host"},
      {"rtsp://host/live/s", "is not an rtmp:// or lumo:// URL"},
      {"RTMP://127.0.0.1/live/s", nullptr},
      {"Lumo://127.0.0.1:9/live/s@sfu_ip=127.0.0.1&sfu_port=9", nullptr},
      {"lumo://127.0.0.1:9/live/s@sfu_ip=127.0.0.1&sfu_port=9", nullptr},
      {"LUMO://127.0.0.1:9/live/s@sfu_ip=127.0.0.1&sfu_port=9", nullptr},
      {"rtmps://host/live/s", "is not an rtmp:// or lumo:// URL"},
      {"rtmp://user:SECRET@127.0.0.1/live/s",
       "has a user part (user:password@), which the push does not take"},
      {"lumo://user@127.0.0.1:9/live/s",
       "has a user part (user:password@), which the push does not take"},
      {"rtmp://user:SE/CRET@127.0.0.1/live/s", "has no host and port that can be read"},
      {"rtmp://127.0.0.1:port/live/s", "has no host and port that can be read"},
  };
  for (const auto& c : urls) {
    EXPECT_EQ(morvo_push::CheckPushUrl(c.url), c.reason ? c.reason : "") << c.url;
  }
  int width = 0;
  int height = 0;
  EXPECT_TRUE(morvo_push::ParseSize("368x640", &width, &height));
  EXPECT_EQ(width, 368);
  EXPECT_EQ(height, 640);
  for (const char* bad : {"368x640junk", "368x", "x640", "0x640", "368x-640", "368 640", ""}) {
    EXPECT_FALSE(morvo_push::ParseSize(bad, &width, &height)) << bad;
  }
}

// What the tool prints of a URL: never a user part, nor the application, stream or key after
// the host.
TEST(MorvoPushInputTest, PushTargetsAreSchemeHostAndPort) {
  const struct {
    const char* url;
    const char* target;
  } cases[] = {
      {"rtmp://host/live/s?key=secret", "rtmp://host:1935"},
      {"rtmp://127.0.0.1:19350/live/s", "rtmp://127.0.0.1:19350"},
      {"RTMP://[::1]/live/s", "RTMP://[::1]:1935"},
      {"rtmp://[::1]:1936/live/s", "rtmp://[::1]:1936"},
      {"lumo://127.0.0.1:9/live/s@sfu_ip=127.0.0.1&sfu_port=9", "lumo://127.0.0.1:9"},
      {"rtmp://user:SECRET@127.0.0.1:1936/live/s", "rtmp://127.0.0.1:1936"},
      {"LUMO://user:SECRET@127.0.0.1:9/live/s", "LUMO://127.0.0.1:9"},
  };
  for (const auto& c : cases) EXPECT_EQ(morvo_push::PushTarget(c.url), c.target) << c.url;
}

// Waits until the running program has printed `text`; false when it ended first (left for
// FinishTool to collect).
bool WaitForOutput(const TempDir& dir, pid_t pid, const std::string& text) {
  while (ReadAll(dir.path() + "/out").find(text) == std::string::npos) {
    siginfo_t info{};
    if (waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == pid) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A loopback port whose listener never accepts: a client's connection completes in the
// kernel and then hears nothing.
class SilentListener {
 public:
  SilentListener() : fd_(rtmp_test::ListenOnLoopback(&port_)) {}
  ~SilentListener() {
    if (fd_ >= 0) close(fd_);
  }
  int port() const { return port_; }
  // Waits (up to a minute) until a connection waits to be accepted.
  bool WaitForClient() const {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, 60000) == 1;
  }

 private:
  int port_ = 0;  // before fd_: the listen sets it
  int fd_ = -1;
};

// Writes `bytes` into a named pipe at `path` until all is written and read, or the writer goes.
class PipeWriter {
 public:
  PipeWriter(const std::string& path, std::string bytes) {
    if (mkfifo(path.c_str(), 0600) != 0) return;
    // Read and write: opening never waits for a reader, and the pipe stays until it is closed.
    fd_ = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    thread_ = std::thread([this, bytes = std::move(bytes)] {
      size_t at = 0;
      while (fd_ >= 0 && at < bytes.size() && !stop_) {
        pollfd p{fd_, POLLOUT, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        const ssize_t sent = write(fd_, bytes.data() + at, bytes.size() - at);
        if (sent > 0) at += static_cast<size_t>(sent);
      }
      // Closed once read: a pipe that no one holds open loses what it still holds.
      int unread = 1;
      while (fd_ >= 0 && !stop_ && ioctl(fd_, FIONREAD, &unread) == 0 && unread > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      // The reader then sees the stream end.
      if (fd_ >= 0) close(fd_);
    });
  }
  ~PipeWriter() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A pipe's start is read for its check and handed on: the camera's side of the relay gives the
// whole stream, byte for byte, and then its end.
TEST(MorvoPushInputTest, APipeCheckedPlaysWhole) {
  TempDir dir;
  std::string stream = "YUV4MPEG2 W16 H16 F20:1 C420jpeg\n";
  for (int i = 0; i < 200; ++i) stream += "FRAME\n" + std::string(384, static_cast<char>(i));
  const PipeWriter writer(dir.path() + "/pipe", stream);
  morvo_push::Y4mPipe pipe;
  ASSERT_EQ(pipe.Open(dir.path() + "/pipe"), "");
  EXPECT_EQ(ReadAll(pipe.camera_path()), stream);
}

TEST(MorvoPushProcessTest, BadArgumentsAndFilesExitTwoBeforeAnyPush) {
  TempDir dir;
  const std::string url = "rtmp://127.0.0.1:9/live/s";
  const std::string float_wav = dir.Write("float.wav", Wav(3, 1, 48000, 32, 960));
  const std::string c444 = dir.Write("c444.y4m", Y4m("YUV4MPEG2 W16 H16 C444", 768));
  const std::string plain = dir.Write("plain", "not a folder");
  // Pipes the camera cannot play, each checked from the bytes it starts with.
  std::string noise(200000, '\0');
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>(i * 7919 % 251);
  const std::string pipes = dir.path() + "/pipe_";
  const PipeWriter noise_pipe(pipes + "noise", noise);
  const PipeWriter c444_pipe(pipes + "c444", Y4m("YUV4MPEG2 W16 H16 C444", 768));
  const PipeWriter header_pipe(pipes + "header", "YUV4MPEG2 W16 H16 F20:1\n");
  const PipeWriter short_pipe(pipes + "short", Y4m("YUV4MPEG2 W16 H16", 100));
  const std::string cut_png =
      dir.Write("cut.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16));
  const struct {
    std::vector<std::string> args;
    std::string message;  // in the standard error
  } cases[] = {
      {{"--url", url, "--video", dir.path() + "/missing.y4m"},
       "missing.y4m No such file or directory"},
      {{"--url", url, "--video", dir.path()}, " is a directory"},
      {{"--url", url, "--video", c444}, "c444.y4m has colour space 444"},
      {{"--url", url, "--video", pipes + "noise"}, "pipe_noise is not a YUV4MPEG2 stream"},
      {{"--url", url, "--video", pipes + "c444"}, "pipe_c444 has colour space 444"},
      {{"--url", url, "--video", pipes + "header"}, "pipe_header holds no frame"},
      {{"--url", url, "--video", pipes + "short"},
       "pipe_short is truncated: its first frame needs 384 bytes"},
      {{"--url", url, "--watermark", dir.path() + "/missing.png"},
       "missing.png No such file or directory"},
      {{"--url", url, "--watermark", c444}, "c444.y4m is not a PNG image"},
      {{"--url", url, "--watermark", cut_png}, "cut.png cannot be decoded"},
      {{"--url", url, "--audio", float_wav}, "float.wav is not 16-bit integer PCM"},
      {{"--url", url, "--audio", c444}, "c444.y4m is not a WAV file"},
      {{"--url", url, "--size", "368x640junk"}, "bad value for --size: 368x640junk"},
      {{"--url", url, "--size", "1080x1920"},
       "bad value for --size: 1080x1920 (a preset's size: 192x320, "},
      {{"--url", url, "--seconds", "0"}, "bad value for --seconds: 0 (1 to 86400)"},
      {{"--url", url, "--fps", "31"}, "bad value for --fps: 31 (1 to 30)"},
      {{"--url", url, "--log-dir", plain}, "the log folder " + plain + " is not a directory"},
      {{"--url", url, "--log-dir", plain + "/logs"}, "/logs cannot be made: " + plain + "/logs: "},
      {{"--url", "rtmp://127.0.0.1:1935/live"}, "has no stream name"},
      {{"--url", "RTMP://127.0.0.1:1935/live"}, "has no stream name"},
      {{"--url", "rtmp://user:SECRET@127.0.0.1:9/live/s"}, "the URL has a user part"},
      {{"--url", "lumo://user:SECRET@127.0.0.1:9/live/s@sfu_ip=127.0.0.1&sfu_port=9"},
       "the URL has a user part"},
      {{"--url"}, "--url needs a value"},
  };
  for (const auto& c : cases) {
    const ToolRun run = RunTool(dir, c.args);
    EXPECT_EQ(run.exit_code, 2) << c.message << "\n" << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("SECRET"), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "") << c.message;  // nothing started, so no status lines
  }
  const ToolRun help = RunTool(dir, {"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.out.rfind("usage: morvo_push --url URL", 0), 0u) << help.out;
  EXPECT_EQ(help.err, "");
}

// The mean luma of the recording's first picture; -1 when none can be decoded.
double FirstPictureLuma(const std::string& recording) {
  const std::string pixels = rtmp_test::RunCommand("ffmpeg -v error -i " + Quote(recording) +
                                                   " -frames:v 1 -f rawvideo -pix_fmt gray -");
  if (pixels.empty()) return -1;
  double sum = 0;
  for (char c : pixels) sum += static_cast<uint8_t>(c);
  return sum / static_cast<double>(pixels.size());
}

// The camera plays the video from a file or a pipe (seen in the recording's picture), and the
// kit's log goes into a log folder made for it.
TEST(MorvoPushProcessTest, PushesCheckedFilesToTheServer) {
  constexpr uint8_t kLuma = 0xC0;
  std::string frames = "YUV4MPEG2 W368 H640 F20:1 C420jpeg\n";
  for (int i = 0; i < 10; ++i) {
    frames += "FRAME\n" + std::string(368 * 640, static_cast<char>(kLuma + i)) +
              std::string(368 * 640 / 2, '\x80');
  }
  for (const bool pipe : {false, true}) {
    SCOPED_TRACE(pipe ? "pipe" : "file");
    rtmp_test::NginxServer server;
    std::string why;
    if (!server.Start(&why)) MORVO_SKIP_OR_FAIL_IN_CI() << why;
    TempDir dir;
    const std::string video = dir.path() + "/clip.y4m";
    std::unique_ptr<PipeWriter> writer;
    if (pipe) {
      writer = std::make_unique<PipeWriter>(video, frames);
    } else {
      dir.Write("clip.y4m", frames);
    }
    const std::string audio = dir.Write("tone.wav", Wav(1, 1, 48000, 16, 96000));
    const std::string logs = dir.path() + "/new/logs";
    const ToolRun run =
        RunTool(dir, {"--url",
                      "rtmp://127.0.0.1:" + std::to_string(server.port()) + "/live/" +
                          rtmp_test::kNginxTestStream,
                      "--seconds", "2", "--video", video, "--audio", audio, "--log-dir", logs});
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("event: push started"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("summary: "), std::string::npos) << run.out;
    ASSERT_TRUE(server.WaitForSessionsToEnd());
    EXPECT_NEAR(FirstPictureLuma(server.recording()), kLuma + 4, 8);
    std::error_code ec;
    EXPECT_FALSE(fs::is_empty(logs, ec) || ec) << ec.message();
  }
}

// Servers that never take the stream, or little of it: one refusing the publish, one dropping
// each publish it has taken (the push then reconnects, each time "successfully") and one
// dropping each after a few video frames. The run fails with a line saying why instead of
// ending cleanly.
TEST(MorvoPushProcessTest, AServerThatNeverTakesTheStreamFailsTheRun) {
  using rtmp_test::PublishAnswerServer;
  PublishAnswerServer refusing(PublishAnswerServer::Answer::kRefuse);
  PublishAnswerServer dropping(PublishAnswerServer::Answer::kStartThenClose);
  PublishAnswerServer taking_little(PublishAnswerServer::Answer::kStartThenCloseAfterVideo);
  ASSERT_TRUE(refusing.ok() && dropping.ok() && taking_little.ok());
  const auto target = [](const PublishAnswerServer& server) {
    return "rtmp://127.0.0.1:" + std::to_string(server.port());
  };
  const struct {
    const char* name;
    const PublishAnswerServer& server;
    std::string why;  // in the standard error
    int min_publishes;
  } cases[] = {
      {"refused", refusing,
       "morvo_push: the push to " + target(refusing) + " did not start (result 0x30020904)", 1},
      {"dropped", dropping, "morvo_push: the server never took the stream", 2},
      {"taking little", taking_little, "morvo_push: most of the stream never reached the server",
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const ToolRun run = RunTool(dir, {"--url", c.server.Url("s"), "--seconds", "3"});
    EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
    EXPECT_NE(run.err.find(c.why), std::string::npos) << run.err;
    EXPECT_GE(c.server.publishes(), c.min_publishes);
    std::printf("%s: %s", c.name, run.err.c_str());
  }
  EXPECT_GE(taking_little.videos(), 2 * PublishAnswerServer::kVideoPerConnection);
}

// The figures of the summary line: "... the server took media for X of Y s".
bool SummaryTimes(const std::string& out, double* taken_s, double* ran_s) {
  const size_t at = out.find("the server took media for ");
  return at != std::string::npos &&
         std::sscanf(out.c_str() + at, "the server took media for %lf of %lf s", taken_s, ran_s) ==
             2;
}

// Pushes whose server goes away for a moment and comes back pass, and say for how long the
// server took media: the notice of a reconnection comes seconds after it, or never when the
// link drops again meanwhile, so the run is judged from the statistics of each second.
TEST(MorvoPushProcessTest, APushWhoseServerCameBackPassesWithTrueFigures) {
  const struct {
    const char* name;
    int seconds;
    std::vector<int> outages;  // the seconds after which the server restarts
    const char* lost;
  } cases[] = {
      {"early", 6, {1}, "lost once"},
      {"late", 6, {4}, "lost once"},
      {"twice", 10, {2, 6}, "lost 2 times"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rtmp_test::NginxServer server;
    std::string why;
    if (!server.Start(&why)) MORVO_SKIP_OR_FAIL_IN_CI() << why;
    TempDir dir;
    const pid_t pid = StartTool(dir, {"--url",
                                      "rtmp://127.0.0.1:" + std::to_string(server.port()) +
                                          "/live/" + rtmp_test::kNginxTestStream,
                                      "--seconds", std::to_string(c.seconds)});
    ASSERT_GT(pid, 0);
    bool restarted = true;
    for (int second : c.outages) {
      char line[16];
      std::snprintf(line, sizeof(line), "[%3ds]", second);
      restarted = restarted && WaitForOutput(dir, pid, line);
      // Stopped, then at once started again on the same port.
      restarted = restarted && server.Restart(&why);
    }
    const ToolRun run = FinishTool(dir, pid);
    ASSERT_TRUE(restarted) << why << run.out << run.err;
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_NE(run.out.find(std::string("the connection was ") + c.lost), std::string::npos)
        << run.out;
    double taken_s = 0;
    double ran_s = 0;
    ASSERT_TRUE(SummaryTimes(run.out, &taken_s, &ran_s)) << run.out;
    const size_t summary = run.out.find("summary: ");
    std::printf("%s: %s", c.name,
                run.out.substr(summary, run.out.find('\n', summary) + 1 - summary).c_str());
    // Each outage costs its reconnection, a few seconds at most; the rest was taken.
    EXPECT_NEAR(ran_s, c.seconds, 0.5);
    EXPECT_LT(taken_s, ran_s - 0.4 * c.outages.size()) << run.out;
    EXPECT_GE(taken_s, ran_s - 3.0 * c.outages.size()) << run.out;
  }
}

// On the real-time road a frame sent is one handed to the socket: the summary says the frames
// were sent, never that they reached the server.
// Starts the real-time test peer for `seconds`; its URL, empty (with the peer's output in `why`)
// when it printed none.
std::string StartLumoPeer(const TempDir& dir, int seconds, pid_t* peer, std::string* why) {
  // The peer prints the URL to push to, then what it receives each second.
  const std::string out = dir.path() + "/peer_out";
  const std::string command = std::string(MORVO_LUMO_PEER_BINARY) + " --seconds " +
                              std::to_string(seconds) + " > " + Quote(out) + " 2>&1 & echo $!";
  *peer = static_cast<pid_t>(std::stol(rtmp_test::RunCommand(command)));
  for (int i = 0; i < 1000 && *peer > 0; ++i) {
    const std::string text = ReadAll(out);
    const size_t at = text.find("lumo://");
    if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
      return text.substr(at, text.find('\n', at) - at);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  *why = ReadAll(out);
  return std::string();
}

TEST(MorvoPushProcessTest, ALumoPushSaysWhatWasSentNotWhatReachedTheServer) {
  TempDir peer_dir;
  pid_t peer = 0;
  std::string why;
  const std::string url = StartLumoPeer(peer_dir, 30, &peer, &why);
  TempDir dir;
  const ToolRun run = url.empty() ? ToolRun() : RunTool(dir, {"--url", url, "--seconds", "3"});
  if (peer > 0) kill(peer, SIGTERM);
  ASSERT_FALSE(url.empty()) << why;
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_NE(run.out.find(" encoded video frames were sent; "), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("reached the server"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("; the push sent media for "), std::string::npos) << run.out;
}

// A real-time server that goes away for good fails the run once the kit gives up reconnecting,
// and the summary counts the loss the kit told of (its statistics count none on this road).
TEST(MorvoPushProcessTest, ALumoPushWhoseServerWentAwayFailsAndSaysItWasLost) {
  TempDir peer_dir;
  pid_t peer = 0;
  std::string why;
  const std::string url = StartLumoPeer(peer_dir, 3, &peer, &why);
  TempDir dir;
  const ToolRun run = url.empty() ? ToolRun() : RunTool(dir, {"--url", url, "--seconds", "30"});
  if (peer > 0) kill(peer, SIGTERM);
  ASSERT_FALSE(url.empty()) << why;
  EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
  EXPECT_NE(run.out.find("event: reconnect error 0x30020906"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("; the connection was lost once; "), std::string::npos) << run.out;
  EXPECT_NE(run.err.find("push reconnect fail"), std::string::npos) << run.err;
}

// An interrupt is heard while the connection hangs, as the push starts and while it runs: the
// run says so in one line, stops the push and exits with the signal's status instead of
// judging a push it cut short.
TEST(MorvoPushProcessTest, AnInterruptEndsTheRunAtAnyMomentWithItsOwnStatus) {
  rtmp_test::NginxServer nginx;
  std::string why;
  if (!nginx.Start(&why)) MORVO_SKIP_OR_FAIL_IN_CI() << why;
  SilentListener silent;
  ASSERT_NE(silent.port(), 0);
  const std::string nginx_url =
      "rtmp://127.0.0.1:" + std::to_string(nginx.port()) + "/live/" + rtmp_test::kNginxTestStream;
  const struct {
    const char* name;
    int signal;
    std::string url;
    const char* wait_for;  // in the standard output; null: the silent listener's client
  } cases[] = {
      {"connecting", SIGINT, "rtmp://127.0.0.1:" + std::to_string(silent.port()) + "/live/s",
       nullptr},
      {"starting", SIGINT, nginx_url, "event: push started"},
      {"pushing", SIGTERM, nginx_url, "[  1s]"},
      {"terminal closed", SIGHUP, nginx_url, "[  1s]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const pid_t pid = StartTool(dir, {"--url", c.url, "--seconds", "60"});
    ASSERT_GT(pid, 0);
    const bool waited = c.wait_for ? WaitForOutput(dir, pid, c.wait_for) : silent.WaitForClient();
    kill(pid, waited ? c.signal : SIGKILL);
    const ToolRun run = FinishTool(dir, pid);
    ASSERT_TRUE(waited) << run.out << run.err;
    EXPECT_EQ(run.exit_code, 128 + c.signal) << run.out << run.err;
    const char* name = c.signal == SIGINT ? "SIGINT" : c.signal == SIGHUP ? "SIGHUP" : "SIGTERM";
    const std::string line = std::string("morvo_push: interrupted by ") + name +
                             "; stopping the push to " + c.url.substr(0, c.url.find("/live"));
    EXPECT_EQ(run.err, line + "\n") << run.out;
    if (c.wait_for) {
      EXPECT_NE(run.out.find("event: push stopped"), std::string::npos) << run.out;
      EXPECT_NE(run.out.find("summary: "), std::string::npos) << run.out;
    } else {
      EXPECT_EQ(run.out.find("error"), std::string::npos) << run.out;
    }
  }
}

}  // namespace
