/*
 * Guards the decoder implementations behind the two public decode calls: each asks the decoder for
 * the payload's duration and refuses with -1 if the samples would not fit the output.
 */
#include "qos_client/zamo/rtcore/modules/audio_coding/codecs/audio_decoder.h"

#include "common/rtcore/rtc_base/trace_event.h"

namespace rtcore_qos {

namespace {

// Whether a decode of `duration` samples per channel fits; a negative duration is unknown.
bool Fits(int duration, size_t channels, uint64_t max_decoded_bytes) {
  // The sign is tested first because a negative duration would turn into a huge unsigned number.
  // For example, 480 samples in 2 channels need 480 * 2 * 2 = 1920 bytes.
  return duration < 0 ||
         static_cast<uint64_t>(duration) * channels * sizeof(int16_t) <= max_decoded_bytes;
}

}  // namespace

int AudioDecoder::Decode(const uint8_t* encoded, size_t encoded_len, int sample_rate_hz,
                         uint64_t max_decoded_bytes, uint32_t ssrc, int16_t* decoded,
                         int16_t* speech_type) {
  RTC_TRACE_EVENT0("rtcore", "AudioDecoder::Decode");
  // A decoder that reports 0 passes this check whatever the limit, so its DecodeInternal has to
  // enforce the limit itself.
  if (!Fits(PacketDuration(encoded, encoded_len), Channels(), max_decoded_bytes)) return -1;
  return DecodeInternal(encoded, encoded_len, sample_rate_hz, ssrc, decoded,
                        static_cast<uint16_t>(max_decoded_bytes), speech_type);
}

int AudioDecoder::DecodeRedundant(const uint8_t* encoded, size_t encoded_len, int sample_rate_hz,
                                  uint64_t max_decoded_bytes, uint32_t ssrc, int16_t* decoded,
                                  int16_t* speech_type) {
  RTC_TRACE_EVENT0("rtcore", "AudioDecoder::DecodeRedundant");
  if (!Fits(PacketDurationRedundant(encoded, encoded_len), Channels(), max_decoded_bytes))
    return -1;
  return DecodeRedundantInternal(encoded, encoded_len, sample_rate_hz, ssrc, decoded,
                                 static_cast<uint16_t>(max_decoded_bytes), speech_type);
}

}  // namespace rtcore_qos
