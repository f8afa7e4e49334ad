// Stands in for a host's broadcast upload extension: a moving test pattern (NV12 or BGRA) at
// the screen-recording rate and application audio (a 440 Hz tone), until the broadcast ends or
// the time is up. It shares them through the application group named on the command line (the
// application directory comes from MORVO_APP_DIR, as for the host), with one of two host ends:
//
//   screenshare_sim --group <id> [--host pusher|proxy] [--seconds 5] [--size 640x360]
//                   [--format nv12|bgra] [--fps 30] [--orientation 1]
//                   [--assume-footprint-mib N]
//
// --host pusher (the default): the kit's pusher in stream mode (externMainStream) in a host
// that called startScreenCapture(<id>) and pushes. The simulator waits for the pusher's
// "VideoFrameInfo" (written at each push start), encodes the pattern with the extension's H.264
// encoder at that frame rate, size and bitrate, with a key frame at the start and every "gopSize"
// seconds, and shares each frame as "videoFrame.package" (announced by "VideoFrameChange") and the
// tone in 20 ms blocks as "audioFrame.pcm" ("AudioFrameChange"). It follows "EncoderBitrateInfo";
// "StopScreenEncoder" (the push stopped) ends it, and when the time is up it writes
// "FinishBroadcast", which stops the push.
//
// --host proxy: the host end of src/screenshare (QivScreenShareProxy, with QivSocketServer on
// 127.0.0.1:9898 for the socket transport), which a host links itself; libmorvo serves neither
// that channel nor those control messages. The extension entry (QivScreenShareExt) announces
// itself, waits for the proxy's start message and sends what its share mode selects over the
// socket or the shared-defaults frame transport; it is also handed microphone audio (a 660 Hz
// tone), which it never sends.
//
// --assume-footprint-mib makes the extension's memory check see N MiB instead of the process's
// own figure (a sanitizer's shadow memory alone exceeds the extension's 50 MiB budget); it
// applies to --host proxy, where the extension entry runs that check.
//
// Exit status: 0 when the broadcast ran and ended, 1 when it could not start (the group cannot
// be opened; with --host pusher also when no push asked for media in the time), 2 for bad
// arguments.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/rtcore/common_video/h264/h264_common.h"
#include "common/rtcore/rtc_base/logging.h"
#include "platform/app_group/application_group.h"
#include "platform/audio/audio_unit.h"
#include "platform/system/process_usage.h"
#include "platform/video/pixel_buffer.h"
#include "platform/video_compression/sample_buffer.h"
#include "screenshare/qiv_app_config.h"
#include "screenshare/qiv_broadcast_packet.h"
#include "screenshare/qiv_ext_h264_encoder.h"
#include "screenshare/qiv_framerate_controller.h"
#include "screenshare/qiv_message.h"
#include "screenshare/qiv_screen_share_ext.h"

namespace {

struct Options {
  std::string group;
  bool proxy_host = false;
  double seconds = 5;
  int width = 640;
  int height = 360;
  bool bgra = false;
  int fps = 30;
  int orientation = 1;
  int assumed_footprint_mib = -1;
};

int ParseArgs(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) {
      fprintf(stderr, "missing value for %s\n", flag.c_str());
      return 2;
    }
    const char* value = argv[++i];
    if (flag == "--group") {
      options->group = value;
    } else if (flag == "--host") {
      if (strcmp(value, "pusher") != 0 && strcmp(value, "proxy") != 0) {
        fprintf(stderr, "--host takes pusher or proxy\n");
        return 2;
      }
      options->proxy_host = strcmp(value, "proxy") == 0;
    } else if (flag == "--seconds") {
      options->seconds = atof(value);
    } else if (flag == "--size") {
      if (sscanf(value, "%dx%d", &options->width, &options->height) != 2) return 2;
    } else if (flag == "--format") {
      options->bgra = strcmp(value, "bgra") == 0;
    } else if (flag == "--fps") {
      options->fps = atoi(value);
    } else if (flag == "--assume-footprint-mib") {
      options->assumed_footprint_mib = atoi(value);
    } else if (flag == "--orientation") {
      options->orientation = atoi(value);
    } else {
      fprintf(stderr, "unknown option %s\n", flag.c_str());
      return 2;
    }
  }
  const bool sane = !options->group.empty() && options->seconds > 0 && options->seconds <= 3600 &&
                    options->width >= 2 && options->width <= 4096 && options->height >= 2 &&
                    options->height <= 4096 && options->fps >= 1 && options->fps <= 120;
  if (!sane)
    fprintf(stderr, "usage: screenshare_sim --group <id> [--host pusher|proxy] [options]\n");
  return sane ? 0 : 2;
}

