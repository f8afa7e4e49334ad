// Test helper: what a server recorded, decoded with libavformat and libavcodec. Video
// pictures are kept as 8-bit 4:2:0 planes with their timestamps; audio frames only as their
// peak level. Header only; include it from tests alone.
#ifndef ENGINE_PUSHER_DECODED_RECORDING_H_
#define ENGINE_PUSHER_DECODED_RECORDING_H_

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace engine {
namespace testing_util {

struct DecodedPicture {
  int64_t pts_ms = 0;
  int width = 0;
  int height = 0;
  std::vector<uint8_t> y, u, v;  // tightly packed; chroma (width+1)/2 x (height+1)/2
  // How the stream says its samples are to be read: full range (0-255) or video range
  // (16-235), and the matrix (libavutil's AVColorSpace; unspecified reads as BT.601).
  bool full_range = false;
  int matrix = AVCOL_SPC_UNSPECIFIED;

  // The samples as one I420 block: Y, then U, then V.
  std::vector<uint8_t> Planes() const {
    std::vector<uint8_t> all(y);
    all.insert(all.end(), u.begin(), u.end());
    all.insert(all.end(), v.begin(), v.end());
    return all;
  }
  uint8_t Y(int x, int row) const { return y[static_cast<size_t>(row) * width + x]; }
  uint8_t U(int x, int row) const { return u[static_cast<size_t>(row / 2) * ChromaWidth() + x / 2]; }
  uint8_t V(int x, int row) const { return v[static_cast<size_t>(row / 2) * ChromaWidth() + x / 2]; }
  int ChromaWidth() const { return (width + 1) / 2; }
};

struct Rgb {
  double r, g, b;
};

// The mean colour of a decoded picture over [x0, x1) x [y0, y1), read with the range and
// matrix the stream gives (BT.709 when it says so, BT.601 otherwise), as a player shows it.
inline Rgb MeanRgb(const DecodedPicture& p, int x0, int y0, int x1, int y1) {
  const bool bt709 = p.matrix == AVCOL_SPC_BT709;
  const double kr = bt709 ? 0.2126 : 0.299;
  const double kb = bt709 ? 0.0722 : 0.114;
  const double kg = 1 - kr - kb;
  const double luma_scale = p.full_range ? 1.0 : 255.0 / 219.0;
  const double luma_offset = p.full_range ? 0.0 : 16.0;
  const double chroma_scale = p.full_range ? 1.0 : 255.0 / 224.0;
  Rgb sum{0, 0, 0};
  for (int row = y0; row < y1; ++row) {
    for (int col = x0; col < x1; ++col) {
      const double y = luma_scale * (p.Y(col, row) - luma_offset);
      const double u = chroma_scale * (p.U(col, row) - 128.0);
      const double v = chroma_scale * (p.V(col, row) - 128.0);
      sum.r += y + 2 * (1 - kr) * v;
      sum.g += y - 2 * kb * (1 - kb) / kg * u - 2 * kr * (1 - kr) / kg * v;
      sum.b += y + 2 * (1 - kb) * u;
    }
  }
  const double n = static_cast<double>(x1 - x0) * (y1 - y0);
  return {sum.r / n, sum.g / n, sum.b / n};
}

struct DecodedAudioFrame {
  int64_t pts_ms = 0;
  int rate = 0;
  std::vector<float> samples;  // the first channel, full scale 1.0
};

struct DecodedRecording {
  std::vector<DecodedPicture> pictures;  // in presentation order
  std::vector<float> audio_peaks;        // one per decoded audio frame, full scale 1.0
  std::vector<DecodedAudioFrame> audio_frames;
  std::vector<std::pair<int64_t, int>> video_packets;  // (dts in ms, bytes), in file order
  std::vector<bool> video_key_packets;  // per video packet: the container marks a key frame
  std::string error;                                  // empty when the whole file decoded
  int error_lines = 0;       // libavcodec's and libavformat's error-level log lines
  int damaged_pictures = 0;  // video pictures that carry decode-error flags
};

namespace decoded_recording_internal {

struct FormatCloser {
  void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
struct CodecFreer {
  void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct PacketFreer {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct FrameFreer {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
using CodecPtr = std::unique_ptr<AVCodecContext, CodecFreer>;

inline CodecPtr OpenDecoder(const AVStream* stream) {
  const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
  if (codec == nullptr) return nullptr;
  CodecPtr context(avcodec_alloc_context3(codec));
  if (!context || avcodec_parameters_to_context(context.get(), stream->codecpar) < 0 ||
      avcodec_open2(context.get(), codec, nullptr) < 0) {
    return nullptr;
  }
  context->pkt_timebase = stream->time_base;
  return context;
}

inline std::atomic<int>& ErrorLines() {
  static std::atomic<int> lines{0};
  return lines;
}

inline void CountErrorLines(void* avcl, int level, const char* fmt, va_list args) {
  if (level <= AV_LOG_ERROR) ++ErrorLines();
  av_log_default_callback(avcl, level, fmt, args);
}

// Counts the libraries' error-level lines while it lives (the log callback is process-wide).
class ErrorLineCounter {
 public:
  explicit ErrorLineCounter(int* lines) : lines_(lines) {
    ErrorLines() = 0;
    av_log_set_callback(&CountErrorLines);
  }
  ~ErrorLineCounter() {
    av_log_set_callback(&av_log_default_callback);
    *lines_ = ErrorLines();
  }

 private:
  int* lines_;
};

inline void KeepPicture(const AVFrame& frame, const AVRational& time_base,
                        DecodedRecording* out) {
  if (frame.decode_error_flags != 0) ++out->damaged_pictures;
  if (frame.format != AV_PIX_FMT_YUV420P && frame.format != AV_PIX_FMT_YUVJ420P) {
    out->error = "unexpected pixel format";
    return;
  }
  DecodedPicture picture;
  picture.width = frame.width;
  picture.height = frame.height;
  picture.full_range =
      frame.color_range == AVCOL_RANGE_JPEG || frame.format == AV_PIX_FMT_YUVJ420P;
  picture.matrix = frame.colorspace;
  const int64_t pts = frame.best_effort_timestamp;
  picture.pts_ms = pts == AV_NOPTS_VALUE ? 0 : av_rescale_q(pts, time_base, AVRational{1, 1000});
  auto copy = [](const uint8_t* plane, int stride, int width, int height,
                 std::vector<uint8_t>* to) {
    to->resize(static_cast<size_t>(width) * height);
    for (int row = 0; row < height; ++row) {
      std::copy(plane + static_cast<ptrdiff_t>(row) * stride,
                plane + static_cast<ptrdiff_t>(row) * stride + width,
                to->begin() + static_cast<ptrdiff_t>(row) * width);
    }
  };
  const int cw = (frame.width + 1) / 2;
  const int ch = (frame.height + 1) / 2;
  copy(frame.data[0], frame.linesize[0], frame.width, frame.height, &picture.y);
  copy(frame.data[1], frame.linesize[1], cw, ch, &picture.u);
  copy(frame.data[2], frame.linesize[2], cw, ch, &picture.v);
  out->pictures.push_back(std::move(picture));
}

inline float Peak(const AVFrame& frame) {
  float peak = 0;
  const int channels = frame.ch_layout.nb_channels;
  const bool planar = av_sample_fmt_is_planar(static_cast<AVSampleFormat>(frame.format));
  for (int c = 0; c < (planar ? channels : 1); ++c) {
    const int count = frame.nb_samples * (planar ? 1 : channels);
    for (int i = 0; i < count; ++i) {
      float sample = 0;
      switch (frame.format) {
        case AV_SAMPLE_FMT_FLTP:
        case AV_SAMPLE_FMT_FLT:
          sample = reinterpret_cast<const float*>(frame.extended_data[c])[i];
          break;
        case AV_SAMPLE_FMT_S16P:
        case AV_SAMPLE_FMT_S16:
          sample = reinterpret_cast<const int16_t*>(frame.extended_data[c])[i] / 32768.0f;
          break;
        default:
          return -1;
      }
      peak = std::max(peak, std::fabs(sample));
    }
  }
  return peak;
}

inline DecodedAudioFrame KeepAudio(const AVFrame& frame, const AVRational& time_base) {
  DecodedAudioFrame out;
  const int64_t pts = frame.best_effort_timestamp;
  out.pts_ms = pts == AV_NOPTS_VALUE ? 0 : av_rescale_q(pts, time_base, AVRational{1, 1000});
  out.rate = frame.sample_rate;
  const int channels = frame.ch_layout.nb_channels;
  const bool planar = av_sample_fmt_is_planar(static_cast<AVSampleFormat>(frame.format));
  const int step = planar ? 1 : channels;
  for (int i = 0; i < frame.nb_samples; ++i) {
    switch (frame.format) {
      case AV_SAMPLE_FMT_FLTP:
      case AV_SAMPLE_FMT_FLT:
        out.samples.push_back(reinterpret_cast<const float*>(frame.extended_data[0])[i * step]);
        break;
      case AV_SAMPLE_FMT_S16P:
      case AV_SAMPLE_FMT_S16:
        out.samples.push_back(
            reinterpret_cast<const int16_t*>(frame.extended_data[0])[i * step] / 32768.0f);
        break;
      default:
        return out;
    }
  }
  return out;
}

inline DecodedRecording DecodeStreams(const std::string& path) {
  DecodedRecording out;
  AVFormatContext* raw = nullptr;
  if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0) {
    out.error = "cannot open " + path;
    return out;
  }
  std::unique_ptr<AVFormatContext, FormatCloser> format(raw);
  if (avformat_find_stream_info(format.get(), nullptr) < 0) {
    out.error = "no stream information";
    return out;
  }
  const int video = av_find_best_stream(format.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  const int audio = av_find_best_stream(format.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  CodecPtr video_codec = video >= 0 ? OpenDecoder(format->streams[video]) : nullptr;
  CodecPtr audio_codec = audio >= 0 ? OpenDecoder(format->streams[audio]) : nullptr;
  if (!video_codec || !audio_codec) {
    out.error = "no video or no audio decoder";
    return out;
  }
  const AVRational video_base = format->streams[video]->time_base;
  const AVRational audio_base = format->streams[audio]->time_base;
  std::unique_ptr<AVPacket, PacketFreer> packet(av_packet_alloc());
  std::unique_ptr<AVFrame, FrameFreer> frame(av_frame_alloc());
  auto drain = [&](AVCodecContext* codec, bool is_video) {
    while (avcodec_receive_frame(codec, frame.get()) == 0) {
      if (is_video) {
        KeepPicture(*frame, video_base, &out);
      } else {
        out.audio_peaks.push_back(Peak(*frame));
        out.audio_frames.push_back(KeepAudio(*frame, audio_base));
      }
      av_frame_unref(frame.get());
    }
  };
  while (av_read_frame(format.get(), packet.get()) >= 0) {
    AVCodecContext* codec = packet->stream_index == video   ? video_codec.get()
                            : packet->stream_index == audio ? audio_codec.get()
                                                            : nullptr;
    if (codec != nullptr) {
      if (codec == video_codec.get()) {
        out.video_packets.emplace_back(
            av_rescale_q(packet->dts, video_base, AVRational{1, 1000}), packet->size);
        out.video_key_packets.push_back((packet->flags & AV_PKT_FLAG_KEY) != 0);
      }
      if (avcodec_send_packet(codec, packet.get()) < 0) out.error = "a packet was refused";
      drain(codec, codec == video_codec.get());
    }
    av_packet_unref(packet.get());
  }
  for (AVCodecContext* codec : {video_codec.get(), audio_codec.get()}) {
    avcodec_send_packet(codec, nullptr);
    drain(codec, codec == video_codec.get());
  }
  return out;
}

}  // namespace decoded_recording_internal

// Decodes every video and audio stream packet of the file at `path`, counting the error-level
// lines the libraries log meanwhile.
inline DecodedRecording DecodeRecording(const std::string& path) {
  using namespace decoded_recording_internal;
  int lines = 0;
  DecodedRecording out;
  {
    ErrorLineCounter counter(&lines);
    out = DecodeStreams(path);
  }
  out.error_lines = lines;
  return out;
}

// A picture's number, written into its luma as 16 blocks down the middle fifth of the
// picture (bright for a set bit), and read back from the decoded picture, which may have been
// scaled or mirrored: each block is read over its middle.
inline void MarkPicture(uint8_t* y, size_t stride, int width, int height, int64_t number) {
  for (int bit = 0; bit < 16; ++bit) {
    const uint8_t value = (number >> (15 - bit)) & 1 ? 235 : 16;
    for (int row = bit * height / 16; row < (bit + 1) * height / 16; ++row) {
      for (int col = 2 * width / 5; col < 3 * width / 5; ++col) y[row * stride + col] = value;
    }
  }
}
inline int64_t ReadMark(const DecodedPicture& p) {
  int64_t number = 0;
  for (int bit = 0; bit < 16; ++bit) {
    const int y0 = bit * p.height / 16, y1 = (bit + 1) * p.height / 16;
    int64_t sum = 0, count = 0;
    for (int row = y0 + (y1 - y0) / 4; row < y1 - (y1 - y0) / 4; ++row) {
      for (int col = 9 * p.width / 20; col < 11 * p.width / 20; ++col) {
        sum += p.Y(col, row);
        ++count;
      }
    }
    number = number << 1 | (count > 0 && sum / count > 128 ? 1 : 0);
  }
  return number;
}

// Times (ms, the recording's clock) at which the sound turns loud: the first sample above
// `level` after at least `quiet_ms` of samples at or below it.
inline std::vector<double> SoundOnsetsMs(const DecodedRecording& rec, float level,
                                         double quiet_ms) {
  std::vector<double> onsets;
  double last_loud = -1e18;
  for (const DecodedAudioFrame& frame : rec.audio_frames) {
    for (size_t i = 0; i < frame.samples.size(); ++i) {
      const double t = frame.pts_ms + 1000.0 * static_cast<double>(i) / frame.rate;
      if (std::fabs(frame.samples[i]) <= level) continue;
      if (t - last_loud >= quiet_ms) onsets.push_back(t);
      last_loud = t;
    }
  }
  return onsets;
}

// The pictures whose mean luma rises above `level` after one at or below it.
inline std::vector<const DecodedPicture*> BrightOnsets(const DecodedRecording& rec, double level) {
  std::vector<const DecodedPicture*> onsets;
  bool bright = true;  // a bright first picture is no onset
  for (const DecodedPicture& p : rec.pictures) {
    double sum = 0;
    for (uint8_t y : p.y) sum += y;
    const bool now_bright = !p.y.empty() && sum / static_cast<double>(p.y.size()) > level;
    if (now_bright && !bright) onsets.push_back(&p);
    bright = now_bright;
  }
  return onsets;
}

// For each of `recorded` (ms, the recording's clock), the index of the timestamp in `encoded`
// (ms, the encoder's input clock) it came from, or -1. The clocks differ by a constant: the
// one that pairs the most timestamps within 1 ms (each side floors its own microseconds). The
// recording's clock starts at its first packet, audio or video, and frames captured before
// that are all stamped at its start: that leading run pairs in order with the encoded frames
// just before the frame that follows it. The leading run counts too where it pairs: at a steady
// frame rate a constant one frame off pairs all the rest just as well.
inline std::vector<int> PairTimestamps(const std::vector<int64_t>& recorded,
                                       const std::vector<int64_t>& encoded) {
  size_t start = 0;
  while (start < recorded.size() && recorded[start] == recorded.front()) ++start;
  auto pair = [&](int64_t offset, std::vector<int>* pairs) {
    int count = 0;
    size_t next = 0;  // both lists are in ascending order
    for (size_t i = 0; i < recorded.size(); ++i) {
      const int64_t r = recorded[i];
      while (next < encoded.size() && encoded[next] < r + offset - 1) ++next;
      if (next < encoded.size() && encoded[next] <= r + offset + 1) {
        if (pairs) (*pairs)[i] = static_cast<int>(next);
        ++next;
        ++count;
      }
    }
    return count;
  };
  int64_t best_offset = 0;
  int best = -1;
  for (int64_t e : encoded) {
    for (size_t i = start; i < recorded.size(); ++i) {
      const int count = pair(e - recorded[i], nullptr);
      if (count > best) {
        best = count;
        best_offset = e - recorded[i];
      }
    }
  }
  std::vector<int> pairs(recorded.size(), -1);
  pair(best_offset, &pairs);
  for (size_t i = start; i > 0 && i < pairs.size() && pairs[i] > 0; --i) {
    pairs[i - 1] = pairs[i] - 1;
  }
  return pairs;
}

}  // namespace testing_util
}  // namespace engine

#endif  // ENGINE_PUSHER_DECODED_RECORDING_H_
