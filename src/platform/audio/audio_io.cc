/*
 * Produces, converts and stores interleaved 16-bit audio for the I/O unit. WavFileSource loads a
 * whole file through ParseWav, then serves reads from memory, passing frames through one converter
 * per stream when the rates differ. Its Read calls Configure whenever the requested format
 * changes, and Configure picks up whatever converter factory is installed at that moment.
 * WavFileSink writes a provisional header at its first write and the final one on destruction.
 * MemorySink guards its state with a mutex so another thread can inspect it.
 */
#include "platform/audio/audio_io.h"

#include <atomic>
#include <cmath>
#include <cstring>

#include "platform/audio/wav_format.h"
#include "platform/system/platform_log.h"

namespace platform {

namespace {

constexpr char kTag[] = "WavFileSource";

std::atomic<RateConverterFactory> g_rate_converter_factory{nullptr};

// Stores the value low byte first, as WAV requires, whatever the byte order of the host.
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

}  // namespace

// A source already configured keeps its converters; the new factory is used from its next format
// change on.
RateConverterFactory SetRateConverterFactory(RateConverterFactory factory) {
  return g_rate_converter_factory.exchange(factory);
}

// The phase carries over between calls, so consecutive buffers join without a click. At 48000 Hz a
// 1000 Hz tone advances by 1/48 of a turn per frame and repeats every 48 frames.
void ToneSource::Read(int16_t* dst, size_t frames, int channels, int rate) {
  if (rate <= 0) rate = 48000;
  const double step = 2.0 * M_PI * frequency_ / rate;
  for (size_t i = 0; i < frames; ++i) {
    const auto value = static_cast<int16_t>(std::lround(std::sin(phase_) * amplitude_ * 32767.0));
    for (int c = 0; c < channels; ++c) dst[i * channels + c] = value;
    phase_ += step;
    // Keeps the phase within one turn, so that precision does not fade over a long run.
    if (phase_ > 2.0 * M_PI) phase_ -= 2.0 * M_PI;
  }
}

void SilenceSource::Read(int16_t* dst, size_t frames, int channels, int) {
  std::memset(dst, 0, frames * channels * sizeof(int16_t));
}

bool ParseWav(const uint8_t* data, size_t size, std::vector<int16_t>* samples, int* channels,
              int* rate) {
  WavFormat format;
  // A non-empty result is a refusal; the outputs are then left as they were.
  if (!ReadWavFormat(data, size, &format).empty()) return false;
  const uint8_t* at = data + format.data_offset;
  // Two bytes make one sample, low byte first: 0x34 0x12 becomes 0x1234. An odd last byte is
  // dropped by the division.
  samples->resize(format.data_bytes / 2);
  for (size_t i = 0; i < samples->size(); ++i, at += 2) {
    (*samples)[i] = static_cast<int16_t>(at[0] | at[1] << 8);
  }
  *channels = format.channels;
  *rate = format.rate;
  return true;
}

WavFileSource::WavFileSource(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return;
  std::vector<uint8_t> bytes;
  // Room for the whole file at once where its size is known: growing chunk by chunk would move
  // the bytes read so far again and again.
  if (std::fseek(f, 0, SEEK_END) == 0) {
    const long size = std::ftell(f);
    if (size > 0) bytes.reserve(static_cast<size_t>(size));
    std::rewind(f);
  }
  uint8_t chunk[65536];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof(chunk), f)) > 0)
    bytes.insert(bytes.end(), chunk, chunk + n);
  std::fclose(f);
  if (!ParseWav(bytes.data(), bytes.size(), &samples_, &file_channels_, &file_rate_))
    samples_.clear();
}

// Leaves position_ alone, so a format change continues from the current place in the file.
void WavFileSource::Configure(int channels, int rate) {
  read_channels_ = channels;
  read_rate_ = rate;
  // A stereo file read as stereo takes two streams; read as mono, or a mono file read as stereo,
  // it takes one.
  streams_ = channels == file_channels_ ? channels : 1;
  refused_ = false;
  converters_.clear();
  frame_.assign(static_cast<size_t>(streams_), 0);
  block_in_.clear();
  block_out_.clear();
  out_pos_ = 0;
  if (rate == file_rate_) return;
  const RateConverterFactory factory = g_rate_converter_factory.load();
  for (int s = 0; s < streams_ && factory; ++s) {
    std::unique_ptr<RateConverter> converter = factory(file_rate_, rate);
    if (!converter) break;
    converters_.push_back(std::move(converter));
  }
  // It is all or nothing: with no factory, or one converter refused, the partial set is dropped
  // and reads give silence until the format changes.
  if (converters_.size() != static_cast<size_t>(streams_)) {
    converters_.clear();
    refused_ = true;
    PLATFORM_LOG(LogLevel::kError, kTag, "cannot convert the file's %d Hz to %d Hz: silence",
                 file_rate_, rate);
    return;
  }
  block_in_.resize(converters_[0]->block_in() * streams_);
  block_out_.resize(converters_[0]->block_out() * streams_);
  // A position at the end of the output block makes the first read convert a block before it takes
  // a sample.
  out_pos_ = converters_[0]->block_out();  // nothing converted yet
}

