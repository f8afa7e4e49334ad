// Test helper: encodes synthetic pictures, or the caller's I420 frames, with libx264 or libx265
// through libavcodec and decodes H.264 with libavcodec's decoder. Included by tests and
// benchmarks only.
#ifndef COMMON_RTCORE_COMMON_VIDEO_H264_X264_TEST_STREAM_H_
#define COMMON_RTCORE_COMMON_VIDEO_H264_X264_TEST_STREAM_H_

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include <time.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace h264_test {

struct EncodeOptions {
  int width = 320;
  int height = 240;
  int frames = 5;
  int qp = -1;  // fixed quantiser when >= 0
  int b_frames = 0;
  const char* preset = "ultrafast";
  int gop_size = 30;
  int bitrate_bps = 0;  // average-bitrate mode at this target when > 0 (and no fixed quantiser)
  int threads = 1;
  // I420 frames, planes packed, of width x height: coded in turn (`frames` of them) instead of
  // the synthetic pattern.
  const std::vector<std::vector<uint8_t>>* source = nullptr;
  // Receives the CPU seconds of the calling thread in the encoder's send and receive calls.
  double* encode_seconds = nullptr;
  bool interlaced = false;  // makes libx264 use pic_order_cnt_type 0 without B-frames
  AVColorPrimaries primaries = AVCOL_PRI_UNSPECIFIED;
  AVColorTransferCharacteristic transfer = AVCOL_TRC_UNSPECIFIED;
  AVColorSpace matrix = AVCOL_SPC_UNSPECIFIED;
  AVColorRange range = AVCOL_RANGE_UNSPECIFIED;
};

struct EncodedPicture {
  std::vector<uint8_t> data;  // Annex B access unit
  bool key = false;
};

// CPU seconds the calling thread has used: what one-thread coding costs, also on a busy machine.
inline double ThreadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

// Empty on failure (no such encoder in this libavcodec, for example).
inline std::vector<EncodedPicture> EncodeWith(const char* encoder, const EncodeOptions& o) {
  std::vector<EncodedPicture> out;
  av_log_set_level(AV_LOG_ERROR);
  const AVCodec* codec = avcodec_find_encoder_by_name(encoder);
  if (!codec) return out;
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->width = o.width;
  ctx->height = o.height;
  ctx->pix_fmt = AV_PIX_FMT_YUV420P;
  ctx->time_base = AVRational{1, 30};
  ctx->framerate = AVRational{30, 1};
  ctx->gop_size = o.gop_size;
  ctx->max_b_frames = o.b_frames;
  ctx->thread_count = o.threads;
  if (o.bitrate_bps > 0) ctx->bit_rate = o.bitrate_bps;
  if (o.interlaced) ctx->flags |= AV_CODEC_FLAG_INTERLACED_DCT;
  ctx->color_primaries = o.primaries;
  ctx->color_trc = o.transfer;
  ctx->colorspace = o.matrix;
  ctx->color_range = o.range;
  av_opt_set(ctx->priv_data, "preset", o.preset, 0);
  if (o.b_frames == 0) av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
  if (o.qp >= 0) av_opt_set_int(ctx->priv_data, "qp", o.qp, 0);
  if (std::string(encoder) == "libx265") {
    av_opt_set(ctx->priv_data, "x265-params", "log-level=none", 0);
  }
  if (avcodec_open2(ctx, codec, nullptr) < 0) {
    avcodec_free_context(&ctx);
    return out;
  }
  AVFrame* frame = av_frame_alloc();
  frame->format = ctx->pix_fmt;
  frame->width = o.width;
  frame->height = o.height;
  av_frame_get_buffer(frame, 0);
  AVPacket* pkt = av_packet_alloc();
  double spent = 0.0;
  auto drain = [&]() {
    while (true) {
      const double start = ThreadCpuSeconds();
      const int received = avcodec_receive_packet(ctx, pkt);
      spent += ThreadCpuSeconds() - start;
      if (received != 0) break;
      out.push_back({std::vector<uint8_t>(pkt->data, pkt->data + pkt->size),
                     (pkt->flags & AV_PKT_FLAG_KEY) != 0});
      av_packet_unref(pkt);
    }
  };
  const int chroma_width = (o.width + 1) / 2;
  const int chroma_height = (o.height + 1) / 2;
  for (int n = 0; n < o.frames; ++n) {
    av_frame_make_writable(frame);
    if (o.source != nullptr) {
      const uint8_t* plane = (*o.source)[n % o.source->size()].data();
      for (int p = 0; p < 3; ++p) {
        const int w = p == 0 ? o.width : chroma_width;
        const int h = p == 0 ? o.height : chroma_height;
        for (int y = 0; y < h; ++y) {
          std::copy(plane + y * w, plane + (y + 1) * w, frame->data[p] + y * frame->linesize[p]);
        }
        plane += w * h;
      }
    } else {
      for (int y = 0; y < o.height; ++y) {
        for (int x = 0; x < o.width; ++x) {
          frame->data[0][y * frame->linesize[0] + x] = static_cast<uint8_t>(x * 3 + y + n * 7);
        }
      }
      for (int y = 0; y < o.height / 2; ++y) {
        for (int x = 0; x < o.width / 2; ++x) {
          frame->data[1][y * frame->linesize[1] + x] = static_cast<uint8_t>(128 + x - n);
          frame->data[2][y * frame->linesize[2] + x] = static_cast<uint8_t>(128 - y + n);
        }
      }
    }
    frame->pts = n;
    const double start = ThreadCpuSeconds();
    avcodec_send_frame(ctx, frame);
    spent += ThreadCpuSeconds() - start;
    drain();
  }
  const double start = ThreadCpuSeconds();
  avcodec_send_frame(ctx, nullptr);
  spent += ThreadCpuSeconds() - start;
  drain();
  if (o.encode_seconds != nullptr) *o.encode_seconds = spent;
  av_packet_free(&pkt);
  av_frame_free(&frame);
  avcodec_free_context(&ctx);
  return out;
}

inline std::vector<EncodedPicture> EncodeX264(const EncodeOptions& o) {
  return EncodeWith("libx264", o);
}

// HEVC (`interlaced` has no effect).
inline std::vector<EncodedPicture> EncodeX265(const EncodeOptions& o) {
  return EncodeWith("libx265", o);
}

// Interlaced coding makes libx264 use pic_order_cnt_type 0, whose SPS the VUI rewriter
// rewrites (progressive output uses type 2).
inline std::vector<EncodedPicture> EncodeInterlaced(int frames, int width, int height) {
  EncodeOptions o;
  o.frames = frames;
  o.interlaced = true;
  o.width = width;
  o.height = height;
  return EncodeX264(o);
}

// The same access unit with a 4-byte start code before every NAL unit, as the system's own
// encoders deliver it (libx264 writes 3-byte codes before some units).
inline std::vector<uint8_t> WithFourByteStartCodes(const std::vector<uint8_t>& au) {
  std::vector<uint8_t> out;
  size_t i = 0;
  std::vector<size_t> starts;  // payload starts
  while (i + 3 <= au.size()) {
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
      starts.push_back(i + 3);
      i += 3;
    } else {
      ++i;
    }
  }
  for (size_t n = 0; n < starts.size(); ++n) {
    size_t end = n + 1 < starts.size() ? starts[n + 1] - 3 : au.size();
    while (n + 1 < starts.size() && end > starts[n] && au[end - 1] == 0) --end;
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), au.begin() + starts[n], au.begin() + end);
  }
  return out;
}

