// The QoS engine's audio decode entry: the jitter buffer's external decoders hand each encoded
// frame to the decode callback that the host registered, through the decode slot that the
// engine handle owns and gives to its audio receive streams as their decode handle.
#ifndef QOS_CLIENT_ZAMO_RTCORE_COMMON_TYPES_ZAMO_AUDIO_DECODE_H_
#define QOS_CLIENT_ZAMO_RTCORE_COMMON_TYPES_ZAMO_AUDIO_DECODE_H_

#include <cstdint>
#include <mutex>
#include <shared_mutex>

#include "common/rtcore/rtc_base/media_buffer.h"

struct zamo_audio_decode_input {
  uint32_t plc;  // 1: concealment request, 0: decode
  uint32_t ssrc;
  const uint8_t* payload;  // null for concealment
  uint32_t payload_length;
};

struct zamo_audio_decode_output {
  int32_t sample_format;  // 1: 16-bit samples, -1 otherwise
  uint16_t channels;
  uint32_t sample_rate;
  uint32_t samples_per_channel;
  uint32_t ssrc;
  // Filled by the caller over its own sample array (payload size 0); the callback writes the
  // samples, or replaces the reference by one to the same storage, and sets the payload size
  // to the decoded byte count.
  avbase::ReferCountedObject<avbase::Buffer>* buffer;
  int16_t speech_type;  // 2: comfort noise
  uint8_t vad;
};

// Zeroes the record; nothing for null.
void zamo_audio_frame_reset(zamo_audio_decode_input* input);

// (user data, SSRC, input, output) -> 0 on success.
using zamo_audio_decode_cb = int (*)(void* user, uint32_t ssrc,
                                     const zamo_audio_decode_input* input,
                                     zamo_audio_decode_output* output);

// The registered decode callback; set from the bridge's thread while decoders run. Set waits
// for the decodes in progress, so once it returns the old callback is not called again; a
// callback must not call Set of its own slot.
class zamo_audio_decode_slot {
 public:
  void Set(zamo_audio_decode_cb callback, void* user);
  // The callback's result; -1 after a warning when none is registered.
  int Decode(uint32_t ssrc, const zamo_audio_decode_input* input, zamo_audio_decode_output* output);

 private:
  std::shared_mutex mutex_;  // shared while decoding; the pair changes together
  zamo_audio_decode_cb callback_ = nullptr;
  void* user_ = nullptr;
};

// -1 for a null handle or input; otherwise the slot's Decode. Runs the callback synchronously
// on the caller's thread.
int zamo_on_audio_decode(zamo_audio_decode_slot* handle, uint32_t ssrc,
                         const zamo_audio_decode_input* input, zamo_audio_decode_output* output);

#endif  // QOS_CLIENT_ZAMO_RTCORE_COMMON_TYPES_ZAMO_AUDIO_DECODE_H_
