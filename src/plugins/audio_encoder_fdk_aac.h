// The AAC encoder: takes 16-bit interleaved PCM through EncodeBuffer and hands the codec
// configuration (AudioSpecificConfig, type 2, timestamp 0) and then one encoded frame per
// access unit to its handler, synchronously. With `wholeFrames` the input is gathered until at
// least one AAC frame (1024 samples per channel) is there. Access-unit timestamps count from
// the first input timestamp by the samples emitted, so they never go backwards.
// Call order: SetEncoderHandler, Init, EncodeBuffer..., Flush (optional), Release.
// One thread at a time (the encoder plugin's queue).
#ifndef PLUGINS_AUDIO_ENCODER_FDK_AAC_H_
#define PLUGINS_AUDIO_ENCODER_FDK_AAC_H_

#include <cstdint>
#include <memory>

#include "plugins/aac_encoder_lib.h"
#include "plugins/audio_encoder.h"

namespace avbase {

class AudioEncoderFdkAAC : public AudioEncoder {
 public:
  static constexpr int32_t kOutBufBytes = 20480;
  static constexpr int64_t kPtsUnknown = -1234;

  AudioEncoderFdkAAC();
  ~AudioEncoderFdkAAC() override;

  // 0, kAudioEncoderErrNoHandler, kAudioEncoderErrOpen, or kAudioEncoderErrParam when a
  // parameter was refused; a failure leaves the encoder closed.
  int Init(const AudioEncoderConfig* config) override;
  int Release() override;
  // 0, kAudioEncoderErrNoEncoder (no handle, or the handler refused the configuration),
  // kAudioEncoderErrParam (a frame that does not match the configuration), kAudioEncoderErrEncode.
  int EncodeBuffer(const AudioFrame* input) override;
  int SetEncoderHandler(AudioEncoderHandler* handler) override;
  // Encodes what was gathered and drains the library: 0, kAudioEncoderErrNoEncoder,
  // kAudioEncoderErrEncode.
  int Flush() override;

  const AACENC_InfoStruct& GetInfo() const { return info; }
  int32_t GetFramePos() const { return framePos; }

 private:
  // Feeds `samples` per channel of `data` (`size` bytes), never across an AAC frame.
  int EncodePcm(const uint8_t* data, int32_t samples, int32_t size);
  // Hands `bytes` out as the next access unit.
  void EmitAccessUnit(int32_t bytes);
  void AppendPending(const AudioFrame& frame);
  void ClearPending();

  AudioEncoderHandler* handler = nullptr;  // not owned
  AACENC_InfoStruct info{};
  bool configSent = false;
  HANDLE_AACENCODER encoder = nullptr;
  int32_t framePos = 0;
  std::unique_ptr<uint8_t[]> outBuf;
  int64_t basePts = kPtsUnknown;
  int64_t producedSamples = 0;
  // With compensateDelay the input times are capture times and the output follows them:
  // where the next input frame's time is expected, from the samples taken so far; an input
  // whose time differs by more than kResyncUs (samples lost or added upstream) moves the
  // output times by the difference.
  static constexpr int64_t kResyncUs = 5000;
  int64_t expectedInputPts = kPtsUnknown;
  int32_t pendingCapacity = 0;
  std::shared_ptr<AudioFrame> pending;
  AudioEncoderConfig config;
};

}  // namespace avbase

#endif  // PLUGINS_AUDIO_ENCODER_FDK_AAC_H_