struct DecodeResult {
  int frames = 0;
  int width = 0;
  int height = 0;
  int profile = 0;  // profile_idc and level_idc of the stream's SPS
  int level = 0;
  int error_lines = 0;  // error-level lines the decoder logged
  std::vector<std::vector<uint8_t>> pictures;  // I420 of each frame, cropped (with keep_pictures)
  AVColorPrimaries primaries = AVCOL_PRI_UNSPECIFIED;
  AVColorTransferCharacteristic transfer = AVCOL_TRC_UNSPECIFIED;
  AVColorSpace matrix = AVCOL_SPC_UNSPECIFIED;
  AVColorRange range = AVCOL_RANGE_UNSPECIFIED;
  bool error = false;
};

namespace internal {
inline int& DecoderErrorLines() {
  static int lines = 0;
  return lines;
}
inline void CountErrorLines(void* avcl, int level, const char* fmt, va_list args) {
  if (level <= AV_LOG_ERROR) ++DecoderErrorLines();
  av_log_default_callback(avcl, level, fmt, args);
}
}  // namespace internal

// Decodes Annex B access units (one packet each) with libavcodec's H.264 decoder in its
// strictest mode (explode, bitstream, buffer and careful checks), failing on any error or
// error-level log line. With `keep_pictures` every frame's I420 samples are kept.
// `strict` off: for streams with frames removed on purpose, the decoder conceals instead of
// failing and its error lines do not count as an error.
inline DecodeResult DecodeH264(const std::vector<std::vector<uint8_t>>& units,
                               bool keep_pictures = false, bool strict = true) {
  DecodeResult r;
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->thread_count = 1;
  if (strict) ctx->err_recognition = AV_EF_EXPLODE | AV_EF_BITSTREAM | AV_EF_BUFFER | AV_EF_CAREFUL;
  if (avcodec_open2(ctx, codec, nullptr) < 0) {
    r.error = true;
    avcodec_free_context(&ctx);
    return r;
  }
  internal::DecoderErrorLines() = 0;
  av_log_set_callback(&internal::CountErrorLines);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  auto drain = [&]() {
    while (avcodec_receive_frame(ctx, frame) == 0) {
      if (frame->decode_error_flags) r.error = true;
      ++r.frames;
      r.width = frame->width;
      r.height = frame->height;
      r.primaries = frame->color_primaries;
      r.transfer = frame->color_trc;
      r.matrix = frame->colorspace;
      r.range = frame->color_range;
      r.profile = ctx->profile & 0xFF;
      r.level = ctx->level;
      if (keep_pictures) {
        std::vector<uint8_t> picture;
        for (int plane = 0; plane < 3; ++plane) {
          const int w = plane == 0 ? frame->width : frame->width / 2;
          const int h = plane == 0 ? frame->height : frame->height / 2;
          for (int y = 0; y < h; ++y) {
            const uint8_t* row = frame->data[plane] + y * frame->linesize[plane];
            picture.insert(picture.end(), row, row + w);
          }
        }
        r.pictures.push_back(std::move(picture));
      }
      av_frame_unref(frame);
    }
  };
  for (const auto& unit : units) {
    av_new_packet(pkt, static_cast<int>(unit.size()));
    std::copy(unit.begin(), unit.end(), pkt->data);
    if (avcodec_send_packet(ctx, pkt) < 0) r.error = true;
    av_packet_unref(pkt);
    drain();
  }
  avcodec_send_packet(ctx, nullptr);
  drain();
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  av_log_set_callback(&av_log_default_callback);
  r.error_lines = internal::DecoderErrorLines();
  if (r.error_lines > 0 && strict) r.error = true;
  return r;
}

}  // namespace h264_test

#endif  // COMMON_RTCORE_COMMON_VIDEO_H264_X264_TEST_STREAM_H_
