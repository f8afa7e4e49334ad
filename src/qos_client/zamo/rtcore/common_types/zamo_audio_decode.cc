/*
 * Passes encoded frames to the callback held in a slot and answers -1 itself when the handle,
 * input or callback is missing. Decodes share the slot's mutex and may overlap, while Set takes it
 * exclusively.
 */
#include "qos_client/zamo/rtcore/common_types/zamo_audio_decode.h"

#include <cstring>

#include "qos_client/zamo/rtcore/common_types/zamo_log.h"

void zamo_audio_frame_reset(zamo_audio_decode_input* input) {
  if (input) std::memset(input, 0, sizeof(*input));
}

void zamo_audio_decode_slot::Set(zamo_audio_decode_cb callback, void* user) {
  std::unique_lock<std::shared_mutex> lock(mutex_);
  callback_ = callback;
  user_ = user;
}

int zamo_audio_decode_slot::Decode(uint32_t ssrc, const zamo_audio_decode_input* input,
                                   zamo_audio_decode_output* output) {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  if (callback_ == nullptr) {
    ZAMO_LOG(kLogWarning) << "audio_decode_cb is null, ssrc:" << ssrc;
    return -1;
  }
  // The shared lock is still held here, so Set cannot swap the pair until the callback returns.
  return callback_(user_, ssrc, input, output);
}

int zamo_on_audio_decode(zamo_audio_decode_slot* handle, uint32_t ssrc,
                         const zamo_audio_decode_input* input, zamo_audio_decode_output* output) {
  if (handle == nullptr || input == nullptr) return -1;
  return handle->Decode(ssrc, input, output);
}