// A diagonal gradient that moves by `frame` pixels, with a bright bar sweeping across.
std::shared_ptr<platform::SampleBuffer> PatternFrame(const Options& o, int frame) {
  const platform::PixelFormat format =
      o.bgra ? platform::PixelFormat::kBGRA : platform::PixelFormat::kNV12FullRange;
  platform::PixelBuffer* image = platform::PixelBuffer::Create(format, o.width, o.height);
  if (!image) return nullptr;
  image->Lock(platform::kPixelBufferLockReadWrite);
  const int bar = (frame * 8) % o.width;
  for (int y = 0; y < o.height; ++y) {
    for (int x = 0; x < o.width; ++x) {
      const uint8_t luma =
          std::abs(x - bar) < 8 ? 235 : static_cast<uint8_t>((x + y + frame) & 0xFF);
      if (o.bgra) {
        uint8_t* px = image->BaseAddress(0) + y * image->BytesPerRow(0) + x * 4;
        px[0] = luma;
        px[1] = static_cast<uint8_t>(luma / 2);
        px[2] = static_cast<uint8_t>(255 - luma);
        px[3] = 255;
      } else {
        image->BaseAddress(0)[y * image->BytesPerRow(0) + x] = luma;
      }
    }
  }
  if (!o.bgra) {
    for (int y = 0; y < o.height / 2; ++y) {
      uint8_t* row = image->BaseAddress(1) + y * image->BytesPerRow(1);
      for (int x = 0; x < o.width / 2; ++x) {
        row[2 * x] = static_cast<uint8_t>(128 + 40 * std::sin((x + frame) * 0.05));
        row[2 * x + 1] = static_cast<uint8_t>(128 + 40 * std::cos((y + frame) * 0.05));
      }
    }
  }
  image->Unlock(platform::kPixelBufferLockReadWrite);
  auto sample = platform::SampleBuffer::MakeImage(image, platform::MakeMediaTime(frame, o.fps));
  image->Release();
  sample->SetScreenOrientation(o.orientation);
  return sample;
}

constexpr int kToneRate = 48000;
constexpr int kToneChannels = 2;

// `frames` frames of a stereo 16-bit tone at 48 kHz from frame `first` on, interleaved, as
// native-order bytes.
std::vector<uint8_t> TonePcm(double hz, int64_t first, int frames) {
  std::vector<int16_t> pcm(static_cast<size_t>(frames) * kToneChannels);
  for (int i = 0; i < frames; ++i) {
    const double t = static_cast<double>(first + i) / kToneRate;
    const int16_t v = static_cast<int16_t>(8000 * std::sin(2 * M_PI * hz * t));
    pcm[2 * i] = v;
    pcm[2 * i + 1] = v;
  }
  std::vector<uint8_t> bytes(pcm.size() * 2);
  memcpy(bytes.data(), pcm.data(), bytes.size());
  return bytes;
}

// 10 ms of the tone as an audio sample buffer.
std::shared_ptr<platform::SampleBuffer> ToneBlock(double hz, int block) {
  constexpr int kFrames = kToneRate / 100;
  platform::AudioStreamBasicDescription description{};
  description.mSampleRate = kToneRate;
  description.mFormatFlags = 0x4 | 0x8;  // signed integer, packed
  description.mChannelsPerFrame = kToneChannels;
  description.mBitsPerChannel = 16;
  description.mBytesPerFrame = 4;
  description.mFramesPerPacket = 1;
  description.mBytesPerPacket = 4;
  return platform::SampleBuffer::MakeAudio(description,
                                           {TonePcm(hz, int64_t{block} * kFrames, kFrames)},
                                           platform::MakeMediaTime(block, 100));
}

class Finisher : public QivScreenShareExtDelegate {
 public:
  void finishBroadcastWithError(QivScreenShareExt*, const QivError& error) override {
    // Samples still in flight may report the closed channel again: the first report counts.
    if (finished.exchange(true)) return;
    fprintf(stderr, "screenshare_sim: finished (%s %lld)\n", error.domain.c_str(),
            static_cast<long long>(error.code));
  }
  std::atomic<bool> finished{false};
};

