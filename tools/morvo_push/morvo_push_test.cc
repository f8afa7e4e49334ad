#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "input_checks.h"
#include "rtmp/nginx_server_for_test.h"
#include "rtmp/publish_answer_server_for_test.h"
#include "testing/ci_skip/ci_skip.h"

namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/morvo_push_testXXXXXX";
    path_ = mkdtemp(pattern) ? pattern : "/tmp";
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string Write(const std::string& name, const std::string& bytes) const {
    const std::string path = path_ + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string Y4m(const std::string& header, int frame_bytes) {
  return header + "\nFRAME\n" + std::string(frame_bytes, '\x80');
}

void Put16(std::string* out, uint16_t v) {
  out->push_back(static_cast<char>(v & 0xff));
  out->push_back(static_cast<char>(v >> 8));
}
void Put32(std::string* out, uint32_t v) {
  Put16(out, static_cast<uint16_t>(v & 0xffff));
  Put16(out, static_cast<uint16_t>(v >> 16));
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
      {"garbage.y4m", std::string(4096, '\x07'), "is not a YUV4MPEG2 file"},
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
    EXPECT_EQ(morvo_push::CheckY4mFile(dir.Write(c.name, c.bytes)), c.reason ? c.reason : "");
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(morvo_push::CheckWavFile(dir.Write(c.name, c.bytes)), c.reason ? c.reason : "");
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
      {"lumo://127.0.0.1:9/live/s@sfu_ip=127.0.0.1&sfu_port=9", nullptr},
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

struct ToolRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

std::string Quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs the program with `args`; its cache goes into `dir`.
ToolRun RunTool(const TempDir& dir, const std::vector<std::string>& args) {
  std::string command = "MORVO_CACHE_DIR=" + Quote(dir.path()) + " " + Quote(MORVO_PUSH_BINARY);
  for (const std::string& arg : args) command += " " + Quote(arg);
  command += " >" + Quote(dir.path() + "/out") + " 2>" + Quote(dir.path() + "/err") + " </dev/null";
  ToolRun run;
  const int status = std::system(command.c_str());
  if (status != -1 && WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  run.out = ReadAll(dir.path() + "/out");
  run.err = ReadAll(dir.path() + "/err");
  return run;
}

TEST(MorvoPushProcessTest, BadArgumentsAndFilesExitTwoBeforeAnyPush) {
  TempDir dir;
  const std::string url = "rtmp://127.0.0.1:9/live/s";
  const std::string float_wav = dir.Write("float.wav", Wav(3, 1, 48000, 32, 960));
  const std::string c444 = dir.Write("c444.y4m", Y4m("YUV4MPEG2 W16 H16 C444", 768));
  const struct {
    std::vector<std::string> args;
    const char* message;  // in the standard error
  } cases[] = {
      {{"--url", url, "--video", dir.path() + "/missing.y4m"},
       "missing.y4m No such file or directory"},
      {{"--url", url, "--video", dir.path()}, " is a directory"},
      {{"--url", url, "--video", c444}, "c444.y4m has colour space 444"},
      {{"--url", url, "--audio", float_wav}, "float.wav is not 16-bit integer PCM"},
      {{"--url", url, "--audio", c444}, "c444.y4m is not a WAV file"},
      {{"--url", url, "--size", "368x640junk"}, "bad value for --size: 368x640junk"},
      {{"--url", "rtmp://127.0.0.1:1935/live"}, "has no stream name"},
      {{"--url"}, "--url needs a value"},
  };
  for (const auto& c : cases) {
    const ToolRun run = RunTool(dir, c.args);
    EXPECT_EQ(run.exit_code, 2) << c.message << "\n" << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "") << c.message;  // nothing started, so no status lines
  }
  const ToolRun help = RunTool(dir, {"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.out.rfind("usage: morvo_push --url URL", 0), 0u) << help.out;
  EXPECT_EQ(help.err, "");
}

TEST(MorvoPushProcessTest, PushesCheckedFilesToTheServer) {
  rtmp_test::NginxServer server;
  std::string why;
  if (!server.Start(&why)) MORVO_SKIP_OR_FAIL_IN_CI() << why;
  TempDir dir;
  std::string frames = "YUV4MPEG2 W368 H640 F20:1 C420jpeg\n";
  for (int i = 0; i < 10; ++i) frames += "FRAME\n" + std::string(368 * 640 * 3 / 2, '\x60' + i);
  const std::string video = dir.Write("clip.y4m", frames);
  const std::string audio = dir.Write("tone.wav", Wav(1, 1, 48000, 16, 96000));
  const ToolRun run = RunTool(dir, {"--url",
                                "rtmp://127.0.0.1:" + std::to_string(server.port()) + "/live/" +
                                    rtmp_test::kNginxTestStream,
                                "--seconds", "2", "--video", video, "--audio", audio});
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("event: push started"), std::string::npos) << run.out;
  EXPECT_TRUE(fs::exists(server.recording()));
}

// Servers that never take the stream, one refusing the publish and one dropping each publish it
// has taken (the push then reconnects, each time "successfully"): the run fails with a line
// saying why instead of ending cleanly.
TEST(MorvoPushProcessTest, AServerThatNeverTakesTheStreamFailsTheRun) {
  using rtmp_test::PublishAnswerServer;
  PublishAnswerServer refusing(PublishAnswerServer::Answer::kRefuse);
  PublishAnswerServer dropping(PublishAnswerServer::Answer::kStartThenClose);
  ASSERT_TRUE(refusing.ok() && dropping.ok());
  const struct {
    const char* name;
    const PublishAnswerServer& server;
    const char* why;  // in the standard error
    int min_publishes;
  } cases[] = {
      {"refused", refusing, "morvo_push: the push did not start", 1},
      {"dropped", dropping, "morvo_push: the server never took the stream", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const ToolRun run = RunTool(dir, {"--url", c.server.Url("s"), "--seconds", "3"});
    EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
    EXPECT_NE(run.err.find(c.why), std::string::npos) << run.err;
    EXPECT_GE(c.server.publishes(), c.min_publishes);
  }
}

}  // namespace
