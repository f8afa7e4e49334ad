/*
 * Decodes the audio track of a file or an http(s) source into interleaved 16-bit samples at the
 * caller's rate and channel count. Open runs OpenInput, OpenDecoder and OpenOutput in that order,
 * each building on what the one before it set. Next pulls packets through the decoder and Convert
 * until a block comes out, and input_done_, decoder_drained_ and resampler_drained_ mark the
 * stages of the track's end. Start clears these flags, and ResetToStart rewinds by seeking or by
 * opening the source again. Demuxer functions are called through the table from Format, the
 * decoder and resampler directly.
 */
#include "platform/music/music_reader.h"

#include <dlfcn.h>
#include <unistd.h>

#include <type_traits>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavformat/version_major.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include "platform/system/libav_log.h"

namespace platform {
namespace {

// The source comes from the host: no protocol beyond these may be reached through it (no
// concat, subfile, pipe, data or other nested protocols). tcp and tls carry http and https.
constexpr char kFileProtocols[] = "file";
constexpr char kNetworkProtocols[] = "http,https,tcp,tls";
constexpr char kNetworkTimeoutUs[] = "10000000";
constexpr char kCaBundle[] = "/etc/ssl/certs/ca-certificates.crt";
constexpr int kMaxChannels = 2;
constexpr int kMaxSampleRate = 192000;

// The one prefix covers https too. It decides the protocol list in OpenFormat and whether
// ResetToStart may seek.
bool IsNetworkSource(const std::string& source) { return source.rfind("http", 0) == 0; }

// libavformat and the ~40 libraries it pulls in are loaded on the first music read, not with
// the kit: a push without music never needs them, and loading them costs every process start.
struct FormatLibrary {
  // decltype takes each signature from the header without using the symbol, so the table itself
  // creates no link dependency on libavformat.
  decltype(&avformat_open_input) open_input = nullptr;
  decltype(&avformat_find_stream_info) find_stream_info = nullptr;
  decltype(&avformat_close_input) close_input = nullptr;
  decltype(&av_find_best_stream) find_best_stream = nullptr;
  decltype(&av_read_frame) read_frame = nullptr;
  decltype(&av_seek_frame) seek_frame = nullptr;
};

// The loaded library, or null when it is missing or lacks an entry point (then no source
// opens). Loaded once and kept for the life of the process.
const FormatLibrary* Format() {
  // Initialised once, even with several threads calling. A failure is kept as well: after a null
  // the load is not tried again.
  static const FormatLibrary* const library = []() -> const FormatLibrary* {
    RouteLibavLogs();
    // The major version has to be that of the headers, because fields such as streams and duration
    // are read directly by the headers' layout. RTLD_NOW makes unresolved functions fail here and
    // not at a later call.
    void* handle = dlopen("libavformat.so." AV_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR), RTLD_NOW);
    if (handle == nullptr) return nullptr;
    static FormatLibrary entries;
    auto bind = [handle](auto* entry, const char* name) {
      *entry = reinterpret_cast<std::remove_reference_t<decltype(*entry)>>(dlsym(handle, name));
      return *entry != nullptr;
    };
    // Stops at the first missing entry. A partly filled table is never handed out, so callers need
    // to check only the one pointer.
    const bool complete = bind(&entries.open_input, "avformat_open_input") &&
                          bind(&entries.find_stream_info, "avformat_find_stream_info") &&
                          bind(&entries.close_input, "avformat_close_input") &&
                          bind(&entries.find_best_stream, "av_find_best_stream") &&
                          bind(&entries.read_frame, "av_read_frame") &&
                          bind(&entries.seek_frame, "av_seek_frame");
    return complete ? &entries : nullptr;
  }();
  return library;
}

// The caller owns the returned context and closes it with close_input. Null stands for a missing
// library as well as a source that cannot be opened or probed.
AVFormatContext* OpenFormat(const std::string& source) {
  const FormatLibrary* av = Format();
  if (av == nullptr) return nullptr;
  AVDictionary* options = nullptr;
  std::string url;
  if (IsNetworkSource(source)) {
    url = source;
    av_dict_set(&options, "protocol_whitelist", kNetworkProtocols, 0);
    av_dict_set(&options, "rw_timeout", kNetworkTimeoutUs, 0);
    av_dict_set(&options, "tls_verify", "1", 0);
    // Named only where it is readable, as not every system keeps its certificates at this path.
    if (access(kCaBundle, R_OK) == 0) av_dict_set(&options, "ca_file", kCaBundle, 0);
  } else {
    // A path is always a path: "a:b.mp3" must not select a protocol named "a".
    url = std::string("file:") + source;
    av_dict_set(&options, "protocol_whitelist", kFileProtocols, 0);
  }
  AVFormatContext* format = nullptr;
  const int opened = av->open_input(&format, url.c_str(), nullptr, &options);
  // open_input leaves the options it did not use in the dictionary, so it is freed whether or not
  // the open succeeded.
  av_dict_free(&options);
  // A failed open_input has already freed the context; only a failure after it needs close_input.
  if (opened < 0) return nullptr;
  if (av->find_stream_info(format, nullptr) < 0) {
    av->close_input(&format);
    return nullptr;
  }
  return format;
}

// Prefers the track's own duration to the container's. 441000 ticks of 1/44100 give 10 seconds, as
// do 10000000 container units of a microsecond. 0 means that neither is known.
double DurationOf(const AVFormatContext* format, int stream_index) {
  const AVStream* stream = format->streams[stream_index];
  if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0) {
    return static_cast<double>(stream->duration) * av_q2d(stream->time_base);
  }
  if (format->duration != AV_NOPTS_VALUE && format->duration > 0) {
    return static_cast<double>(format->duration) / AV_TIME_BASE;
  }
  return 0;
}

}  // namespace

