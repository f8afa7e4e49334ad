// morvo_push: pushes to an RTMP or lumo URL from the command line through the public pusher.
//
//   morvo_push --url URL [--seconds N] [--size WxH] [--fps N] [--bitrate KBPS]
//              [--video FILE.y4m] [--audio FILE.wav] [--log-dir DIR] [--watermark FILE.png]
//
// --size is the size of a resolution preset, portrait (368x640) or landscape (640x368).
// The URL names an application and a stream; --video must be a 4:2:0 8-bit YUV4MPEG2 file (or a
// pipe carrying one) and --audio a 16-bit PCM WAV file, both checked before anything starts.
// --log-dir writes the kit's log (information level and above) into files there, making the
// folder when missing. --watermark lays a PNG image over the pushed picture (a quarter of its
// width, near the top-left corner).
// Prints a statistics line per second, the pusher's events and a summary; stops after N seconds
// or on SIGINT, SIGTERM or SIGHUP (its terminal closed), heard at any moment (also while the
// connection is being made).
// Exit statuses: 0 after a clean stop when the server took the stream (and after --help);
// 1 with the error text on failure, also when most of the stream never reached the server (no
// video frame did, or the server took media in less than half of the run's seconds); 2 for bad
// arguments or input files; 128 + the signal's number (130 for SIGINT, 143 for SIGTERM, 129 for
// SIGHUP) when interrupted.
#include <signal.h>
#include <stdlib.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "input_checks.h"
#include "morvo/morvo_image.h"
#include "morvo/morvo_live_push_config.h"
#include "morvo/morvo_live_push_stats_info.h"
#include "morvo/morvo_live_pusher.h"

namespace {

// The number of the signal that interrupted the run; 0 while none has.
std::atomic<int> g_signal{0};

// The kit's log with --log-dir: information and above, files of up to this many kB.
constexpr int32_t kLogLevelInfo = 3;
constexpr int32_t kLogPartKb = 10240;
// How long a connection may take before the run gives up on it.
constexpr int kConnectWaitS = 15;

void OnSignal(int signal) { g_signal = signal; }
bool Interrupted() { return g_signal != 0; }

struct Options {
  std::string url;
  int seconds = 10;
  int width = 368;
  int height = 640;
  int fps = 20;
  int64_t preset = -1;  // of the size, found once the arguments are read
  int64_t orientation = MorvoLivePushOrientationPortrait;
  int bitrate = 0;  // kbit/s; 0 keeps the preset's
  std::string video;
  std::unique_ptr<morvo_push::Y4mPipe> video_pipe;  // when --video names a pipe
  std::string audio;
  std::string log_dir;
  std::string watermark;
};

void Usage(FILE* out) {
  fprintf(out,
          "usage: morvo_push --url URL [--seconds N] [--size WxH] [--fps N] [--bitrate KBPS]\n"
          "                  [--video FILE.y4m] [--audio FILE.wav] [--log-dir DIR]\n"
          "                  [--watermark FILE.png]\n"
          "  --url      rtmp://host[:port]/application/stream, or lumo://... (real-time)\n"
          "  --size     a resolution preset's size, portrait or landscape (default 368x640)\n"
          "  --video    a 4:2:0 8-bit YUV4MPEG2 file or pipe played instead of the test pattern\n"
          "  --audio    a 16-bit PCM WAV file played instead of the test tone\n"
          "  --log-dir  a directory for the kit's log files, made when missing\n"
          "  --watermark a PNG image laid over the pushed picture\n"
          "exit status: 0 when the server took the stream, 1 when the push failed or most\n"
          "  of the stream never reached the server (it took media in less than half of\n"
          "  the run's seconds), 2 for bad arguments or files, 130 when interrupted by\n"
          "  SIGINT (143 by SIGTERM, 129 by SIGHUP)\n");
}

// The preset whose size is width x height, portrait or landscape; -1 when none.
int64_t FindPreset(int width, int height, int64_t* orientation) {
  for (int64_t preset = MorvoLivePushResolution180P; preset <= MorvoLivePushResolution1080P;
       ++preset) {
    MorvoLivePushConfig config(preset);
    const MorvoSize size = config.getPushResolution();
    if (size.width == width && size.height == height) {
      *orientation = MorvoLivePushOrientationPortrait;
      return preset;
    }
    if (size.width == height && size.height == width) {
      *orientation = MorvoLivePushOrientationLandscapeLeft;
      return preset;
    }
  }
  return -1;
}

// The sizes --size takes, portrait: "180x320, 240x426, ...".
std::string PresetSizes() {
  std::string sizes;
  for (int64_t preset = MorvoLivePushResolution180P; preset <= MorvoLivePushResolution1080P;
       ++preset) {
    const MorvoSize size = MorvoLivePushConfig(preset).getPushResolution();
    if (!sizes.empty()) sizes += ", ";
    sizes += std::to_string(static_cast<int>(size.width)) + "x" +
             std::to_string(static_cast<int>(size.height));
  }
  return sizes;
}

// A result code as the events print theirs: in hex, the kit's negative answers as they are.
std::string ResultText(int64_t code) {
  if (code < 0) return std::to_string(code);
  char text[24];
  snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(code));
  return text;
}

