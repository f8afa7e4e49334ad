// Sources of microphone audio and sinks of speaker audio for the virtual I/O unit: a tone,
// silence or a 16-bit PCM WAV file (looped) in; discard, a WAV file or memory out. By default
// the input is a 1 kHz tone, or the file named by MORVO_MIC_FILE; the output is discarded, or
// written to the file named by MORVO_SPEAKER_FILE.
#ifndef PLATFORM_AUDIO_AUDIO_IO_H_
#define PLATFORM_AUDIO_AUDIO_IO_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platform {

class AudioSource {
 public:
  virtual ~AudioSource() = default;
  // Fills `frames` interleaved frames of `channels` at `rate`. Called on the I/O thread.
  virtual void Read(int16_t* dst, size_t frames, int channels, int rate) = 0;
  // The same for input captured from `host_time_ns` on (steady clock; 0 when unknown).
  virtual void ReadAt(int16_t* dst, size_t frames, int channels, int rate, uint64_t host_time_ns) {
    (void)host_time_ns;
    Read(dst, frames, channels, rate);
  }
};

class AudioSink {
 public:
  virtual ~AudioSink() = default;
  virtual void Write(const int16_t* src, size_t frames, int channels, int rate) = 0;
};

class ToneSource : public AudioSource {
 public:
  ToneSource(double frequency_hz, double amplitude)
      : frequency_(frequency_hz), amplitude_(amplitude) {}
  void Read(int16_t* dst, size_t frames, int channels, int rate) override;

 private:
  const double frequency_;
  const double amplitude_;  // 0..1 of full scale
  double phase_ = 0.0;
};

class SilenceSource : public AudioSource {
 public:
  void Read(int16_t* dst, size_t frames, int channels, int rate) override;
};

// Plays a 16-bit PCM WAV file in a loop; channels are taken as they come (a mono file feeds
// every channel); the file's rate is not converted. An unreadable file gives silence.
class WavFileSource : public AudioSource {
 public:
  explicit WavFileSource(const std::string& path);
  bool ok() const { return !samples_.empty(); }
  void Read(int16_t* dst, size_t frames, int channels, int rate) override;

 private:
  std::vector<int16_t> samples_;
  int file_channels_ = 1;
  size_t position_ = 0;  // in frames
};

class DiscardSink : public AudioSink {
 public:
  void Write(const int16_t*, size_t, int, int) override {}
};

// Keeps everything written, for tests.
class MemorySink : public AudioSink {
 public:
  void Write(const int16_t* src, size_t frames, int channels, int rate) override;
  std::vector<int16_t> Samples();
  size_t WriteCount();
  int channels();
  int rate();

 private:
  std::mutex mutex_;
  std::vector<int16_t> samples_;
  size_t writes_ = 0;
  int channels_ = 0;
  int rate_ = 0;
};

// Writes a 16-bit PCM WAV file; the header is completed on destruction. The format of the
// first write is the file's format.
class WavFileSink : public AudioSink {
 public:
  explicit WavFileSink(const std::string& path);
  ~WavFileSink() override;
  void Write(const int16_t* src, size_t frames, int channels, int rate) override;

 private:
  void WriteHeader();
  FILE* file_ = nullptr;
  int channels_ = 0;
  int rate_ = 0;
  uint32_t data_bytes_ = 0;
};

// Parses a 16-bit PCM WAV image. False for anything else.
bool ParseWav(const uint8_t* data, size_t size, std::vector<int16_t>* samples, int* channels,
              int* rate);

}  // namespace platform

#endif  // PLATFORM_AUDIO_AUDIO_IO_H_
