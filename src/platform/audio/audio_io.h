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

// Converts one channel of 16-bit audio from one rate to another in blocks, keeping its filter
// state from block to block. Each block gives a whole number of samples, so blocks join
// without a seam.
class RateConverter {
 public:
  virtual ~RateConverter() = default;
  virtual size_t block_in() const = 0;   // samples in one block
  virtual size_t block_out() const = 0;  // samples out of one block
  virtual void Convert(const int16_t* in, int16_t* out) = 0;
};

// Null when the two rates cannot be converted in such blocks.
using RateConverterFactory = std::unique_ptr<RateConverter> (*)(int from_hz, int to_hz);

// The kit's resampler sits above this layer: the audio device installs it (null removes it).
// Safe from any thread; returns the previous factory.
RateConverterFactory SetRateConverterFactory(RateConverterFactory factory);

// Plays a 16-bit PCM WAV file in a loop, at the rate and channel count each read asks for: the
// rate through the installed converter, the channels as they are where the counts match, else
// the mix of all the file's channels on every channel. A rate without a converter gives
// silence, with an error logged; so does an unreadable file.
class WavFileSource : public AudioSource {
 public:
  explicit WavFileSource(const std::string& path);
  bool ok() const { return !samples_.empty(); }
  void Read(int16_t* dst, size_t frames, int channels, int rate) override;

 private:
  // Prepares the streams and converters for reads of `channels` at `rate`.
  void Configure(int channels, int rate);
  // The next file frame as one sample per stream; loops at the end of the file.
  void NextFrame(int16_t* values);

  std::vector<int16_t> samples_;
  int file_channels_ = 1;
  int file_rate_ = 0;
  size_t position_ = 0;  // in frames

  // The format reads are prepared for, and the streams they take: the file's channels where
  // the counts match, else one mix of them.
  int read_channels_ = 0;
  int read_rate_ = 0;
  int streams_ = 0;
  bool refused_ = false;
  // One converter per stream; none at the file's rate.
  std::vector<std::unique_ptr<RateConverter>> converters_;
  std::vector<int16_t> frame_;  // one frame, a sample per stream
  // Per stream, one block of the converters' input and output.
  std::vector<int16_t> block_in_;
  std::vector<int16_t> block_out_;
  size_t out_pos_ = 0;  // the next output sample to hand out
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

// Parses a WAV image that ReadWavFormat takes (wav_format.h). False for anything else.
bool ParseWav(const uint8_t* data, size_t size, std::vector<int16_t>* samples, int* channels,
              int* rate);

}  // namespace platform

#endif  // PLATFORM_AUDIO_AUDIO_IO_H_