const char* SignalName(int signal) {
  return signal == SIGINT ? "SIGINT" : signal == SIGHUP ? "SIGHUP" : "SIGTERM";
}

// False, with the range in `*range`, when `text` is not a whole number from min to max.
bool ParseInt(const char* text, int min, int max, int* out, std::string* range) {
  char* end = nullptr;
  const long value = strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < min || value > max) {
    *range = std::to_string(min) + " to " + std::to_string(max);
    return false;
  }
  *out = static_cast<int>(value);
  return true;
}

// Why the pusher would refuse the watermark image at `path`, or empty.
std::string CheckWatermark(const std::string& path) {
  const std::string problem = morvo_push::CheckPngFile(path);
  if (!problem.empty()) return problem;
  if (MorvoImage::ImageWithContentsOfFile(path).empty()) {
    return "cannot be decoded, or is larger than " + std::to_string(kMorvoImageMaxSide) +
           " pixels a side";
  }
  return std::string();
}

// 0 on success; -1 after printing the usage for --help; else prints why and returns 2.
int ParseArgs(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (name == "--help" || name == "-h") {
      Usage(stdout);
      return -1;
    }
    if (i + 1 >= argc) {
      fprintf(stderr, "morvo_push: %s needs a value\n", name.c_str());
      return 2;
    }
    const char* value = argv[++i];
    bool ok = true;
    std::string takes;  // what the option takes, said when its value is refused
    if (name == "--url") {
      options->url = value;
    } else if (name == "--seconds") {
      ok = ParseInt(value, 1, 86400, &options->seconds, &takes);
    } else if (name == "--size") {
      ok = morvo_push::ParseSize(value, &options->width, &options->height) &&
           FindPreset(options->width, options->height, &options->orientation) >= 0;
      if (!ok) takes = "a preset's size: " + PresetSizes() + ", or one turned landscape";
    } else if (name == "--fps") {
      ok = ParseInt(value, 1, 30, &options->fps, &takes);
    } else if (name == "--bitrate") {
      ok = ParseInt(value, 100, 5000, &options->bitrate, &takes);
    } else if (name == "--video") {
      options->video = value;
    } else if (name == "--audio") {
      options->audio = value;
    } else if (name == "--log-dir") {
      options->log_dir = value;
    } else if (name == "--watermark") {
      options->watermark = value;
    } else {
      fprintf(stderr, "morvo_push: unknown option %s\n", name.c_str());
      Usage(stderr);
      return 2;
    }
    if (!ok) {
      fprintf(stderr, "morvo_push: bad value for %s: %s (%s)\n", name.c_str(), value,
              takes.c_str());
      return 2;
    }
  }
  if (options->url.empty()) {
    Usage(stderr);
    return 2;
  }
  const std::string url_problem = morvo_push::CheckPushUrl(options->url);
  if (!url_problem.empty()) {
    fprintf(stderr, "morvo_push: the URL %s\n", url_problem.c_str());
    return 2;
  }
  // The kit would fall back to its test pattern or tone on a file it cannot play. A pipe's
  // start is read for its check, and handed on to the camera.
  const auto check_video = [options](const std::string& path) {
    if (!morvo_push::IsPipe(path)) return morvo_push::CheckY4mFile(path);
    options->video_pipe = std::make_unique<morvo_push::Y4mPipe>();
    return options->video_pipe->Open(path);
  };
  const struct {
    const std::string& path;
    std::function<std::string(const std::string&)> check;
  } files[] = {{options->video, check_video},
               {options->audio, &morvo_push::CheckWavFile},
               {options->watermark, &CheckWatermark}};
  for (const auto& file : files) {
    if (file.path.empty()) continue;
    const std::string problem = file.check(file.path);
    if (!problem.empty()) {
      fprintf(stderr, "morvo_push: %s %s\n", file.path.c_str(), problem.c_str());
      return 2;
    }
  }
  // The kit would write its log into its cache folder instead.
  if (!options->log_dir.empty()) {
    const std::string problem = morvo_push::PrepareLogDir(options->log_dir);
    if (!problem.empty()) {
      fprintf(stderr, "morvo_push: the log folder %s %s\n", options->log_dir.c_str(),
              problem.c_str());
      return 2;
    }
  }
  options->preset = FindPreset(options->width, options->height, &options->orientation);
  return 0;
}

