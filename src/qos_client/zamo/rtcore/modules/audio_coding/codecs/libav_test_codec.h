// Test support: a host decode callback over libavcodec's decoders and an encoder of a 48 kHz
// stereo 440 Hz tone, for tests that decode real AAC and Opus through the external decoder.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_AUDIO_CODING_CODECS_LIBAV_TEST_CODEC_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_AUDIO_CODING_CODECS_LIBAV_TEST_CODEC_H_

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

#include "common/rtcore/rtc_base/media_buffer.h"
#include "qos_client/zamo/rtcore/common_types/zamo_audio_decode.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/codecs/extern_audio_decoder.h"

namespace rtcore_qos {
namespace test {

constexpr int kRate = 48000;
constexpr int kChannels = 2;
constexpr double kPi = 3.14159265358979323846;

// Owns the decoder context and the frame that LibavDecode reuses between packets. Both free
// functions accept a null pointer, so an object whose opening failed halfway can still be
// destroyed. Pass it by pointer, since a copy would free the same objects twice.
struct Codec {
  AVCodecContext* decoder = nullptr;
  AVFrame* frame = nullptr;
  ~Codec() {
    av_frame_free(&frame);
    avcodec_free_context(&decoder);
  }
};

// Decodes the payload and writes interleaved 16-bit samples into the output buffer.
inline int LibavDecode(void* user, uint32_t ssrc, const zamo_audio_decode_input* input,
                       zamo_audio_decode_output* output) {
  Codec* codec = static_cast<Codec*>(user);
  // Concealment is refused, as there is no payload to feed to libavcodec.
  if (input->plc) return -1;
  AVPacket* packet = av_packet_alloc();
  // The packet borrows the payload and has no reference-counted buffer attached, so freeing the
  // packet leaves the bytes with the caller.
  packet->data = const_cast<uint8_t*>(input->payload);
  packet->size = static_cast<int>(input->payload_length);
  int result = avcodec_send_packet(codec->decoder, packet);
  av_packet_free(&packet);
  if (result < 0) return -1;
  uint32_t written = 0;
  int16_t* out = reinterpret_cast<int16_t*>(output->buffer->data());
  // Counted in 16-bit samples over both channels, not in bytes.
  const uint32_t capacity = output->buffer->capacity() / 2;
  // A packet can yield no frame, one or several, so frames are drained until libavcodec reports
  // that it needs more input.
  while (avcodec_receive_frame(codec->decoder, codec->frame) == 0) {
    const AVFrame* f = codec->frame;
    for (int i = 0; i < f->nb_samples; ++i) {
      for (int c = 0; c < kChannels; ++c) {
        if (written >= capacity) return -1;
        // Assumes planar float output, one plane per channel, as the AAC and Opus decoders
        // produce; another sample format would be misread here.
        const float v = reinterpret_cast<const float*>(f->extended_data[c])[i];
        // Clamping comes before scaling because lossy decoding can overshoot 1.0, which would not
        // fit 16 bits. A value of 0.5 becomes 16383.5 and rounds to 16384.
        out[written++] =
            static_cast<int16_t>(std::lround(std::fmax(-1.f, std::fmin(1.f, v)) * 32767));
      }
    }
  }
  output->ssrc = ssrc;
  output->channels = kChannels;
  output->samples_per_channel = written / kChannels;
  output->buffer->set_size(written * 2);
  output->speech_type = 1;
  output->vad = 1;
  return 0;
}

class Context : public ExternAudioDecodeContext {
 public:
  zamo_audio_decode_slot* AudioDecodeHandle() const override { return slot; }
  zamo_audio_decode_slot* slot = nullptr;
};

// Encodes one second of a 440 Hz tone at half scale.
inline std::vector<std::vector<uint8_t>> EncodeTone(const char* encoder_name,
                                                    std::vector<uint8_t>* extradata,
                                                    int64_t bit_rate = 128000) {
  std::vector<std::vector<uint8_t>> packets;
  const AVCodec* encoder = avcodec_find_encoder_by_name(encoder_name);
  // An empty list tells the caller that the encoder is missing or could not be opened.
  if (!encoder) return packets;
  AVCodecContext* ctx = avcodec_alloc_context3(encoder);
  ctx->sample_rate = kRate;
  // Takes the encoder's first listed format. The fill loop below knows two layouts: interleaved
  // 16-bit, and planar float for anything else.
  ctx->sample_fmt = encoder->sample_fmts ? encoder->sample_fmts[0] : AV_SAMPLE_FMT_FLTP;
  av_channel_layout_default(&ctx->ch_layout, kChannels);
  ctx->bit_rate = bit_rate;
  if (avcodec_open2(ctx, encoder, nullptr) < 0) {
    avcodec_free_context(&ctx);
    return packets;
  }
  // Read after opening, because avcodec_open2 is what fills in the codec header that the decoder
  // needs later.
  extradata->assign(ctx->extradata, ctx->extradata + ctx->extradata_size);
  AVFrame* frame = av_frame_alloc();
  // Frame size, format and layout have to be set before av_frame_get_buffer, which sizes the
  // allocation from them.
  frame->nb_samples = ctx->frame_size;
  frame->format = ctx->sample_fmt;
  av_channel_layout_copy(&frame->ch_layout, &ctx->ch_layout);
  av_frame_get_buffer(frame, 0);
  AVPacket* packet = av_packet_alloc();
  int64_t n = 0;
  auto drain = [&] {
    while (avcodec_receive_packet(ctx, packet) == 0) {
      packets.emplace_back(packet->data, packet->data + packet->size);
      av_packet_unref(packet);
    }
  };
  // Whole blocks are encoded until a second is reached, so the tone may run slightly over: with
  // 1024 samples per block, 47 blocks give 48128.
  for (int block = 0; n < kRate; ++block) {
    // The encoder may still hold a reference to the previous block's data, so the frame needs a
    // private buffer before it is overwritten.
    av_frame_make_writable(frame);
    for (int i = 0; i < frame->nb_samples; ++i, ++n) {
      // The phase follows the running sample index n, not the index in the block, which keeps the
      // tone continuous across frames.
      const float v = 0.5f * static_cast<float>(std::sin(2 * kPi * 440 * n / kRate));
      for (int c = 0; c < kChannels; ++c) {
        if (ctx->sample_fmt == AV_SAMPLE_FMT_S16)
          reinterpret_cast<int16_t*>(frame->data[0])[i * kChannels + c] =
              static_cast<int16_t>(v * 32767);
        else
          reinterpret_cast<float*>(frame->data[c])[i] = v;
      }
    }
    frame->pts = n;
    avcodec_send_frame(ctx, frame);
    drain();
  }
  // A null frame starts flushing; the second drain collects packets the encoder was holding back
  // for its delay.
  avcodec_send_frame(ctx, nullptr);
  drain();
  av_packet_free(&packet);
  av_frame_free(&frame);
  avcodec_free_context(&ctx);
  return packets;
}

// Opens the named libavcodec decoder for the tone that EncodeTone made.
inline bool OpenDecoder(const char* name, const std::vector<uint8_t>& extradata, Codec* codec) {
  const AVCodec* decoder = avcodec_find_decoder_by_name(name);
  if (!decoder) return false;
  codec->decoder = avcodec_alloc_context3(decoder);
  codec->decoder->sample_rate = kRate;
  av_channel_layout_default(&codec->decoder->ch_layout, kChannels);
  // Allocated with libavutil because avcodec_free_context releases it, and with the zeroed padding
  // that libavcodec's readers may run into past the end.
  codec->decoder->extradata =
      static_cast<uint8_t*>(av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  std::copy(extradata.begin(), extradata.end(), codec->decoder->extradata);
  codec->decoder->extradata_size = static_cast<int>(extradata.size());
  codec->frame = av_frame_alloc();
  // On failure the context and frame stay in codec and are freed by its destructor.
  return avcodec_open2(codec->decoder, decoder, nullptr) == 0;
}

}  // namespace test
}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_AUDIO_CODING_CODECS_LIBAV_TEST_CODEC_H_