// The extension entry, steered by the screen-share host proxy.
int RunForProxy(const Options& options) {
  if (options.assumed_footprint_mib >= 0)
    platform::SetAnonymousResidentBytesForTesting(int64_t{options.assumed_footprint_mib} << 20);
  Finisher finisher;
  // An object of its own rather than the process-wide one, so it is torn down before exit.
  QivScreenShareExt ext;
  if (!ext.setupWithAppGroup(options.group, &finisher)) {
    fprintf(stderr, "screenshare_sim: cannot open the application group %s\n",
            options.group.c_str());
    return 1;
  }
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::milliseconds(static_cast<int64_t>(options.seconds * 1000));
  const auto frame_interval = std::chrono::microseconds(1000000 / options.fps);
  auto next_frame = start;
  auto next_audio = start;
  int frame = 0, block = 0;
  while (!finisher.finished && std::chrono::steady_clock::now() < end) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= next_frame) {
      if (auto sample = PatternFrame(options, frame++)) ext.sendSampleBuffer(*sample, 1);
      next_frame += frame_interval;
    }
    if (now >= next_audio) {
      ext.sendSampleBuffer(*ToneBlock(440, block), 2);
      ext.sendSampleBuffer(*ToneBlock(660, block), 3);
      ++block;
      next_audio += std::chrono::milliseconds(10);
    }
    std::this_thread::sleep_until(std::min(next_frame, next_audio));
  }
  // Let the last encoded frames reach the host before the process goes.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  fprintf(stderr, "screenshare_sim: %d frames, %d audio blocks\n", frame, block);
  return 0;
}

// ---- the kit's pusher as the host end ----

// The pusher's exchange in the group: names as the pusher reads and writes them.
constexpr char kSimVideoFrameInfo[] = "VideoFrameInfo";
constexpr char kSimEncoderBitrateInfo[] = "EncoderBitrateInfo";
constexpr char kSimStopScreenEncoder[] = "StopScreenEncoder";
constexpr char kSimFinishBroadcast[] = "FinishBroadcast";
constexpr char kSimVideoFrameChange[] = "VideoFrameChange";
constexpr char kSimAudioFrameChange[] = "AudioFrameChange";
constexpr char kSimVideoFrameFile[] = "videoFrame.package";
constexpr char kSimAudioFrameFile[] = "audioFrame.pcm";
// Frame kinds the pusher passes on to the engine: a key frame (its parameter sets with it) and
// any other frame.
constexpr int64_t kSimKeyFrameKind = 5;
constexpr int64_t kSimFrameKind = 1;
constexpr int kSimAudioBlockMs = 20;

// Annex B units (start codes of three or four bytes) as units with 4-byte big-endian length
// prefixes, the form the pusher's stream input takes on either transport.
std::vector<uint8_t> LengthPrefixed(const std::vector<uint8_t>& annexb) {
  std::vector<uint8_t> out;
  for (const rtcore::H264::NaluIndex& unit :
       rtcore::H264::FindNaluIndices(annexb.data(), annexb.size())) {
    const size_t length = unit.payload_size;
    if (length == 0) continue;
    for (int shift = 24; shift >= 0; shift -= 8)
      out.push_back(static_cast<uint8_t>((length >> shift) & 0xFF));
    const auto begin = annexb.begin() + static_cast<std::ptrdiff_t>(unit.payload_start_offset);
    out.insert(out.end(), begin, begin + static_cast<std::ptrdiff_t>(length));
  }
  return out;
}

int64_t WallMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The encoding parameters the pusher publishes at each push start.
struct FrameInfo {
  int64_t fps = 0;
  int64_t width = 0;
  int64_t height = 0;
  int64_t kbps = 0;
  int64_t gop_s = 0;
};

class PusherLink : public QivExtH264EncoderDelegate {
 public:
  explicit PusherLink(const Options& options) : options_(options) {}
  ~PusherLink() override {
    std::unique_ptr<QivExtH264Encoder> encoder;
    {
      std::lock_guard<std::mutex> hold(mu_);
      ended_ = true;  // the observers leave the encoder alone from here
      encoder = std::move(encoder_);
    }
    // Its outputs write through the group: once stopped, none is delivered any more.
    if (encoder) encoder->stop();
    encoder.reset();
    notifications_.reset();
    defaults_.reset();
  }