// Prints the pusher's events and remembers the first failure.
class Host : public MorvoLivePusherErrorDelegate,
             public MorvoLivePusherInfoDelegate,
             public MorvoLivePusherNetworkDelegate {
 public:
  void onPreviewStarted(MorvoLivePusher*) override { Say("preview started"); }
  void onPushStarted(MorvoLivePusher*) override {
    pushing_ = true;
    Say("push started");
  }
  void onPushStoped(MorvoLivePusher*) override {
    stopped_ = true;
    Say("push stopped");
  }
  void onConnectFail(MorvoLivePusher*, const MorvoLivePushError& e) override { Fail("connect", e); }
  void onReconnectError(MorvoLivePusher*, const MorvoLivePushError& e) override {
    Fail("reconnect", e);
  }
  void onSystemError(MorvoLivePusher*, const MorvoLivePushError& e) override { Fail("system", e); }
  void onSDKError(MorvoLivePusher*, const MorvoLivePushError& e) override {
    // 0x300203xx (poor network, bitrate control, low performance) are warnings: the push goes on.
    if ((e.errorCode & 0xffffff00) == 0x30020300) {
      Warn(e);
    } else {
      Fail("sdk", e);
    }
  }
  void onConnectionLost(MorvoLivePusher*) override {
    ++losses_;
    Say("connection lost");
  }
  void onReconnectStart(MorvoLivePusher*) override { Say("reconnecting"); }
  void onReconnectSuccess(MorvoLivePusher*) override { Say("reconnected"); }
  void onNetworkPoor(MorvoLivePusher*) override { Say("network poor"); }
  void onSendDataTimeout(MorvoLivePusher*) override { Say("send timeout"); }

  // Whether the push has started at all (it may have lost its connection since).
  bool pushing() const { return pushing_; }
  bool stopped() const { return stopped_; }
  bool failed() const { return failed_; }
  // The losses the kit told of: the real-time road's statistics do not count them.
  int losses() const { return losses_; }
  std::string failure() {
    std::lock_guard<std::mutex> lock(mu_);
    return failure_;
  }
  int64_t failure_code() {
    std::lock_guard<std::mutex> lock(mu_);
    return failure_code_;
  }
  // Waits up to `seconds` for `done`, or, when `interruptible`, until interrupted. Woken by the
  // pusher's events; a signal cannot wake it, so it also looks at the interruption every
  // kSignalCheck.
  template <typename Done>
  bool WaitFor(Done done, int seconds, bool interruptible = true) {
    constexpr auto kSignalCheck = std::chrono::milliseconds(200);
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    std::unique_lock<std::mutex> lock(mu_);
    while (!done()) {
      const auto now = Clock::now();
      if ((interruptible && Interrupted()) || now > end) return false;
      changed_.wait_until(lock, std::min(end, now + kSignalCheck));
    }
    return true;
  }

 private:
  using Clock = std::chrono::steady_clock;

  void Say(const char* text) {
    std::lock_guard<std::mutex> lock(mu_);
    printf("event: %s\n", text);
    fflush(stdout);
    changed_.notify_all();
  }
  void Warn(const MorvoLivePushError& error) {
    std::lock_guard<std::mutex> lock(mu_);
    printf("event: warning %s: %s\n", ResultText(error.errorCode).c_str(),
           error.errorDescription.c_str());
    fflush(stdout);
  }
  void Fail(const char* what, const MorvoLivePushError& error) {
    std::lock_guard<std::mutex> lock(mu_);
    printf("event: %s error %s: %s\n", what, ResultText(error.errorCode).c_str(),
           error.errorDescription.c_str());
    fflush(stdout);
    if (!failed_) {
      failure_ = error.errorDescription;
      failure_code_ = error.errorCode;
    }
    failed_ = true;
    changed_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable changed_;
  std::atomic<bool> pushing_{false};
  std::atomic<bool> stopped_{false};
  std::atomic<bool> failed_{false};
  std::atomic<int> losses_{0};
  std::string failure_;
  int64_t failure_code_ = 0;
};

void PrintStats(const MorvoLivePushStatsInfo& stats, int64_t state, int second) {
  printf(
      "[%3ds] video %d kbit/s enc %d kbit/s %d fps (capture %d) | audio %d kbit/s | "
      "dropped video %d audio %d | sent %llu bytes | state %lld\n",
      second, stats.videoUploadBitrate, stats.videoEncodedBitrate, stats.videoUploadFps,
      stats.videoCaptureFps, stats.audioUploadBitrate, stats.totalDurationOfDropingVideoFrames,
      stats.totalDurationOfDropingAudioFrames,
      static_cast<unsigned long long>(stats.totalSizeOfUploadedPackets),
      static_cast<long long>(state));
  fflush(stdout);
}

// For how long the push sent media, from the statistics read each second: a span counts when
// at least half the video frames the push makes in it were sent. The notices cannot tell this:
// the kit says a reconnection succeeded only seconds after it did (never when the link drops
// again meanwhile), and a server that drops each publish after a few frames takes little
// though every reconnection "succeeds".
class MediaSent {
 public:
  explicit MediaSent(int fps) : fps_(fps) {}

  void Start(const MorvoLivePushStatsInfo& stats) {
    since_ = Clock::now();
    sent_ = stats.totalFramesOfUploadedVideo;
  }
  void Add(const MorvoLivePushStatsInfo& stats) {
    const Clock::time_point now = Clock::now();
    const double span_s = std::chrono::duration<double>(now - since_).count();
    const uint64_t sent = stats.totalFramesOfUploadedVideo;
    const uint64_t frames = sent >= sent_ ? sent - sent_ : sent;
    // The frames the push makes: the configured rate, or the camera's when it is slower.
    const int rate = std::min(fps_, std::max(1, stats.videoCaptureFps));
    ran_s_ += span_s;
    if (frames > 0 && 2.0 * static_cast<double>(frames) >= rate * span_s) sent_s_ += span_s;
    since_ = now;
    sent_ = sent;
  }
  double ran_s() const { return ran_s_; }
  double sent_s() const { return sent_s_; }

 private:
  using Clock = std::chrono::steady_clock;

  const int fps_;
  Clock::time_point since_;
  uint64_t sent_ = 0;
  double ran_s_ = 0;
  double sent_s_ = 0;
};

// "the connection was never lost", "... was lost once", "... was lost N times".
std::string LostText(int count) {
  if (count <= 0) return "the connection was never lost";
  return "the connection was lost " +
         (count == 1 ? std::string("once") : std::to_string(count) + " times");
}

// Prints how much of the stream reached the server; 1 after saying why when most of it never
// did, else 0. On RTMP a frame sent went by TCP to a server that took the publish: it reached
// the server. On the real-time road a frame sent was handed to the socket, and the statistics
// say nothing of what arrived: the summary says what was sent, and a server that stops
// answering is the kit's to notice (as a lost connection).
int Summarise(const MorvoLivePushStatsInfo& stats, const MediaSent& media, bool lumo, int losses,
              bool judge) {
  const unsigned long long sent = stats.totalFramesOfUploadedVideo;
  const unsigned long long encoded = stats.totalFramesOfEncodedVideo;
  const std::string lost = LostText(lumo ? losses : stats.totalTimesOfDisconnect);
  const char* sent_text = lumo ? "were sent" : "reached the server";
  const char* media_text = lumo ? "the push sent media" : "the server took media";
  printf("summary: %llu of %llu encoded video frames %s; %s; %s for %.1f of %.1f s\n", sent,
         encoded, sent_text, lost.c_str(), media_text, media.sent_s(), media.ran_s());
  fflush(stdout);
  if (!judge) return 0;
  // A server that drops every publish it has taken keeps the push reconnecting, each time
  // "successfully", without a frame ever reaching it; one that drops each publish after a few
  // frames takes little more.
  if (sent == 0) {
    fprintf(stderr, "morvo_push: %s: no video frame %s, and %s\n",
            lumo ? "the push never sent the stream" : "the server never took the stream",
            lumo ? "was sent" : "reached it", lost.c_str());
    return 1;
  }
  if (2 * sent < encoded || 2 * media.sent_s() < media.ran_s()) {
    fprintf(stderr,
            "morvo_push: most of the stream %s: %llu of %llu encoded video frames %s, %s for "
            "%.1f of %.1f s, and %s\n",
            lumo ? "was never sent" : "never reached the server", sent, encoded,
            lumo ? "were sent" : "did", media_text, media.sent_s(), media.ran_s(), lost.c_str());
    return 1;
  }
  return 0;
}

int Run(const Options& options) {
  if (!options.video.empty()) {
    const std::string& camera =
        options.video_pipe ? options.video_pipe->camera_path() : options.video;
    setenv("MORVO_CAMERA_FILE", camera.c_str(), 1);
  }
  if (!options.audio.empty()) setenv("MORVO_MIC_FILE", options.audio.c_str(), 1);

  auto config = std::make_shared<MorvoLivePushConfig>(options.preset);
  config->orientation = options.orientation;
  // Modes 0 and 1 would replace the frame rate and bitrates with their own for every preset.
  config->qualityMode = MorvoLivePushQualityModeCustom;
  config->fps = options.fps;
  if (config->minFps > config->fps) config->minFps = config->fps;
  if (options.bitrate > 0) {
    config->setTargetVideoBitrate(options.bitrate);
    if (config->initialVideoBitrate() > options.bitrate) {
      config->setInitialVideoBitrate(options.bitrate);
    }
    if (config->minVideoBitrate() > options.bitrate) config->setMinVideoBitrate(options.bitrate);
  }
  std::unique_ptr<MorvoLivePusher> pusher = MorvoLivePusher::initWithConfig(config);
  if (!pusher) {
    fprintf(stderr, "morvo_push: the configuration was refused\n");
    return 1;
  }
  if (!options.log_dir.empty()) {
    pusher->setLogPath(options.log_dir, kLogPartKb);
    pusher->setLogLevel(kLogLevelInfo);
  }
  Host host;
  pusher->setErrorDelegate(&host);
  pusher->setInfoDelegate(&host);
  pusher->setNetworkDelegate(&host);

  const std::string target = morvo_push::PushTarget(options.url);
  MorvoView view;
  const MorvoSize size = config->getPushResolution();
  view.bounds = {0, 0, size.width, size.height};
  int exit_code = 0;
  int32_t result = pusher->startPreview(&view);
  if (result == 0 && !options.watermark.empty()) {
    const int32_t added = pusher->addWatermarkWithPath(options.watermark, 0.05, 0.05, 0.25);
    if (added != 0) {
      fprintf(stderr, "morvo_push: the watermark %s was refused (result %s)\n",
              options.watermark.c_str(), ResultText(added).c_str());
      pusher->destory();
      return 2;
    }
  }
  // Started without waiting for the connection, so that an interrupt is heard meanwhile.
  if (result == 0 && !Interrupted()) result = pusher->startPushWithURLAsync(options.url);
  if (result != 0) {
    fprintf(stderr, "morvo_push: the push did not start (result %s)\n", ResultText(result).c_str());
    exit_code = 1;
  } else if (!host.WaitFor([&] { return host.pushing() || host.failed(); }, kConnectWaitS)) {
    if (!Interrupted()) {
      fprintf(stderr, "morvo_push: no connection to %s within %d s\n", target.c_str(),
              kConnectWaitS);
      exit_code = 1;
    }
  } else if (!host.pushing()) {
    fprintf(stderr, "morvo_push: the push to %s did not start (result %s)\n", target.c_str(),
            ResultText(host.failure_code()).c_str());
    exit_code = 1;
  }
  const bool lumo = strncasecmp(options.url.c_str(), "lumo://", 7) == 0;
  MediaSent media(options.fps);
  if (MorvoLivePushStatsInfo* stats = pusher->getLivePushStatusInfo()) media.Start(*stats);
  for (int second = 1; exit_code == 0 && !Interrupted() && second <= options.seconds; ++second) {
    if (host.WaitFor([&] { return host.failed(); }, 1)) break;
    if (Interrupted()) break;
    if (MorvoLivePushStatsInfo* stats = pusher->getLivePushStatusInfo()) {
      PrintStats(*stats, pusher->getLiveStatus(), second);
      media.Add(*stats);
    }
  }
  const int signal = g_signal;
  if (signal != 0 && exit_code == 0) {
    fprintf(stderr, "morvo_push: interrupted by %s; stopping the push to %s\n", SignalName(signal),
            target.c_str());
    exit_code = 128 + signal;
  }
  if (exit_code == 0 && host.failed()) exit_code = 1;
  if (host.pushing()) {
    // An interrupted run is not judged by how much of the stream it had sent.
    if (MorvoLivePushStatsInfo* stats = pusher->getLivePushStatusInfo()) {
      const int judged = Summarise(*stats, media, lumo, host.losses(), exit_code == 0);
      if (exit_code == 0) exit_code = judged;
    }
    // The stop is waited for also after an interrupt: it ends the publish on the server.
    if (pusher->stopPush() == 0) host.WaitFor([&] { return host.stopped(); }, 5, false);
  }
  // Also ends a connection still being made.
  pusher->destory();
  if (exit_code == 1 && !host.failure().empty()) {
    fprintf(stderr, "morvo_push: %s\n", host.failure().c_str());
  }
  return exit_code;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (const int parsed = ParseArgs(argc, argv, &options)) return parsed < 0 ? 0 : parsed;
  struct sigaction action;
  memset(&action, 0, sizeof(action));
  action.sa_handler = OnSignal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // A closed terminal ends the run as SIGTERM does: with the stop, not in the middle of a push.
  sigaction(SIGHUP, &action, nullptr);
  return Run(options);
}
