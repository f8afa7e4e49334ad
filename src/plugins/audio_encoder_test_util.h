// Helpers of the audio encoder tests: PCM frames, a handler that keeps what it is given, and
// a libavcodec decoder for checking what came out.
#ifndef PLUGINS_AUDIO_ENCODER_TEST_UTIL_H_
#define PLUGINS_AUDIO_ENCODER_TEST_UTIL_H_

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "common/rtcore/rtc_base/audio_frame.h"
#include "plugins/audio_encoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

namespace avbase {
namespace testing_util {

// One frame of interleaved samples, all three timestamps `ts_us`, source id 7.
inline std::shared_ptr<AudioFrame> PcmFrame(const std::vector<int16_t>& samples, int32_t channels,
                                            int32_t rate, int64_t ts_us) {
  const int32_t size = static_cast<int32_t>(samples.size() * 2);
  auto frame = std::make_shared<AudioFrame>(size, kAudioFormatS16, channels, rate,
                                            static_cast<int32_t>(samples.size()) / channels, 7,
                                            ts_us, ts_us, ts_us);
  if (size > 0) std::memcpy(frame->Data(), samples.data(), static_cast<size_t>(size));
  return frame;
}

// A sine of `amplitude` (full scale 1) at `hz`, the same on every channel, from sample `start`.
inline std::vector<int16_t> Sine(int32_t samples_per_channel, int32_t channels, int32_t rate,
                                 double hz, double amplitude, int64_t start = 0) {
  std::vector<int16_t> out(static_cast<size_t>(samples_per_channel * channels));
  for (int32_t i = 0; i < samples_per_channel; ++i) {
    const double v = amplitude * 32767.0 * std::sin(2 * M_PI * hz * (start + i) / rate);
    for (int32_t c = 0; c < channels; ++c) out[i * channels + c] = static_cast<int16_t>(v);
  }
  return out;
}

class RecordingHandler : public AudioEncoderHandler {
 public:
  int OnEncodedData(const std::shared_ptr<EncodedAudioFrame>& frame) override {
    if (refuse > 0) {
      --refuse;
      return -1;
    }
    frames.push_back(frame);
    return 0;
  }
  int OnError(int) override { return 0; }

  std::vector<uint8_t> Bytes(size_t i) const {
    const auto& f = frames[i];
    return std::vector<uint8_t>(f->Data(), f->Data() + f->size_);
  }

  int refuse = 0;  // refuse this many frames first
  std::vector<std::shared_ptr<EncodedAudioFrame>> frames;
};

// Decodes packets of `codec_name` into interleaved floats.
class Decoder {
 public:
  Decoder(const char* codec_name, int rate, int channels, const std::vector<uint8_t>& extradata) {
    const AVCodec* codec = avcodec_find_decoder_by_name(codec_name);
    ctx_ = avcodec_alloc_context3(codec);
    ctx_->sample_rate = rate;
    av_channel_layout_default(&ctx_->ch_layout, channels);
    if (!extradata.empty()) {
      ctx_->extradata =
          static_cast<uint8_t*>(av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
      std::memcpy(ctx_->extradata, extradata.data(), extradata.size());
      ctx_->extradata_size = static_cast<int>(extradata.size());
    }
    ok_ = avcodec_open2(ctx_, codec, nullptr) == 0;
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
  }
  ~Decoder() {
    av_packet_free(&packet_);
    av_frame_free(&frame_);
    avcodec_free_context(&ctx_);
  }
  bool ok() const { return ok_; }

  // Appends the decoded samples to `out`; false on a decoding error.
  bool Decode(const uint8_t* data, int size, std::vector<float>* out) {
    if (av_new_packet(packet_, size) < 0) return false;
    std::memcpy(packet_->data, data, static_cast<size_t>(size));
    const bool sent = avcodec_send_packet(ctx_, packet_) == 0;
    av_packet_unref(packet_);
    if (!sent) return false;
    while (avcodec_receive_frame(ctx_, frame_) == 0) {
      const int channels = frame_->ch_layout.nb_channels;
      channels_ = channels;
      sample_rate_ = frame_->sample_rate;
      for (int i = 0; i < frame_->nb_samples; ++i) {
        for (int c = 0; c < channels; ++c) {
          float v = 0;
          if (frame_->format == AV_SAMPLE_FMT_FLTP) {
            v = reinterpret_cast<const float*>(frame_->extended_data[c])[i];
          } else if (frame_->format == AV_SAMPLE_FMT_S16) {
            v = reinterpret_cast<const int16_t*>(frame_->data[0])[i * channels + c] / 32768.0f;
          }
          out->push_back(v);
        }
      }
      av_frame_unref(frame_);
    }
    return true;
  }

  // Of the last decoded frame; 0 before the first.
  int channels() const { return channels_; }
  int sample_rate() const { return sample_rate_; }

 private:
  AVCodecContext* ctx_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  bool ok_ = false;
  int channels_ = 0;
  int sample_rate_ = 0;
};

}  // namespace testing_util
}  // namespace avbase

#endif  // PLUGINS_AUDIO_ENCODER_TEST_UTIL_H_