  bool Open() {
    defaults_ = platform::GroupUserDefaults::Open(options_.group);
    notifications_ = platform::GroupNotificationCenter::Open(options_.group);
    container_ = platform::ApplicationGroupContainer(options_.group);
    if (!defaults_ || !notifications_ || container_.empty()) return false;
    notifications_->AddObserver(kSimVideoFrameInfo, [this] { ReadFrameInfo(); });
    notifications_->AddObserver(kSimEncoderBitrateInfo, [this] { ReadBitrate(); });
    notifications_->AddObserver(kSimStopScreenEncoder, [this] { Stop("the push stopped"); });
    // A push that started before the simulator has published its parameters already.
    ReadFrameInfo();
    return true;
  }

  // Shares the frame when the push has asked for frames and the frame rate keeps it.
  void OfferFrame(const platform::SampleBuffer& sample) {
    std::lock_guard<std::mutex> hold(mu_);
    if (ended_ || !encoder_ || !dropper_.keepFrameFlexible(static_cast<int32_t>(info_.fps))) return;
    const int64_t now_ms = QivTimeUtils::TimeMillis();
    if (info_.gop_s > 0 && now_ms - last_key_ms_ >= info_.gop_s * 1000) {
      encoder_->requireKeyframe();
      last_key_ms_ = now_ms;
    }
    encoder_->encodeSampleBuffer(sample);
  }

  // Shares 20 ms of the tone once the push has asked for media.
  void OfferAudio() {
    {
      std::lock_guard<std::mutex> hold(mu_);
      if (ended_ || !encoder_) return;
    }
    constexpr int kFrames = kToneRate * kSimAudioBlockMs / 1000;
    const std::vector<uint8_t> pcm = TonePcm(440, audio_frames_, kFrames);
    audio_frames_ += kFrames;
    QivMessage block;
    block.SetInt("channels", kToneChannels)
        .SetInt("sampleRate", kToneRate)
        .SetInt("size", static_cast<int64_t>(pcm.size()))
        .SetBytes("data", pcm.data(), pcm.size());
    if (platform::WriteFileAtomically(container_ + "/" + kSimAudioFrameFile, block.ToJson())) {
      notifications_->Post(kSimAudioFrameChange);
      ++audio_blocks_;
    }
  }

  // The broadcast ends with the time: the pusher stops its push.
  void Finish() {
    defaults_->SetValue(kSimFinishBroadcast, std::to_string(WallMicros()));
    Stop("the time is up");
  }

  // The encoder's output thread.
  void encoder(QivExtH264Encoder*, const QivBroadcastPacket& packet) override {
    const std::vector<uint8_t> units = LengthPrefixed(packet.data);
    if (units.empty()) return;
    // The pusher stamps its audio with the system clock at arrival: the picture's capture time
    // goes on the same clock.
    const int64_t pts = static_cast<int64_t>(packet.header.pts) * 1000 + wall_offset_us_;
    QivMessage package;
    package.SetInt("length", static_cast<int64_t>(units.size()))
        .SetInt("width", packet.header.width)
        .SetInt("height", packet.header.height)
        .SetBytes("data", units.data(), units.size())
        .SetInt("pts", pts)
        .SetInt("dts", pts)
        .SetInt("frameType", QivAnnexBHasIdr(packet.data) ? kSimKeyFrameKind : kSimFrameKind)
        .SetInt("screenWidth", options_.width)
        .SetInt("screenHeght", options_.height);
    if (platform::WriteFileAtomically(container_ + "/" + kSimVideoFrameFile, package.ToJson())) {
      notifications_->Post(kSimVideoFrameChange);
      ++frames_shared_;
    }
  }

  bool ended() {
    std::lock_guard<std::mutex> hold(mu_);
    return ended_;
  }
  // Whether a push has asked for media.
  bool asked() {
    std::lock_guard<std::mutex> hold(mu_);
    return info_.fps > 0;
  }
  int frames_shared() const { return frames_shared_; }
  int audio_blocks() const { return audio_blocks_; }

