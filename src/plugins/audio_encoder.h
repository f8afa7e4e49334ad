// The audio encoder interface: one configuration record, an abstract encoder of 16-bit
// interleaved PCM and the callback through which push-style encoders hand out their frames.
// Two styles share the interface: the AAC encoder takes PCM through EncodeBuffer and delivers
// through the handler; the G.711 and Opus encoders return one new frame per 20 ms from Encode.
// Slots an implementation does not serve return kAudioEncoderNotSupported. An encoder is used
// from one thread at a time.
#ifndef PLUGINS_AUDIO_ENCODER_H_
#define PLUGINS_AUDIO_ENCODER_H_

#include <cstdint>
#include <memory>

namespace avbase {

class AudioFrame;
class EncodedAudioFrame;

constexpr int32_t kAudioCodecOpus = 1000;
constexpr int32_t kAudioCodecG711A = 1002;
constexpr int32_t kAudioCodecG711U = 1003;
constexpr int32_t kAudioCodecAac = 1006;

constexpr int32_t kAudioEncoderOk = 0;
constexpr int32_t kAudioEncoderNotSupported = -1;
constexpr int32_t kAudioEncoderBlockOverflow = -2;  // the frame does not fit the 20 ms block
constexpr int32_t kAudioEncoderErrParam = 1;        // a parameter or a frame was refused
constexpr int32_t kAudioEncoderErrOpen = 0x10003203;
constexpr int32_t kAudioEncoderErrNoEncoder = 0x10003204;
constexpr int32_t kAudioEncoderErrEncode = 0x10003206;
constexpr int32_t kAudioEncoderErrNoHandler = 0x10003207;

struct AudioEncoderConfig {
  int32_t codecType = kAudioCodecOpus;
  int32_t bitrateProfile = 1;  // picks the Opus default bitrate when bitrate is 0
  int32_t sampleRate = 48000;
  int32_t channels = 1;
  int32_t bitrate = 0;      // bits per second
  int32_t application = 0;  // Opus: non-zero is passed on as 1
  int32_t value2002 = 48000;
  int32_t complexity = 5;
  bool dtx = false;
  bool inbandFec = false;
  bool cbr = false;
  int32_t aacObjectType = 2;  // 2 AAC-LC, 5 HE-AAC, 29 HE-AAC v2, 39 ER AAC-ELD
  bool eldSbr = false;
  int32_t aacBitStreamType = 0;  // 0 raw access units, 1 ADTS, 2 LATM
  bool compensateDelay = false;  // shift the first timestamp back by the encoder delay
  bool wholeFrames = true;       // gather input until one whole AAC frame is there
};

// Bytes of 20 ms of 16-bit PCM for the record's rate and channels; 0 when the record has no
// sensible block (non-positive values, or more than a megabyte).
inline int32_t PcmBlockBytes20Ms(const AudioEncoderConfig& config) {
  const int64_t bytes = static_cast<int64_t>(config.sampleRate) * config.channels * 8 * 5 / 1000;
  return bytes > 0 && bytes <= (1 << 20) && config.channels > 0 ? static_cast<int32_t>(bytes) : 0;
}

class AudioEncoderHandler {
 public:
  virtual ~AudioEncoderHandler() = default;
  // -1 when the frame was not taken.
  virtual int OnEncodedData(const std::shared_ptr<EncodedAudioFrame>& frame) = 0;
  virtual int OnError(int code) = 0;
};

class AudioEncoder {
 public:
  virtual ~AudioEncoder() = default;

  virtual int Init(const AudioEncoderConfig* config) = 0;
  virtual int Release() = 0;
  virtual int SetEncoderHandler(AudioEncoderHandler* handler) = 0;
  // Pull style: *out receives a new frame once a block is complete, else null. `mute` may be
  // null.
  virtual int Encode(const AudioFrame* /*input*/, std::unique_ptr<EncodedAudioFrame>* /*out*/,
                     const bool* /*mute*/) {
    return kAudioEncoderNotSupported;
  }
  // Push style: output goes to the handler. A null input only sends what is due.
  virtual int EncodeBuffer(const AudioFrame* /*input*/) { return kAudioEncoderNotSupported; }
  virtual int Flush() { return kAudioEncoderNotSupported; }
  virtual int SetBitrate(int /*bitrate*/) { return kAudioEncoderNotSupported; }
  virtual int SetFlag2006(bool /*on*/) { return kAudioEncoderNotSupported; }
  virtual int SetInbandFec(bool /*on*/) { return kAudioEncoderNotSupported; }
  virtual int SetFlag2008(bool /*on*/) { return kAudioEncoderNotSupported; }
  virtual int SetValue2002(int /*value*/) { return kAudioEncoderNotSupported; }
  virtual int SetComplexity(int /*complexity*/) { return kAudioEncoderNotSupported; }
  virtual int GetBitrate(int* /*bitrate*/) { return kAudioEncoderNotSupported; }
};

}  // namespace avbase

#endif  // PLUGINS_AUDIO_ENCODER_H_