// Also cleans up after an opening that stopped halfway, so the Open steps return on failure
// without freeing anything.
MusicReader::~MusicReader() {
  swr_free(&resampler_);
  avcodec_free_context(&decoder_);
  // A context exists only when the library was loaded.
  if (format_ != nullptr) Format()->close_input(&format_);
  av_packet_free(&packet_);
  av_frame_free(&frame_);
}

// `*reader` is written only on success; the first failing step's code is returned and the
// half-built reader is destroyed.
int32_t MusicReader::Open(const std::string& source, int32_t sample_rate, int32_t channels,
                          std::unique_ptr<MusicReader>* reader) {
  std::unique_ptr<MusicReader> opened(new MusicReader());
  int32_t result = opened->OpenInput(source);
  if (result == kMusicReaderOk) result = opened->OpenDecoder();
  if (result == kMusicReaderOk) result = opened->OpenOutput(sample_rate, channels);
  if (result == kMusicReaderOk) *reader = std::move(opened);
  return result;
}

// Opens the input alone, with no decoder or resampler. 0 is returned both for a source that cannot
// be opened and for an unknown duration.
double MusicReader::DurationSeconds(const std::string& source) {
  MusicReader probe;
  return probe.OpenInput(source) == kMusicReaderOk ? probe.duration_seconds_ : 0;
}

