// The microphone's stand-in file at other rates and channel counts, pushed by the program to a
// loopback server: what the server recorded plays the file's tone at its own pitch.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/pusher/decoded_recording.h"
#include "rtmp/nginx_server_for_test.h"
#include "testing/ci_skip/ci_skip.h"
#include "tool_run_for_test.h"

namespace {

using morvo_push_test::Put16;
using morvo_push_test::Put32;
using morvo_push_test::RunTool;
using morvo_push_test::TempDir;
using morvo_push_test::ToolRun;

// How a file gives its format and sizes: plainly; with the sizes of a stream written to a pipe
// (0xFFFFFFFF); in the extensible format with the PCM subformat.
enum class WavForm { kPlain, kPiped, kExtensible };

// Two seconds (a whole number of the tone's periods, so it loops seamlessly) of a 440 Hz tone
// at half scale in the last channel; the others are silent.
std::string ToneWav(uint32_t rate, uint16_t channels, WavForm form = WavForm::kPlain) {
  const uint32_t frames = 2 * rate;
  const bool extensible = form == WavForm::kExtensible;
  const bool piped = form == WavForm::kPiped;
  std::string out = "RIFF";
  Put32(&out, piped ? 0xFFFFFFFF : (extensible ? 60 : 36) + frames * channels * 2);
  out += "WAVEfmt ";
  Put32(&out, extensible ? 40 : 16);
  Put16(&out, extensible ? 0xFFFE : 1);
  Put16(&out, channels);
  Put32(&out, rate);
  Put32(&out, rate * channels * 2);
  Put16(&out, static_cast<uint16_t>(channels * 2));
  Put16(&out, 16);
  if (extensible) {
    Put16(&out, 22);
    Put16(&out, 16);
    Put32(&out, 0x3F);
    Put16(&out, 1);  // PCM, then the rest of its GUID
    out += std::string("\0\0\0\0\x10\0\x80\0\0\xaa\0\x38\x9b\x71", 14);
  }
  out += "data";
  Put32(&out, piped ? 0xFFFFFFFF : frames * channels * 2);
  for (uint32_t i = 0; i < frames; ++i) {
    for (uint16_t c = 1; c < channels; ++c) Put16(&out, 0);
    Put16(&out, static_cast<uint16_t>(std::lround(16384 * std::sin(2 * M_PI * 440.0 * i / rate))));
  }
  return out;
}

// The pitch of the recording's first channel from its second half-second on, from the median
// period between upward zero crossings (each after a dip below a tenth of the peak, so that
// noise makes none): a stalled capture thread that loses samples disturbs only the periods
// around the loss. 0 when there is no tone.
double RecordedPitch(const engine::testing_util::DecodedRecording& rec) {
  std::vector<float> x;
  int rate = 0;
  for (const auto& frame : rec.audio_frames) {
    if (frame.pts_ms < rec.audio_frames.front().pts_ms + 500) continue;
    x.insert(x.end(), frame.samples.begin(), frame.samples.end());
    rate = frame.rate;
  }
  float peak = 0;
  for (float v : x) peak = std::max(peak, std::fabs(v));
  std::vector<double> periods;
  double last = -1;
  bool dipped = false;
  for (size_t i = 1; i < x.size(); ++i) {
    dipped = dipped || x[i] < -peak / 10;
    if (!dipped || x[i - 1] >= 0 || x[i] < 0) continue;
    const double t = static_cast<double>(i - 1) + x[i - 1] / (x[i - 1] - x[i]);
    if (last >= 0) periods.push_back(t - last);
    last = t;
    dipped = false;
  }
  if (periods.size() < 100 || peak < 0.01f) return 0;
  std::nth_element(periods.begin(), periods.begin() + periods.size() / 2, periods.end());
  return rate / periods[periods.size() / 2];
}

// A tone file at 44.1, 22.05 or 48 kHz plays at its pitch in the recording (within 1 %), and
// the sound starts with the picture. A stereo file has its tone in the second channel alone:
// a capture that kept only the first would record silence. So do a file at a rate whose cycle
// with the capture's is long (44056 Hz) with a pipe's sizes, and a six-channel extensible one.
TEST(MorvoPushAudioTest, ToneFilesAtOtherRatesAndChannelCountsAreRecordedAtTheirPitch) {
  const struct {
    uint32_t rate;
    uint16_t channels;
    WavForm form;
  } cases[] = {{44100, 1, WavForm::kPlain}, {22050, 1, WavForm::kPlain},
               {48000, 1, WavForm::kPlain}, {44100, 2, WavForm::kPlain},
               {22050, 2, WavForm::kPlain}, {48000, 2, WavForm::kPlain},
               {44056, 1, WavForm::kPiped}, {48000, 6, WavForm::kExtensible}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.rate << " Hz, " << c.channels << " channels, form "
                                      << static_cast<int>(c.form));
    rtmp_test::NginxServer server;
    std::string why;
    if (!server.Start(&why)) MORVO_SKIP_OR_FAIL_IN_CI() << why;
    TempDir dir;
    const std::string wav = dir.Write("tone.wav", ToneWav(c.rate, c.channels, c.form));
    const std::string url = "rtmp://127.0.0.1:" + std::to_string(server.port()) + "/live/" +
                            rtmp_test::kNginxTestStream;
    const ToolRun run = RunTool(dir, {"--url", url, "--seconds", "3", "--audio", wav});
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    ASSERT_TRUE(server.WaitForSessionsToEnd());

    const engine::testing_util::DecodedRecording rec =
        engine::testing_util::DecodeRecording(server.recording());
    ASSERT_EQ(rec.error, "");
    ASSERT_FALSE(rec.pictures.empty());
    ASSERT_FALSE(rec.audio_frames.empty());
    const double pitch = RecordedPitch(rec);
    // The sound starts with the picture, within one frame (1024 samples) at 48 kHz.
    const int64_t audio_start = rec.audio_frames.front().pts_ms - rec.pictures.front().pts_ms;
    std::printf("%u Hz, %u channels: recorded at %.1f Hz; audio starts %+lld ms from the picture\n",
                static_cast<unsigned>(c.rate), static_cast<unsigned>(c.channels), pitch,
                static_cast<long long>(audio_start));
    EXPECT_NEAR(pitch, 440, 4.4);
    EXPECT_GE(audio_start, 0);
    EXPECT_LE(audio_start, 1024 * 1000 / 48000 + 1);
  }
}

// Rates the resampler cannot take are refused before any push, with the file and the reason.
TEST(MorvoPushAudioTest, FilesAtRatesOutsideTheResamplersRangeExitTwo) {
  TempDir dir;
  for (uint32_t rate : {4000u, 7999u, 192001u}) {
    SCOPED_TRACE(rate);
    const std::string wav = dir.Write("tone.wav", ToneWav(rate, 1));
    const ToolRun run = RunTool(dir, {"--url", "rtmp://127.0.0.1:9/live/s", "--audio", wav});
    EXPECT_EQ(run.exit_code, 2) << run.err;
    EXPECT_NE(run.err.find("tone.wav has a sample rate of " + std::to_string(rate) +
                           " Hz; 8000 to 192000 Hz are supported"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(run.out, "");
  }
}

}  // namespace
