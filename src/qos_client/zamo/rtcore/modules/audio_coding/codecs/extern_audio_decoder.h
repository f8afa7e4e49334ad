// The jitter buffer's only decoders: each encoded frame goes synchronously to the QoS engine's
// audio decode entry, which hands it to the host's decode callback and gets 16-bit PCM back in
// the jitter buffer's own output array. The factory makes such a decoder for any format and
// carries the audio receive stream's context, which provides the decode handle.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_AUDIO_CODING_CODECS_EXTERN_AUDIO_DECODER_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_AUDIO_CODING_CODECS_EXTERN_AUDIO_DECODER_H_

#include <cstdint>
#include <string>

#include "common/rtcore/rtc_base/scoped_refptr.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/codecs/audio_decoder.h"

class zamo_audio_decode_slot;

namespace rtcore_qos {

// What the audio receive stream lends its decoders: the engine's decode handle (null when none,
// which makes every decode fail).
class ExternAudioDecodeContext {
 public:
  virtual zamo_audio_decode_slot* AudioDecodeHandle() const = 0;

 protected:
  virtual ~ExternAudioDecodeContext() = default;
};

class ExternAudioDecoderImplement : public AudioDecoder {
 public:
  ExternAudioDecoderImplement(const SdpAudioFormat& format,
                              const ExternAudioDecodeContext* context);

  std::vector<ParseResult> ParsePayload(rtc::Buffer&& payload, uint32_t timestamp,
                                        uint32_t ssrc) override;
  // Only for a format named exactly "opus".
  bool HasDecodePlc() const override;
  int DecodePlc(size_t num_frames, int16_t* decoded, uint16_t max_decoded_bytes,
                uint32_t ssrc) override;
  void Reset() override {}
  int IncomingPacket(const uint8_t*, size_t, uint16_t, uint32_t, uint32_t) override { return 0; }
  int ErrorCode() override { return 0; }
  int PacketDuration(const uint8_t*, size_t) const override { return 0; }
  int PacketDurationRedundant(const uint8_t*, size_t) const override { return 0; }
  bool PacketQuery() const override { return false; }
  int SampleRateHz() const override { return audio_format_.clockrate_hz; }
  size_t Channels() const override { return audio_format_.num_channels; }

  uint32_t voice_activity() const { return voice_activity_; }

 protected:
  int DecodeInternal(const uint8_t* encoded, size_t encoded_len, int sample_rate_hz, uint32_t ssrc,
                     int16_t* decoded, uint16_t max_decoded_bytes, int16_t* speech_type) override;
  int DecodeRedundantInternal(const uint8_t*, size_t, int, uint32_t, int16_t*, uint16_t,
                              int16_t*) override {
    return 0;
  }

 private:
  struct Outcome {
    int result;              // 0 from the engine
    uint32_t decoded_bytes;  // what the callback reported, whatever the result
    uint32_t samples;        // channels x samples per channel
    int16_t speech_type;
    uint8_t vad;
  };
  // One call of the engine's decode entry into `decoded`; -1 in `result` without a context or
  // handle, or when the callback reports more than the array holds.
  Outcome CallEngine(bool plc, const uint8_t* encoded, size_t encoded_len, uint32_t ssrc,
                     int16_t* decoded, uint16_t max_decoded_bytes);

  uint32_t voice_activity_ = 0;
  const std::string codec_name_;
  const SdpAudioFormat audio_format_;
  const ExternAudioDecodeContext* const context_;
};

class ExternEncodedAudioFrame : public AudioDecoder::EncodedAudioFrame {
 public:
  ExternEncodedAudioFrame(zamo_audio_decode_slot* decode_handle, uint32_t ssrc,
                          ExternAudioDecoderImplement* decoder, rtc::Buffer&& payload,
                          bool primary = true);

  size_t Duration() const override { return 0; }
  std::optional<AudioDecoder::DecodeResult> Decode(int16_t* decoded,
                                                   size_t capacity) const override;

 private:
  zamo_audio_decode_slot* const decode_handle_;
  const uint32_t ssrc_;
  ExternAudioDecoderImplement* const decoder_;
  const rtc::Buffer payload_;
  const bool primary_;
};

class ExternAudioDecoderFactory : public AudioDecoderFactory {
 public:
  explicit ExternAudioDecoderFactory(const ExternAudioDecodeContext* context) : context_(context) {}

  // {"PCMU", 8000, 1} and {"PCMA", 8000, 1}.
  std::vector<DecoderSpec> GetSupportedDecoders() override;
  bool IsSupportedDecoder(const SdpAudioFormat&) override { return false; }
  // A decoder for any format.
  std::unique_ptr<AudioDecoder> MakeAudioDecoder(const SdpAudioFormat& format) override;

 private:
  const ExternAudioDecodeContext* const context_;
};

// A new factory holding one reference.
rtc::scoped_refptr<AudioDecoderFactory> CreateExternAudioDecoderFactory(
    const ExternAudioDecodeContext* context);

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_AUDIO_CODING_CODECS_EXTERN_AUDIO_DECODER_H_
