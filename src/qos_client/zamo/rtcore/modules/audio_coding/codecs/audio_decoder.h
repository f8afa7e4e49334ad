// The decoder interface of the audio jitter buffer and the records that travel with decoders:
// codec information, DecoderSpec records, parse and decode results, and the decoder factory. The
// jitter buffer splits payloads into frames with ParsePayload and decodes them through the
// frames; all calls come from its caller thread under its lock.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_AUDIO_CODING_CODECS_AUDIO_DECODER_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_AUDIO_CODING_CODECS_AUDIO_DECODER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/rtcore/rtc_base/buffer.h"
#include "common/rtcore/rtc_base/ref_count.h"
#include "qos_client/zamo/rtcore/common_types/sdp_audio_format.h"

namespace rtcore_qos {

struct AudioCodecInfo {
  AudioCodecInfo(int sample_rate_hz, size_t num_channels, int bitrate_bps)
      : sample_rate_hz(sample_rate_hz),
        num_channels(num_channels),
        default_bitrate_bps(bitrate_bps),
        min_bitrate_bps(bitrate_bps),
        max_bitrate_bps(bitrate_bps) {}

  int sample_rate_hz;
  size_t num_channels;
  int default_bitrate_bps;
  int min_bitrate_bps;
  int max_bitrate_bps;
  bool allow_comfort_noise = true;
  bool supports_network_adaption = false;
};

struct DecoderSpec {
  SdpAudioFormat format;
  AudioCodecInfo info;
};

class AudioDecoder {
 public:
  enum SpeechType { kSpeech = 1, kComfortNoise = 2 };

  struct DecodeResult {
    size_t num_decoded_samples = 0;  // all channels together
    int speech_type = kSpeech;
    int voice_activity = 0;
    bool one_byte_payload = false;
  };

  class EncodedAudioFrame {
   public:
    virtual ~EncodedAudioFrame() = default;
    // Samples per channel, 0 when the frame cannot tell.
    virtual size_t Duration() const = 0;
    // Empty on failure.
    virtual std::optional<DecodeResult> Decode(int16_t* decoded, size_t capacity) const = 0;
  };

  struct ParseResult {
    ParseResult(uint32_t timestamp, int priority, std::unique_ptr<EncodedAudioFrame> frame)
        : timestamp(timestamp), priority(priority), frame(std::move(frame)) {}
    ParseResult(ParseResult&&) = default;
    ParseResult& operator=(ParseResult&&) = default;

    uint32_t timestamp;
    int priority;  // 0 for a primary frame
    std::unique_ptr<EncodedAudioFrame> frame;
  };

  AudioDecoder() = default;
  virtual ~AudioDecoder() = default;
  // kComfortNoise for the code 2, else kSpeech.
  static SpeechType ConvertSpeechType(int16_t type) { return type == 2 ? kComfortNoise : kSpeech; }
  AudioDecoder(const AudioDecoder&) = delete;
  AudioDecoder& operator=(const AudioDecoder&) = delete;

  virtual std::vector<ParseResult> ParsePayload(rtc::Buffer&& payload, uint32_t timestamp,
                                                uint32_t ssrc) = 0;
  virtual bool HasDecodePlc() const = 0;
  // Samples written, or -1.
  virtual int DecodePlc(size_t num_frames, int16_t* decoded, uint16_t max_decoded_bytes,
                        uint32_t ssrc) = 0;
  virtual void Reset() = 0;
  virtual int IncomingPacket(const uint8_t* payload, size_t payload_len,
                             uint16_t rtp_sequence_number, uint32_t rtp_timestamp,
                             uint32_t arrival_timestamp) = 0;
  virtual int ErrorCode() = 0;
  // Samples per channel, negative when the payload cannot tell.
  virtual int PacketDuration(const uint8_t* encoded, size_t encoded_len) const = 0;
  virtual int PacketDurationRedundant(const uint8_t* encoded, size_t encoded_len) const = 0;
  virtual bool PacketQuery() const = 0;
  virtual int SampleRateHz() const = 0;
  virtual size_t Channels() const = 0;

  // Decode entry points: -1 without calling the decoder when a known duration does not fit
  // `max_decoded_bytes`.
  int Decode(const uint8_t* encoded, size_t encoded_len, int sample_rate_hz,
             uint64_t max_decoded_bytes, uint32_t ssrc, int16_t* decoded, int16_t* speech_type);
  int DecodeRedundant(const uint8_t* encoded, size_t encoded_len, int sample_rate_hz,
                      uint64_t max_decoded_bytes, uint32_t ssrc, int16_t* decoded,
                      int16_t* speech_type);

 protected:
  // Samples written (all channels), or -1.
  virtual int DecodeInternal(const uint8_t* encoded, size_t encoded_len, int sample_rate_hz,
                             uint32_t ssrc, int16_t* decoded, uint16_t max_decoded_bytes,
                             int16_t* speech_type) = 0;
  virtual int DecodeRedundantInternal(const uint8_t* encoded, size_t encoded_len,
                                      int sample_rate_hz, uint32_t ssrc, int16_t* decoded,
                                      uint16_t max_decoded_bytes, int16_t* speech_type) = 0;
};

class AudioDecoderFactory : public rtc::RefCountInterface {
 public:
  virtual std::vector<DecoderSpec> GetSupportedDecoders() = 0;
  virtual bool IsSupportedDecoder(const SdpAudioFormat& format) = 0;
  // Empty when the format cannot be decoded.
  virtual std::unique_ptr<AudioDecoder> MakeAudioDecoder(const SdpAudioFormat& format) = 0;

 protected:
  ~AudioDecoderFactory() override = default;
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_AUDIO_CODING_CODECS_AUDIO_DECODER_H_