 private:
  void ReadFrameInfo() {
    QivMessage message;
    if (!QivMessage::FromJson(defaults_->ValueForKey(kSimVideoFrameInfo), &message)) return;
    FrameInfo info;
    message.GetInt("VideoFrameRate", &info.fps);
    message.GetInt("VideoWidth", &info.width);
    message.GetInt("VideoHeight", &info.height);
    message.GetInt("targetVideoBitrate", &info.kbps);
    message.GetInt("gopSize", &info.gop_s);
    if (info.fps <= 0 || info.kbps <= 0) return;
    std::lock_guard<std::mutex> hold(mu_);
    if (ended_) return;
    info_ = info;
    QivAppConfig::shared().modify([&info](QivAppConfigValues* v) {
      v->framerate = info.fps;
      v->bitrate = info.kbps * 1000;
      v->width = info.width;
      v->height = info.height;
    });
    if (!encoder_) encoder_ = std::make_unique<QivExtH264Encoder>(this);
    encoder_->setResolution(info.width, info.height);
    encoder_->setBitrate(info.kbps * 1000, info.fps);
    // Each push starts with a picture the server can decode.
    encoder_->requireKeyframe();
    last_key_ms_ = QivTimeUtils::TimeMillis();
    fprintf(stderr, "screenshare_sim: the pusher asks for %lldx%lld at %lld fps, %lld kbit/s\n",
            static_cast<long long>(info.width), static_cast<long long>(info.height),  // NOLINT
            static_cast<long long>(info.fps), static_cast<long long>(info.kbps));     // NOLINT
  }

  void ReadBitrate() {
    QivMessage message;
    int64_t kbps = 0;
    if (!QivMessage::FromJson(defaults_->ValueForKey(kSimEncoderBitrateInfo), &message) ||
        !message.GetInt("bitrate", &kbps) || kbps <= 0) {
      return;
    }
    std::lock_guard<std::mutex> hold(mu_);
    if (encoder_) encoder_->setBitrate(kbps * 1000, info_.fps);
  }

  void Stop(const char* why) {
    std::lock_guard<std::mutex> hold(mu_);
    if (ended_) return;
    ended_ = true;
    fprintf(stderr, "screenshare_sim: finished (%s)\n", why);
  }

  const Options options_;
  const int64_t wall_offset_us_ = WallMicros() - QivTimeUtils::TimeMillis() * 1000;
  std::unique_ptr<platform::GroupUserDefaults> defaults_;
  std::unique_ptr<platform::GroupNotificationCenter> notifications_;
  std::string container_;
  std::mutex mu_;
  bool ended_ = false;
  FrameInfo info_;
  std::unique_ptr<QivExtH264Encoder> encoder_;
  QivFramerateController dropper_;
  int64_t last_key_ms_ = 0;
  int64_t audio_frames_ = 0;  // main loop only
  std::atomic<int> frames_shared_{0};
  std::atomic<int> audio_blocks_{0};
};

int RunForPusher(const Options& options) {
  PusherLink link(options);
  if (!link.Open()) {
    fprintf(stderr, "screenshare_sim: cannot open the application group %s\n",
            options.group.c_str());
    return 1;
  }
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::milliseconds(static_cast<int64_t>(options.seconds * 1000));
  const auto frame_interval = std::chrono::microseconds(1000000 / options.fps);
  auto next_frame = start;
  auto next_audio = start;
  int frame = 0;
  while (!link.ended() && std::chrono::steady_clock::now() < end) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= next_frame) {
      if (auto sample = PatternFrame(options, frame++)) link.OfferFrame(*sample);
      next_frame += frame_interval;
    }
    if (now >= next_audio) {
      link.OfferAudio();
      next_audio += std::chrono::milliseconds(kSimAudioBlockMs);
    }
    std::this_thread::sleep_until(std::min(next_frame, next_audio));
  }
  if (!link.asked()) {
    fprintf(stderr, "screenshare_sim: no push asked for media (no VideoFrameInfo in group %s)\n",
            options.group.c_str());
    return 1;
  }
  if (!link.ended()) link.Finish();
  fprintf(stderr, "screenshare_sim: %d frames and %d audio blocks shared\n", link.frames_shared(),
          link.audio_blocks());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (ParseArgs(argc, argv, &options) != 0) return 2;
  // The kit's lines go to standard error from this level on (MORVO_SIM_LOG: 0 to 6, default
  // warnings).
  const char* level = getenv("MORVO_SIM_LOG");
  rtc::LogLine::SetStderrThreshold(static_cast<rtc::Severity>(level ? atoi(level) : 4));
  return options.proxy_host ? RunForProxy(options) : RunForPusher(options);
}
