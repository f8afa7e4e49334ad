/*
 * Feeds PCM to an Opus extension made by the factory and wraps what comes back. Init creates the
 * extension, then sends the configuration through the same setters that callers use later, so the
 * record and the extension change together. Encode fills inBuf until filled reaches block, makes
 * one extension call, checks the reported size and builds a frame from outBuf or from a one-byte
 * muted packet. After Release, Encode fails until Init succeeds again.
 */
#include "plugins/plugin_audio_encoder_opus.h"

#include <cstring>

#include "common/rtcore/rtc_base/audio_frame.h"
#include "common/rtcore/rtc_base/logging.h"
#include "plugins/audio_encoder_log.h"
#include "plugins/encoder_extension.h"

namespace avbase {
namespace {

constexpr char kFile[] = "plugin_audio_encoder_opus.cc";
constexpr char kExtensionName[] = "PluginOpus";
constexpr int32_t kInfoInValue = 320;
// Packets of at most this many bytes carry no audio worth a regular frame.
constexpr int32_t kSmallPacketBytes = 2;
constexpr int32_t kSmallPacketRunLimit = 20;

#define OPUS_LOG(sev, function, ...) \
  rtc::LogLine(kFile, __LINE__, rtc::sev).stream() << EncoderLogPrefix(this, function, __VA_ARGS__)

}  // namespace

// The profile matters only at 48 kHz: mono with profile 3 gives 64000, stereo with profile 2 gives
// 128000. Combinations not listed, such as mono 44100 or stereo 16000, fall through to 64000.
int32_t DefaultOpusBitrate(int32_t channels, int32_t sample_rate, int32_t profile) {
  if (channels == 1) {
    if (sample_rate == 8000) return 12288;
    if (sample_rate == 16000) return 24576;
    if (sample_rate == 48000) return profile == 1 ? 48000 : profile == 2 ? 96000 : 64000;
  }
  if (channels == 2 && sample_rate == 48000 && profile == 2) return 128000;
  return 64000;
}

PluginAudioEncoderOpus::PluginAudioEncoderOpus(EncoderExtensionFactory* factory,
                                               const AudioEncoderConfig& cfg)
    : extensionFactory(factory) {
  Init(&cfg);
}

PluginAudioEncoderOpus::~PluginAudioEncoderOpus() { Release(); }

int PluginAudioEncoderOpus::SetEncoderHandler(AudioEncoderHandler* h) {
  handler = h;
  return kAudioEncoderOk;
}

int PluginAudioEncoderOpus::Init(const AudioEncoderConfig* cfg) {
  // A live extension has to be released first; overwriting the pointer would leave the old one
  // without its Destroy.
  if (extension || !cfg) return kAudioEncoderNotSupported;
  config = *cfg;
  if (extensionFactory) {
    const EncoderExtensionParams params{config.sampleRate, config.channels,
                                        config.application != 0 ? 1 : 0, 1};
    extension =
        extensionFactory->Create(kExtensionName, kExtensionName, kOpusExtensionType, 0, &params, 1);
  }
  block = PcmBlockBytes20Ms(config);
  inBuf.reset(new uint8_t[block > 0 ? block : 1]);
  outBuf.reset(new uint8_t[block > 0 ? block : 1]);
  filled = 0;
  // The setters store their values even without an extension, so the configuration is complete
  // before the failure is reported below.
  SetFlag2006(config.dtx);
  SetInbandFec(config.inbandFec);
  SetFlag2008(config.cbr);
  SetComplexity(config.complexity);
  // Has to come before SetBitrate, whose lower clamp would turn a 0 into 6000.
  if (config.bitrate == 0) {
    config.bitrate = DefaultOpusBitrate(config.channels, config.sampleRate, config.bitrateProfile);
  }
  SetBitrate(config.bitrate);
  SetValue2002(config.value2002);
  if (!extension) {
    OPUS_LOG(kLogError, "Init", "encode") << "opus encoder plugin create failed!";
    return kAudioEncoderNotSupported;
  }
  OPUS_LOG(kLogInfo, "Init", "encode")
      << " opus encoder create success"
      << " application:" << config.application << " sample_rate:" << config.sampleRate
      << " channels:" << config.channels << " bitrate:" << config.bitrate
      << " complexity:" << config.complexity << " inbandfec:" << config.inbandFec;
  cost.SetName("<Audio> [PluginAudioEncoderOpus:" + AddressText(this) + "]");
  return kAudioEncoderOk;
}

int PluginAudioEncoderOpus::Release() {
  // The pointer is cleared afterwards, so the destructor's Release after an explicit one does not
  // destroy twice.
  if (extensionFactory && extension) extensionFactory->Destroy(extension);
  extension = nullptr;
  inBuf.reset();
  outBuf.reset();
  filled = 0;
  return kAudioEncoderOk;
}

int PluginAudioEncoderOpus::SetControl(int32_t code, const int32_t* value) {
  return extension ? extension->SetControl(code, value) : kAudioEncoderNotSupported;
}

// The record keeps the clamped value, not the requested one: 1000 is stored as 6000 and 600000 as
// 510000.
int PluginAudioEncoderOpus::SetBitrate(int bitrate) {
  if (bitrate <= kOpusMinBitrate) bitrate = kOpusMinBitrate;
  if (bitrate > kOpusMaxBitrate) bitrate = kOpusMaxBitrate;
  config.bitrate = bitrate;
  return SetControl(kOpusCtlBitrate, &config.bitrate);
}

// On and off are separate control codes, so no value travels with them.
int PluginAudioEncoderOpus::SetFlag2006(bool on) {
  config.dtx = on;
  return SetControl(on ? kOpusCtlDtxOn : kOpusCtlDtxOff, nullptr);
}

int PluginAudioEncoderOpus::SetInbandFec(bool on) {
  config.inbandFec = on;
  return SetControl(on ? kOpusCtlFecOn : kOpusCtlFecOff, nullptr);
}

int PluginAudioEncoderOpus::SetFlag2008(bool on) {
  config.cbr = on;
  return SetControl(on ? kOpusCtlCbrOn : kOpusCtlCbrOff, nullptr);
}

int PluginAudioEncoderOpus::SetValue2002(int value) {
  config.value2002 = value;
  return SetControl(kOpusCtl2002, &config.value2002);
}

int PluginAudioEncoderOpus::SetComplexity(int complexity) {
  config.complexity = complexity;
  return SetControl(kOpusCtlComplexity, &config.complexity);
}

int PluginAudioEncoderOpus::GetBitrate(int* bitrate) {
  if (!extension || !bitrate) return kAudioEncoderNotSupported;
  int32_t value = 0;
  const int result = extension->GetControl(kOpusCtlBitrate, &value);
  *bitrate = value;
  return result;
}

// Bit 0x04 of an Opus table-of-contents byte marks stereo, the one difference between 0x78 and
// 0x7C. Only the 48 kHz case looks at the channel count, so 16 kHz stereo gets 0x48 as mono does.
uint8_t PluginAudioEncoderOpus::MutedToc() const {
  if (config.sampleRate == 8000) return 0x08;
  if (config.sampleRate == 48000) return config.channels == 1 ? 0x78 : 0x7C;
  return 0x48;
}

int PluginAudioEncoderOpus::Encode(const AudioFrame* input, std::unique_ptr<EncodedAudioFrame>* out,
                                   const bool* mute) {
  // Cleared first, so a failed call or a block still filling leaves the caller with null, not an
  // older frame.
  if (out) out->reset();
  if (!extension) {
    OPUS_LOG(kLogError, "Encode", "encode") << "extension not exists, encode failed!";
    return kAudioEncoderNotSupported;
  }
  rtc::ScopedTimeCost timing(&cost);
  if (!input || !out || block == 0 || input->size_ < 0 || (input->size_ > 0 && !input->Data())) {
    OPUS_LOG(kLogError, "Encode", "encode") << "invalid input, block:" << block;
    return kAudioEncoderErrParam;
  }
  // Refuses the whole frame and keeps what is already gathered. With 400 of 640 bytes held,
  // another 400 exceeds the 240 left, while a later 240 still completes the block.
  if (input->size_ > block - filled) {
    OPUS_LOG(kLogError, "Encode", "encode") << "encode data out of size!";
    return kAudioEncoderBlockOverflow;
  }
  if (!firstFrameLogged) {
    OPUS_LOG(kLogInfo, "Encode", "first_frame", "encode") << "add audio frame to encoder";
  }
  // The packet carries the timestamps of the frame that opened its block: 10 ms frames at 1000 and
  // 11000 give 1000.
  if (filled == 0) {
    firstTimestamp = input->timestamp1_us_;
    thirdTimestamp = input->timestamp3_us_;
  }
  if (input->size_ > 0) std::memcpy(inBuf.get() + filled, input->Data(), input->size_);
  filled += input->size_;
  if (filled < block) return kAudioEncoderOk;

  const EncoderExtensionInput in{filled, inBuf.get(), input->sample_rate_, input->channels_, 1};
  const EncoderExtensionOutput pkt{block, outBuf.get(), 1};
  EncoderExtensionInfo info{{1, filled, kInfoInValue, 0, 0, 0}};
  const int result = extension->Encode(&in, &pkt, &info);
  const int32_t d = info.values[2];
  // Emptied before the size check, so a rejected block is dropped and the next call starts a new
  // one.
  filled = 0;
  // The count comes from outside the kit: never read past the output buffer on its word.
  if (d < 0 || d > block) {
    OPUS_LOG(kLogError, "Encode", "encode")
        << "extension reported encoded_size:" << d << " for a buffer of " << block;
    return kAudioEncoderErrEncode;
  }
  // 0 is an empty packet, 1 a regular one, and 2 either a small one or the larger one that follows
  // exactly 20 small packets.
  int32_t kind = 0;
  if (d > kSmallPacketBytes) {
    kind = smallPacketRun == kSmallPacketRunLimit ? 2 : 1;
  } else if (d > 0) {
    kind = 2;
  }
  bool regular = kind == 1;
  std::unique_ptr<EncodedAudioFrame> frame;
  // The block has already gone through the extension; only its packet is replaced, and the run
  // count below still uses the extension's size.
  if (mute && *mute) {
    const uint8_t toc = MutedToc();
    frame = std::make_unique<EncodedAudioFrame>(&toc, 1);
    kind = 2;
    regular = false;
  } else {
    frame = std::make_unique<EncodedAudioFrame>(outBuf.get(), d);
  }
  frame->kind_ = kind;
  frame->source_ = input->extra_;
  frame->config_value_ = static_cast<int32_t>(static_cast<uint32_t>(firstTimestamp));
  frame->pts_us_ = thirdTimestamp;
  frame->codec_id_ = kAudioCodecOpus;
  frame->samples_per_channel_ = info.values[5];
  frame->encoder_value1_ = info.values[3];  // the extension's two floats, bits unchanged
  frame->encoder_value2_ = info.values[4];
  frame->flag1_ = 1;
  frame->flag2_ = regular ? 1 : 0;
  *out = std::move(frame);
  if (!firstFrameLogged) {
    OPUS_LOG(kLogInfo, "Encode", "first_frame", "encode")
        << " input buffer size:" << block << " encoded_size:" << d
        << " application:" << config.application << " sample_rate:" << config.sampleRate
        << " channels:" << config.channels << " bitrate:" << config.bitrate
        << " complexity:" << config.complexity << " dtx:" << config.dtx
        << " fec:" << config.inbandFec << " cbr:" << config.cbr;
    firstFrameLogged = true;
  }
  // Updated after kind is chosen, so the packet that ends a run still sees the run's length.
  smallPacketRun = d > kSmallPacketBytes ? 0 : smallPacketRun + 1;
  // Other codes are returned with the frame already in *out, so a failure code does not imply a
  // null frame.
  return result == 0 || result == 1 ? kAudioEncoderOk : result;
}

}  // namespace avbase
