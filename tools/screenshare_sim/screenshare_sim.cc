// Stands in for a host's broadcast upload extension: hands the extension entry a moving test
// pattern (NV12 or BGRA) at the screen-recording rate, application audio (a 440 Hz tone) and
// microphone audio (a 660 Hz tone) in 10 ms blocks, until the broadcast is finished or the
// time is up. The host application steers it through the application group named on the
// command line (the application directory comes from MORVO_APP_DIR, as for the host).
//
//   screenshare_sim --group <id> [--seconds 5] [--size 640x360] [--format nv12|bgra]
//                   [--fps 30] [--orientation 1] [--assume-footprint-mib N]
//
// --assume-footprint-mib makes the extension's memory check see N MiB instead of the process's
// own figure (a sanitizer's shadow memory alone exceeds the extension's 50 MiB budget).
//
// Exit status: 0 when the broadcast ran and ended, 1 when it could not start, 2 for bad
// arguments.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/rtcore/rtc_base/logging.h"
#include "platform/audio/audio_unit.h"
#include "platform/system/process_usage.h"
#include "platform/video/pixel_buffer.h"
#include "platform/video_compression/sample_buffer.h"
#include "screenshare/qiv_screen_share_ext.h"

namespace {

struct Options {
  std::string group;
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
  if (!sane) fprintf(stderr, "usage: screenshare_sim --group <id> [options]\n");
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

// 10 ms of a stereo 16-bit tone at 48 kHz, interleaved.
std::shared_ptr<platform::SampleBuffer> ToneBlock(double hz, int block) {
  constexpr int kRate = 48000, kFrames = kRate / 100;
  std::vector<int16_t> pcm(kFrames * 2);
  for (int i = 0; i < kFrames; ++i) {
    const double t = static_cast<double>(block * kFrames + i) / kRate;
    const int16_t v = static_cast<int16_t>(8000 * std::sin(2 * M_PI * hz * t));
    pcm[2 * i] = v;
    pcm[2 * i + 1] = v;
  }
  platform::AudioStreamBasicDescription description{};
  description.mSampleRate = kRate;
  description.mFormatFlags = 0x4 | 0x8;  // signed integer, packed
  description.mChannelsPerFrame = 2;
  description.mBitsPerChannel = 16;
  description.mBytesPerFrame = 4;
  description.mFramesPerPacket = 1;
  description.mBytesPerPacket = 4;
  std::vector<uint8_t> bytes(pcm.size() * 2);
  memcpy(bytes.data(), pcm.data(), bytes.size());
  return platform::SampleBuffer::MakeAudio(description, {std::move(bytes)},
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

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (ParseArgs(argc, argv, &options) != 0) return 2;
  // The kit's lines go to standard error from this level on (MORVO_SIM_LOG: 0 to 6, default
  // warnings).
  const char* level = getenv("MORVO_SIM_LOG");
  rtc::LogLine::SetStderrThreshold(static_cast<rtc::Severity>(level ? atoi(level) : 4));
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
