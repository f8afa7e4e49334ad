// Test helper: short H.264 and AAC streams made with libavcodec, as the units a pusher takes.
// Video: 160x120 at 25 frames per second, a key frame every 25, no B-frames; each frame is its
// NAL units without start codes. Audio: a 440 Hz stereo tone at 44.1 kHz, one raw AAC frame
// per entry. Header-only so it stays out of the library.
#ifndef RTMP_ENCODED_MEDIA_FOR_TEST_H_
#define RTMP_ENCODED_MEDIA_FOR_TEST_H_

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace rtmp_test {

using Bytes = std::vector<uint8_t>;

// Encodes synthetic pictures and a sine tone in memory, so a test needs no media files. EncodeH264
// and EncodeAac follow the same path: open an encoder, copy its extradata into the stream's
// config, then feed generated frames and drain packets after each one. A final null frame flushes
// what the encoder still holds. NalUnits cuts the encoder's Annex B output into bare units, and
// LengthPrefixed and AnnexB put either framing back.
struct EncodedFrame {
  bool key = false;
  int64_t pts_ms = 0;
  std::vector<Bytes> units;  // video: NAL units; audio: one raw AAC frame
};

struct EncodedStream {
  std::vector<Bytes> config;  // video: SPS and PPS; audio: the AudioSpecificConfig
  std::vector<EncodedFrame> frames;
};

// The av_*_free functions take the address of a pointer so they can null it; here that is the
// deleter's own parameter.
struct CodecContextDeleter {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameDeleter {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketDeleter {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextDeleter>;
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;

// Splits Annex B data into NAL units.
inline std::vector<Bytes> NalUnits(const uint8_t* data, size_t size) {
  std::vector<Bytes> units;
  size_t i = 0;
  auto start_code = [&](size_t at) {
    return at + 3 <= size && data[at] == 0 && data[at + 1] == 0 && data[at + 2] == 1;
  };
  while (i < size && !start_code(i)) ++i;
  while (i < size) {
    // Stays within size, because start_code matched three bytes here.
    i += 3;
    size_t begin = i;
    while (i < size && !start_code(i)) ++i;
    // The scan matches only 00 00 01, so the first zero of a 4-byte code lands at the end of the
    // previous unit. In 67 42 00 00 00 01 68 the first unit ends as 67 42.
    size_t end = i;
    while (end > begin && data[end - 1] == 0) --end;  // zero byte of a 4-byte start code
    if (end > begin) units.emplace_back(data + begin, data + end);
  }
  return units;
}

// Most significant byte first: 0x0102 in 4 bytes gives 00 00 01 02.
inline void PutBE(Bytes* b, uint32_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) b->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The units, each behind its 32-bit big-endian length.
inline Bytes LengthPrefixed(const std::vector<Bytes>& units) {
  Bytes out;
  for (const Bytes& u : units) {
    PutBE(&out, static_cast<uint32_t>(u.size()), 4);
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

// The units, each behind a 4-byte start code, or a 3-byte one with `three_byte_codes`.
inline Bytes AnnexB(const std::vector<Bytes>& units, bool three_byte_codes = false) {
  Bytes out;
  for (const Bytes& u : units) {
    if (!three_byte_codes) out.push_back(0x00);
    out.insert(out.end(), {0x00, 0x00, 0x01});
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

// Appends to out->frames but replaces out->config. On false, `why` is set and `out` is untouched.
inline bool EncodeH264(int frames, EncodedStream* out, std::string* why) {
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (codec == nullptr) codec = avcodec_find_encoder(AV_CODEC_ID_H264);
  if (codec == nullptr) {
    *why = "no H.264 encoder in libavcodec";
    return false;
  }
  CodecContextPtr ctx(avcodec_alloc_context3(codec));
  ctx->width = 160;
  ctx->height = 120;
  ctx->time_base = AVRational{1, 25};
  ctx->framerate = AVRational{25, 1};
  ctx->pix_fmt = AV_PIX_FMT_YUV420P;
  ctx->gop_size = 25;
  ctx->max_b_frames = 0;
  // Puts SPS and PPS in extradata, which is read below; must be set before the encoder opens.
  ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  av_opt_set(ctx->priv_data, "preset", "ultrafast", 0);
  av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
  if (avcodec_open2(ctx.get(), codec, nullptr) < 0) {
    *why = "H.264 encoder did not open";
    return false;
  }
  Bytes sps, pps;
  for (Bytes& nal : NalUnits(ctx->extradata, ctx->extradata_size)) {
    // The low five bits of the first byte are the NAL type: 0x67 gives 7 (SPS), 0x68 gives 8
    // (PPS). NalUnits drops empty units, so nal[0] exists.
    if ((nal[0] & 0x1F) == 7) sps = nal;
    if ((nal[0] & 0x1F) == 8) pps = nal;
  }
  if (sps.size() < 4 || pps.empty()) {
    *why = "no SPS/PPS from the H.264 encoder";
    return false;
  }
  out->config = {sps, pps};
  FramePtr frame(av_frame_alloc());
  frame->format = AV_PIX_FMT_YUV420P;
  frame->width = 160;
  frame->height = 120;
  av_frame_get_buffer(frame.get(), 0);
  PacketPtr pkt(av_packet_alloc());
  auto drain = [&]() {
    while (avcodec_receive_packet(ctx.get(), pkt.get()) == 0) {
      EncodedFrame f;
      f.key = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
      // One tick is 1/25 s, or 40 ms: pts 3 becomes 120.
      f.pts_ms = pkt->pts * 40;
      f.units = NalUnits(pkt->data, pkt->size);
      out->frames.push_back(std::move(f));
      av_packet_unref(pkt.get());
    }
  };
  for (int i = 0; i < frames; ++i) {
    // The encoder may still reference the last picture's buffers, so they must not be overwritten
    // in place.
    av_frame_make_writable(frame.get());
    for (int y = 0; y < 120; ++y) {
      // Rows are linesize apart, which can exceed 160. The gradient wraps at 256 and moves by 4
      // per frame, so successive pictures differ.
      for (int x = 0; x < 160; ++x) frame->data[0][y * frame->linesize[0] + x] = (x + y + i * 4);
    }
    // 4:2:0 chroma planes are half size each way, 80x60.
    for (int y = 0; y < 60; ++y) {
      memset(frame->data[1] + y * frame->linesize[1], 128, 80);
      memset(frame->data[2] + y * frame->linesize[2], 96, 80);
    }
    frame->pts = i;
    avcodec_send_frame(ctx.get(), frame.get());
    drain();
  }
  // A null frame starts the flush; the encoder accepts no more input after it.
  avcodec_send_frame(ctx.get(), nullptr);
  drain();
  return true;
}

// Same contract as EncodeH264, with a length in seconds; the tail short of a full AAC frame is not
// generated.
inline bool EncodeAac(double seconds, EncodedStream* out, std::string* why) {
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
  if (codec == nullptr) {
    *why = "no AAC encoder in libavcodec";
    return false;
  }
  CodecContextPtr ctx(avcodec_alloc_context3(codec));
  ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
  ctx->sample_rate = 44100;
  av_channel_layout_default(&ctx->ch_layout, 2);
  ctx->bit_rate = 64000;
  ctx->time_base = AVRational{1, 44100};
  ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  if (avcodec_open2(ctx.get(), codec, nullptr) < 0 || ctx->extradata_size < 2) {
    *why = "AAC encoder did not open";
    return false;
  }
  out->config = {Bytes(ctx->extradata, ctx->extradata + ctx->extradata_size)};
  FramePtr frame(av_frame_alloc());
  frame->format = AV_SAMPLE_FMT_FLTP;
  // frame_size is known only once the encoder is open.
  frame->nb_samples = ctx->frame_size;
  frame->sample_rate = 44100;
  av_channel_layout_copy(&frame->ch_layout, &ctx->ch_layout);
  av_frame_get_buffer(frame.get(), 0);
  PacketPtr pkt(av_packet_alloc());
  auto drain = [&]() {
    while (avcodec_receive_packet(ctx.get(), pkt.get()) == 0) {
      EncodedFrame f;
      f.key = true;
      // Encoder priming can give the first packet a negative pts, which is clamped to 0.
      // Multiplying first keeps precision: pts 1024 gives 23 ms.
      f.pts_ms = std::max<int64_t>(pkt->pts, 0) * 1000 / 44100;
      f.units = {Bytes(pkt->data, pkt->data + pkt->size)};
      out->frames.push_back(std::move(f));
      av_packet_unref(pkt.get());
    }
  };
  int64_t sample = 0;
  // Rounds down: one second at a frame_size of 1024 is 43 frames.
  const int frames = static_cast<int>(seconds * 44100 / ctx->frame_size);
  for (int i = 0; i < frames; ++i) {
    av_frame_make_writable(frame.get());
    for (int ch = 0; ch < 2; ++ch) {
      float* samples = reinterpret_cast<float*>(frame->data[ch]);
      for (int n = 0; n < ctx->frame_size; ++n) {
        // `sample` counts from the start of the stream, so the sine's phase runs on across frames.
        // FLTP is planar: each channel has its own array.
        samples[n] = 0.3f * std::sin(2 * M_PI * 440.0 * (sample + n) / 44100.0);
      }
    }
    frame->pts = sample;
    sample += ctx->frame_size;
    avcodec_send_frame(ctx.get(), frame.get());
    drain();
  }
  avcodec_send_frame(ctx.get(), nullptr);
  drain();
  return true;
}

}  // namespace rtmp_test

#endif  // RTMP_ENCODED_MEDIA_FOR_TEST_H_
