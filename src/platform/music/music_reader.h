// Decodes the first audio track of a music file or an http(s) stream into 16-bit interleaved
// PCM at a chosen sample rate and channel count, from a start position to the end, and can
// read again from the start (for looping). The stand-in for the platform's asset reader, over
// libavformat, libavcodec and libswresample. Only the file, http and https protocols are
// allowed (the source text comes from the host), TLS peers are verified and network reads
// time out. Not thread-safe: one owner at a time.
#ifndef PLATFORM_MUSIC_MUSIC_READER_H_
#define PLATFORM_MUSIC_MUSIC_READER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;
struct AVPacket;
struct SwrContext;

namespace platform {

// Stages at which opening fails, in the order they are tried.
enum MusicReaderResult : int32_t {
  kMusicReaderOk = 0,
  kMusicReaderNoAudioTrack = 1,  // unreadable source, or no audio track in it
  kMusicReaderNoDecoder = 2,     // the track's codec cannot be decoded
  kMusicReaderCreateFailed = 3,  // the decoder does not open
  kMusicReaderBadOutput = 4,     // the requested PCM format is refused
  kMusicReaderStartFailed = 5,   // the start position cannot be reached
};

class MusicReader {
 public:
  ~MusicReader();
  MusicReader(const MusicReader&) = delete;
  MusicReader& operator=(const MusicReader&) = delete;

  // Opens `source` (a text beginning "http" is a URL, anything else a file path) for output at
  // `sample_rate` Hz and `channels` (1 or 2). Sets *reader on success; a MusicReaderResult.
  static int32_t Open(const std::string& source, int32_t sample_rate, int32_t channels,
                      std::unique_ptr<MusicReader>* reader);
  // The duration of the source in seconds, 0 when it cannot be opened or is unknown.
  static double DurationSeconds(const std::string& source);

  // Positions the reader at `start_ms`: kMusicReaderOk or kMusicReaderStartFailed.
  int32_t Start(int64_t start_ms);
  // The next decoded block (replacing *block); false at the end of the data. A packet that
  // does not decode sets *decode_error and is skipped.
  bool Next(std::vector<uint8_t>* block, bool* decode_error);
  // Reads again from the start of the track (a file by seeking, a URL by a new request);
  // false when the source cannot go back.
  bool ResetToStart();

  double duration_seconds() const { return duration_seconds_; }

 private:
  MusicReader() = default;
  int32_t OpenInput(const std::string& source);
  int32_t OpenDecoder();
  int32_t OpenOutput(int32_t sample_rate, int32_t channels);
  // Converts the decoder's current frame (or, with null, what the converter still holds).
  bool Convert(const AVFrame* frame, std::vector<uint8_t>* block);

  std::string source_;
  AVFormatContext* format_ = nullptr;
  AVCodecContext* decoder_ = nullptr;
  SwrContext* resampler_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
  int stream_index_ = -1;
  int32_t sample_rate_ = 0;
  int32_t channels_ = 0;
  double duration_seconds_ = 0;
  bool input_done_ = false;
  bool decoder_drained_ = false;
  bool resampler_drained_ = false;
};

}  // namespace platform

#endif  // PLATFORM_MUSIC_MUSIC_READER_H_
