/*
 * Feeds decoded audio to the voice activity detector in blocks of the lengths it takes, and keeps
 * the speech decision and the highest power of the latest update. Enable has to succeed before
 * Update analyses anything.
 */
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/post_decode_vad.h"

#include <algorithm>

#include "common/audio/vad.h"

namespace rtcore_qos {

PostDecodeVad::~PostDecodeVad() {
  if (vad_instance_) Vad_Free(vad_instance_);
}

void PostDecodeVad::Enable() {
  if (!vad_instance_) {
    vad_instance_ = Vad_Create();
    if (!vad_instance_) {
      Disable();
      return;
    }
  }
  Init();
  enabled_ = true;
}

void PostDecodeVad::Init() {
  running_ = false;
  if (vad_instance_) {
    Vad_Init(vad_instance_);
    Vad_SetMode(vad_instance_, 0);
    running_ = true;
  }
}

void PostDecodeVad::Update(const int16_t* signal, size_t length,
                           AudioDecoder::SpeechType speech_type, bool sid_frame, int fs_hz) {
  // Cleared before the early returns, so an update that analyses nothing reports 0.
  max_power_ = 0;
  if (!vad_instance_ || !enabled_) return;

  if (speech_type == AudioDecoder::kComfortNoise || sid_frame) {
    running_ = false;
    // While the detector is stopped, the signal counts as speech.
    active_speech_ = true;
    sid_interval_counter_ = 0;
  } else {
    if (!running_) ++sid_interval_counter_;
    // The 3000th ordinary update after comfort noise restarts the detector and is itself analysed.
    if (sid_interval_counter_ >= kVadAutoEnable) Init();
  }
  if (length == 0 || !running_ || !signal || fs_hz <= 0) return;

  active_speech_ = false;
  size_t position = 0;
  for (int block_ms = 30; block_ms >= 10; block_ms -= 10) {
    const size_t block = static_cast<size_t>(block_ms) * static_cast<size_t>(fs_hz) / 1000;
    if (block == 0) break;  // a rate below 100 Hz would never advance the position
    // Only blocks that fit advance the position, so the subtraction cannot wrap.
    while (length - position >= block) {
      int16_t power = 0;
      if (Vad_Process(vad_instance_, fs_hz, signal + position, block, &power) == 1)
        active_speech_ = true;
      max_power_ = std::max(max_power_, power);
      position += block;
    }
  }
}

}  // namespace rtcore_qos