void WavFileSource::NextFrame(int16_t* values) {
  const int16_t* frame = &samples_[position_ * file_channels_];
  if (streams_ == file_channels_) {
    std::memcpy(values, frame, file_channels_ * sizeof(int16_t));
  } else {
    // The sum is wider than a sample: 30000 + 30000 would overflow 16 bits, but averages to 30000
    // here.
    int32_t sum = 0;
    for (int c = 0; c < file_channels_; ++c) sum += frame[c];
    values[0] = static_cast<int16_t>(sum / file_channels_);
  }
  if (++position_ >= samples_.size() / file_channels_) position_ = 0;
}

// Fills `dst` completely in each case, with silence where the file or the format cannot be used.
void WavFileSource::Read(int16_t* dst, size_t frames, int channels, int rate) {
  if (samples_.empty() || channels <= 0) {
    std::memset(dst, 0, frames * (channels > 0 ? channels : 0) * sizeof(int16_t));
    return;
  }
  if (rate <= 0) rate = file_rate_;  // an unknown rate plays the file as it is
  if (channels != read_channels_ || rate != read_rate_) Configure(channels, rate);
  if (refused_) {
    std::memset(dst, 0, frames * channels * sizeof(int16_t));
    return;
  }
  for (size_t i = 0; i < frames; ++i) {
    if (converters_.empty()) {
      NextFrame(frame_.data());
    } else {
      const size_t in = converters_[0]->block_in();
      const size_t out = converters_[0]->block_out();
      // The converted block is used up, so gather the next. Blocks hold one stream after another,
      // not interleaved: sample k of stream s is at s * in + k. With blocks of 160 in and 480 out,
      // this runs once per 480 output frames.
      if (out_pos_ == out) {
        for (size_t k = 0; k < in; ++k) {
          NextFrame(frame_.data());
          for (int s = 0; s < streams_; ++s) block_in_[s * in + k] = frame_[s];
        }
        for (int s = 0; s < streams_; ++s)
          converters_[s]->Convert(&block_in_[s * in], &block_out_[s * out]);
        out_pos_ = 0;
      }
      for (int s = 0; s < streams_; ++s) frame_[s] = block_out_[s * out + out_pos_];
      ++out_pos_;
    }
    for (int c = 0; c < channels; ++c) dst[i * channels + c] = frame_[streams_ == 1 ? 0 : c];
  }
}

void MemorySink::Write(const int16_t* src, size_t frames, int channels, int rate) {
  std::lock_guard<std::mutex> lock(mutex_);
  samples_.insert(samples_.end(), src, src + frames * channels);
  ++writes_;
  channels_ = channels;
  rate_ = rate;
}

std::vector<int16_t> MemorySink::Samples() {
  std::lock_guard<std::mutex> lock(mutex_);
  return samples_;
}
size_t MemorySink::WriteCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return writes_;
}
int MemorySink::channels() {
  std::lock_guard<std::mutex> lock(mutex_);
  return channels_;
}
int MemorySink::rate() {
  std::lock_guard<std::mutex> lock(mutex_);
  return rate_;
}

WavFileSink::WavFileSink(const std::string& path) { file_ = std::fopen(path.c_str(), "wb"); }

WavFileSink::~WavFileSink() {
  if (!file_) return;
  WriteHeader();
  std::fclose(file_);
}

// Runs twice, first to reserve the 44 bytes and later to fill in the final sizes. For 48000 Hz
// stereo the byte rate is 192000 and the frame size 4. The fallbacks give a file that was never
// written to a mono 48000 Hz header.
void WavFileSink::WriteHeader() {
  uint8_t h[44];
  std::memcpy(h, "RIFF", 4);
  Put32(h + 4, 36 + data_bytes_);
  std::memcpy(h + 8, "WAVEfmt ", 8);
  Put32(h + 16, 16);
  Put16(h + 20, 1);
  Put16(h + 22, static_cast<uint16_t>(channels_ > 0 ? channels_ : 1));
  Put32(h + 24, static_cast<uint32_t>(rate_ > 0 ? rate_ : 48000));
  Put32(h + 28,
        static_cast<uint32_t>((rate_ > 0 ? rate_ : 48000) * 2 * (channels_ > 0 ? channels_ : 1)));
  Put16(h + 32, static_cast<uint16_t>(2 * (channels_ > 0 ? channels_ : 1)));
  Put16(h + 34, 16);
  std::memcpy(h + 36, "data", 4);
  Put32(h + 40, data_bytes_);
  std::fseek(file_, 0, SEEK_SET);
  std::fwrite(h, 1, sizeof(h), file_);
  // Returns to the end so that samples are appended and do not overwrite the header's successor
  // bytes.
  std::fseek(file_, 0, SEEK_END);
}

void WavFileSink::Write(const int16_t* src, size_t frames, int channels, int rate) {
  if (!file_) return;
  // Zero channels marks that no format has been taken yet.
  if (channels_ == 0) {
    channels_ = channels;
    rate_ = rate;
    WriteHeader();
  }
  if (channels != channels_) return;  // a format change cannot be represented in the file
  const size_t count = frames * channels;
  for (size_t i = 0; i < count; ++i) {
    uint8_t b[2];
    Put16(b, static_cast<uint16_t>(src[i]));
    std::fwrite(b, 1, 2, file_);
  }
  data_bytes_ += static_cast<uint32_t>(count * 2);
}

}  // namespace platform
