// Opus through an encoder extension named "PluginOpus" from a factory supplied by the host:
// this class holds no codec, it gathers 16-bit interleaved PCM into 20 ms blocks, hands each
// block to the extension and returns the packet as a new encoded frame (codec 1000). The
// controls store their value in the configuration and pass it to the extension. Initialised by
// the constructor; Release hands the instance back, after which Init may make a new one.
// EncodeBuffer and Flush are not served. One thread at a time.
#ifndef PLUGINS_PLUGIN_AUDIO_ENCODER_OPUS_H_
#define PLUGINS_PLUGIN_AUDIO_ENCODER_OPUS_H_

#include <cstdint>
#include <memory>

#include "common/rtcore/rtc_base/time_cost_counter.h"
#include "plugins/audio_encoder.h"

namespace avbase {

class EncoderExtension;
class EncoderExtensionFactory;

// Extension control codes.
constexpr int32_t kOpusCtlBitrate = 2000;
constexpr int32_t kOpusCtl2002 = 2002;
constexpr int32_t kOpusCtlFecOn = 2004;
constexpr int32_t kOpusCtlFecOff = 2005;
constexpr int32_t kOpusCtlDtxOn = 2006;
constexpr int32_t kOpusCtlDtxOff = 2007;
constexpr int32_t kOpusCtlCbrOn = 2008;
constexpr int32_t kOpusCtlCbrOff = 2009;
constexpr int32_t kOpusCtlComplexity = 2010;
constexpr int32_t kOpusExtensionType = 0x20003;

constexpr int32_t kOpusMinBitrate = 6000;
constexpr int32_t kOpusMaxBitrate = 510000;

class PluginAudioEncoderOpus : public AudioEncoder {
 public:
  // `factory` is not owned, may be null and must outlive the encoder.
  PluginAudioEncoderOpus(EncoderExtensionFactory* factory, const AudioEncoderConfig& config);
  ~PluginAudioEncoderOpus() override;

  // 0, or -1 when an instance exists or the factory made none.
  int Init(const AudioEncoderConfig* config) override;
  int Release() override;
  int SetEncoderHandler(AudioEncoderHandler* handler) override;
  // 0 (with or without a frame), -1 without an instance, kAudioEncoderBlockOverflow,
  // kAudioEncoderErrParam (no input or bad sizes), or the extension's failure code.
  int Encode(const AudioFrame* input, std::unique_ptr<EncodedAudioFrame>* out,
             const bool* mute) override;
  // The controls: the extension's result, or -1 without an instance.
  int SetBitrate(int bitrate) override;
  int SetFlag2006(bool on) override;
  int SetInbandFec(bool on) override;
  int SetFlag2008(bool on) override;
  int SetValue2002(int value) override;
  int SetComplexity(int complexity) override;
  int GetBitrate(int* bitrate) override;

  const AudioEncoderConfig& GetConfig() const { return config; }

 private:
  int SetControl(int32_t code, const int32_t* value);
  // The single table-of-contents byte of a packet without frame data, for the muted case.
  uint8_t MutedToc() const;

  AudioEncoderHandler* handler = nullptr;  // stored only
  EncoderExtensionFactory* extensionFactory;
  EncoderExtension* extension = nullptr;  // the factory's, handed back by Release
  AudioEncoderConfig config;
  std::unique_ptr<uint8_t[]> inBuf;
  int32_t filled = 0;
  std::unique_ptr<uint8_t[]> outBuf;
  int32_t block = 0;
  int32_t smallPacketRun = 0;
  bool firstFrameLogged = false;
  int64_t firstTimestamp = 0;
  int64_t thirdTimestamp = 0;
  rtc::TimeCostCounter cost;
};

// Bitrate used when the record asks for 0.
int32_t DefaultOpusBitrate(int32_t channels, int32_t sample_rate, int32_t profile);

}  // namespace avbase

#endif  // PLUGINS_PLUGIN_AUDIO_ENCODER_OPUS_H_