int32_t MusicReader::OpenInput(const std::string& source) {
  source_ = source;
  format_ = OpenFormat(source);
  if (format_ == nullptr) return kMusicReaderNoAudioTrack;
  stream_index_ = Format()->find_best_stream(format_, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (stream_index_ < 0) return kMusicReaderNoAudioTrack;
  // Only the music track's packets are read.
  for (unsigned i = 0; i < format_->nb_streams; ++i) {
    // Lets the demuxer drop the other tracks, such as cover art. Next still checks the stream
    // index of the packets it gets.
    if (static_cast<int>(i) != stream_index_) format_->streams[i]->discard = AVDISCARD_ALL;
  }
  duration_seconds_ = DurationOf(format_, stream_index_);
  return kMusicReaderOk;
}

int32_t MusicReader::OpenDecoder() {
  const AVCodecParameters* parameters = format_->streams[stream_index_]->codecpar;
  const AVCodec* codec = avcodec_find_decoder(parameters->codec_id);
  if (codec == nullptr) return kMusicReaderNoDecoder;
  decoder_ = avcodec_alloc_context3(codec);
  packet_ = av_packet_alloc();
  frame_ = av_frame_alloc();
  if (decoder_ == nullptr || packet_ == nullptr || frame_ == nullptr ||
      avcodec_parameters_to_context(decoder_, parameters) < 0 ||
      avcodec_open2(decoder_, codec, nullptr) < 0) {
    return kMusicReaderCreateFailed;
  }
  return kMusicReaderOk;
}

// Needs an open decoder, whose sample format, rate and layout describe the resampler's input.
// ResetToStart calls it again to get a resampler with nothing left in it.
int32_t MusicReader::OpenOutput(int32_t sample_rate, int32_t channels) {
  if (channels < 1 || channels > kMaxChannels || sample_rate <= 0 || sample_rate > kMaxSampleRate) {
    return kMusicReaderBadOutput;
  }
  AVChannelLayout out_layout;
  av_channel_layout_default(&out_layout, channels);
  AVChannelLayout in_layout;
  // Here the decoder knows only how many channels there are, so the usual layout for that count is
  // assumed: 2 becomes stereo.
  if (decoder_->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
    av_channel_layout_default(&in_layout, decoder_->ch_layout.nb_channels);
  } else if (av_channel_layout_copy(&in_layout, &decoder_->ch_layout) < 0) {
    return kMusicReaderBadOutput;
  }
  // On a rewind this discards samples still held from the old position, which would otherwise
  // sound at the new start.
  swr_free(&resampler_);
  const int set =
      swr_alloc_set_opts2(&resampler_, &out_layout, AV_SAMPLE_FMT_S16, sample_rate, &in_layout,
                          decoder_->sample_fmt, decoder_->sample_rate, 0, nullptr);
  av_channel_layout_uninit(&in_layout);
  av_channel_layout_uninit(&out_layout);
  if (set < 0 || swr_init(resampler_) < 0) return kMusicReaderBadOutput;
  // Stored only once the resampler works; Convert sizes its blocks from channels_, and
  // ResetToStart reuses both values.
  sample_rate_ = sample_rate;
  channels_ = channels;
  return kMusicReaderOk;
}

// With 0 or less it just clears the end flags and leaves the read position alone, which is what
// ResetToStart relies on after its own rewind.
int32_t MusicReader::Start(int64_t start_ms) {
  input_done_ = decoder_drained_ = resampler_drained_ = false;
  if (start_ms <= 0) return kMusicReaderOk;
  // Seeking takes the track's time base: 1500 ms at 1/44100 is 66150 ticks. The backward flag
  // lands at or before that point, so the first block may begin a little early.
  const int64_t target =
      av_rescale_q(start_ms, AVRational{1, 1000}, format_->streams[stream_index_]->time_base);
  if (Format()->seek_frame(format_, stream_index_, target, AVSEEK_FLAG_BACKWARD) < 0) {
    return kMusicReaderStartFailed;
  }
  // Drops frames decoded before the seek and lets a decoder that has reached its end accept
  // packets again.
  avcodec_flush_buffers(decoder_);
  return kMusicReaderOk;
}

// A null frame asks for what the resampler still holds. False can simply mean that no samples came
// out this time, so Next goes on to the next frame.
bool MusicReader::Convert(const AVFrame* frame, std::vector<uint8_t>* block) {
  const int in_samples = frame != nullptr ? frame->nb_samples : 0;
  // An upper bound that counts samples already held. From 44100 to 48000 Hz, 1024 samples become
  // about 1115, which in stereo take 1115 x 2 x 2 = 4460 bytes; the block is cut to the real count
  // afterwards.
  const int capacity = swr_get_out_samples(resampler_, in_samples);
  if (capacity <= 0) return false;
  block->resize(static_cast<size_t>(capacity) * channels_ * 2);
  // One pointer is enough because the output format is interleaved, not one plane per channel.
  uint8_t* out[1] = {block->data()};
  const int converted = swr_convert(
      resampler_, out, capacity,
      frame != nullptr ? const_cast<const uint8_t**>(frame->extended_data) : nullptr, in_samples);
  if (converted <= 0) return false;
  block->resize(static_cast<size_t>(converted) * channels_ * 2);
  return true;
}

// Returns one block per call, and false with an empty block once the track has ended.
// `decode_error` describes this call alone and may be set together with a returned block.
bool MusicReader::Next(std::vector<uint8_t>* block, bool* decode_error) {
  *decode_error = false;
  while (!decoder_drained_) {
    // Frames are taken before more input is sent, as one packet may hold several and a full
    // decoder refuses new packets.
    const int received = avcodec_receive_frame(decoder_, frame_);
    if (received == 0) {
      const bool ok = Convert(frame_, block);
      av_frame_unref(frame_);
      if (ok) return true;
      continue;
    }
    if (received == AVERROR_EOF) {
      decoder_drained_ = true;
      break;
    }
    // Any other error ends decoding, but the loop is left normally so the resampler's remainder is
    // still returned.
    if (received != AVERROR(EAGAIN)) {
      *decode_error = true;
      decoder_drained_ = true;
      break;
    }
    if (input_done_) {
      avcodec_send_packet(decoder_, nullptr);
      continue;
    }
    const int read = Format()->read_frame(format_, packet_);
    if (read < 0) {
      // Every negative result counts as the end of the input. The null packet tells the decoder to
      // give out its delayed frames, after which it reports AVERROR_EOF.
      input_done_ = true;
      avcodec_send_packet(decoder_, nullptr);
      continue;
    }
    // A refused packet is reported but does not stop the track; reading continues with the next
    // one.
    if (packet_->stream_index == stream_index_ && avcodec_send_packet(decoder_, packet_) < 0) {
      *decode_error = true;
    }
    // Each packet read carries a reference, so it is released whether it was decoded, refused or
    // from another track.
    av_packet_unref(packet_);
  }
  // What the resampler still holds (its filter delay) ends the track.
  if (!resampler_drained_) {
    // Set before converting, so the remainder is asked for once and the following call reports the
    // end.
    resampler_drained_ = true;
    if (Convert(nullptr, block)) return true;
  }
  block->clear();
  return false;
}

bool MusicReader::ResetToStart() {
  const int32_t rate = sample_rate_;
  const int32_t channels = channels_;
  // A network source is requested again: servers need not honour byte ranges.
  if (!IsNetworkSource(source_) &&
      Format()->seek_frame(format_, stream_index_, 0, AVSEEK_FLAG_BACKWARD) >= 0) {
    avcodec_flush_buffers(decoder_);
    if (OpenOutput(rate, channels) != kMusicReaderOk) return false;
    return Start(0) == kMusicReaderOk;
  }
  std::unique_ptr<MusicReader> reopened;
  // Until the new reader is complete nothing here has changed, so a failed reopening leaves the
  // old contexts in place.
  if (Open(source_, rate, channels, &reopened) != kMusicReaderOk) return false;
  // The old contexts move into `reopened`, whose destructor frees them on return. The packet and
  // frame stay, since they are only scratch space for Next.
  std::swap(format_, reopened->format_);
  std::swap(decoder_, reopened->decoder_);
  std::swap(resampler_, reopened->resampler_);
  std::swap(stream_index_, reopened->stream_index_);
  return Start(0) == kMusicReaderOk;
}

}  // namespace platform
