// G.711 A-law ("PCMA", codec 1002) or μ-law ("PCMU", codec 1003) of 16-bit interleaved PCM,
// computed without tables. Encode gathers input into 20 ms blocks and returns one new frame of
// one byte per sample for each completed block; a frame that would overflow the block is
// refused with kAudioEncoderBlockOverflow. There is no flush: a partial block is dropped with
// the encoder. Init, Release, EncodeBuffer and Flush are not served. One thread at a time.
#ifndef PLUGINS_AUDIO_ENCODER_G711_H_
#define PLUGINS_AUDIO_ENCODER_G711_H_

#include <cstdint>
#include <memory>

#include "common/rtcore/rtc_base/time_cost_counter.h"
#include "plugins/audio_encoder.h"

namespace avbase {

uint8_t G711ALawEncode(int16_t sample);
uint8_t G711MuLawEncode(int16_t sample);

class AudioEncoderG711 : public AudioEncoder {
 public:
  AudioEncoderG711(const AudioEncoderConfig& config, bool mu_law);
  ~AudioEncoderG711() override;

  int Init(const AudioEncoderConfig* config) override;  // -1
  int Release() override;                               // -1
  int SetEncoderHandler(AudioEncoderHandler* handler) override;
  // 0 (with or without a frame), kAudioEncoderBlockOverflow, kAudioEncoderErrParam (no input,
  // a negative size, or a configuration without a block size).
  int Encode(const AudioFrame* input, std::unique_ptr<EncodedAudioFrame>* out,
             const bool* mute) override;

  int32_t block_size() const { return block; }

 private:
  AudioEncoderHandler* handler = nullptr;  // stored only
  int32_t muLaw;
  AudioEncoderConfig config;
  int32_t block;  // bytes of 20 ms of PCM; 0 for a configuration without one
  std::unique_ptr<uint8_t[]> inBuf;
  int32_t filled = 0;
  std::unique_ptr<uint8_t[]> outBuf;
  int64_t firstTimestamp = 0;
  int64_t thirdTimestamp = 0;
  bool firstFrameLogged = false;
  rtc::TimeCostCounter cost;
};

}  // namespace avbase

#endif  // PLUGINS_AUDIO_ENCODER_G711_H_
