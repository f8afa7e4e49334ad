/*
 * Compresses 16-bit PCM to one G.711 byte per sample in blocks of 20 ms. Encode copies each input
 * behind what inBuf already holds; when filled reaches block, the whole buffer goes through one of
 * the two sample coders into outBuf and is handed out as a frame, and filling starts again at
 * zero. Only the gathered bytes, their count and the timestamps of the block's first input carry
 * over between calls, so input must arrive in order.
 */
#include "plugins/audio_encoder_g711.h"

#include <cstring>

#include "common/rtcore/rtc_base/audio_frame.h"
#include "common/rtcore/rtc_base/logging.h"
#include "plugins/audio_encoder_log.h"

namespace avbase {
namespace {

constexpr char kFile[] = "audio_encoder_g711.cc";

#define G711_LOG(sev, function, ...) \
  rtc::LogLine(kFile, __LINE__, rtc::sev).stream() << EncoderLogPrefix(this, function, __VA_ARGS__)

// Index of the highest set bit; the callers always pass a value of at least 0xFF.
int TopBit(uint32_t value) { return 31 - __builtin_clz(value); }

}  // namespace

// Puts the sign in the mask and codes the magnitude as a 3-bit segment and a 4-bit mantissa. For
// 1000 the top bit is 9, so the segment is 2, the mantissa is (1000 >> 5) & 15 = 15, and 0x2F ^
// 0xD5 gives 0xFA.
uint8_t G711ALawEncode(int16_t sample) {
  const int x = sample;
  const uint32_t mask = x >= 0 ? 0xD5 : 0x55;
  // Negative values use -x - 1, which keeps -32768 within 15 bits: it becomes 32767.
  const uint32_t m = static_cast<uint32_t>(x >= 0 ? x : -x - 1);
  const int s = TopBit(m | 0xFF);
  uint32_t code = 0x7F;
  if (s <= 14) code = (static_cast<uint32_t>(s - 7) << 4) | ((m >> (s == 7 ? 4 : s - 4)) & 0x0F);
  return static_cast<uint8_t>(code ^ mask);
}

uint8_t G711MuLawEncode(int16_t sample) {
  const int x = sample;
  const uint32_t mask = x >= 0 ? 0xFF : 0x7F;
  const uint32_t m = static_cast<uint32_t>(x >= 0 ? x + 132 : 131 - x);
  const int s = TopBit(m | 0xFF);
  uint32_t code = 0x7F;
  // The bias can push the magnitude past bit 14: 32767 + 132 = 32899 has bit 15 set, so the code
  // stays at its maximum 0x7F and comes out as 0x80.
  if (s <= 14) code = (static_cast<uint32_t>(s - 7) << 4) | ((m >> (s - 4)) & 0x0F);
  return static_cast<uint8_t>(code ^ mask);
}

// The buffers are sized from block, so block must stay declared before them in the class.
AudioEncoderG711::AudioEncoderG711(const AudioEncoderConfig& cfg, bool mu_law)
    : muLaw(mu_law ? 1 : 0),
      config(cfg),
      block(PcmBlockBytes20Ms(cfg)),
      inBuf(new uint8_t[block > 0 ? block : 1]),
      outBuf(new uint8_t[block > 0 ? block : 1]) {
  G711_LOG(kLogInfo, "AudioEncoderG711", "encode")
      << " g711 encoder create success"
      << " sample_rate:" << config.sampleRate << " channels:" << config.channels
      << " type:" << (muLaw ? "PCMU" : "PCMA");
  cost.SetName("<Audio> [AudioEncoderG711:" + AddressText(this) + "]");
}

AudioEncoderG711::~AudioEncoderG711() = default;

int AudioEncoderG711::Init(const AudioEncoderConfig*) { return kAudioEncoderNotSupported; }

int AudioEncoderG711::Release() { return kAudioEncoderNotSupported; }

int AudioEncoderG711::SetEncoderHandler(AudioEncoderHandler* h) {
  handler = h;
  return kAudioEncoderOk;
}

int AudioEncoderG711::Encode(const AudioFrame* input, std::unique_ptr<EncodedAudioFrame>* out,
                             const bool* /*mute*/) {
  rtc::ScopedTimeCost timing(&cost);
  if (out) out->reset();
  if (!input || !out || block == 0 || input->size_ < 0 || (input->size_ > 0 && !input->Data())) {
    G711_LOG(kLogError, "Encode", "encode") << "invalid input, block:" << block;
    return kAudioEncoderErrParam;
  }
  if (!firstFrameLogged) {
    G711_LOG(kLogInfo, "Encode", "first_frame", "encode") << "add audio frame to encoder";
  }
  // The block holds exactly 20 ms: a larger frame would be written past it.
  if (input->size_ > block - filled) {
    G711_LOG(kLogError, "Encode", "encode") << "encode data out of size!";
    return kAudioEncoderBlockOverflow;
  }
  // An empty input at the start leaves filled at 0, so the next one sets the timestamps again.
  if (filled == 0) {
    firstTimestamp = input->timestamp1_us_;
    thirdTimestamp = input->timestamp3_us_;
  }
  if (input->size_ > 0) std::memcpy(inBuf.get() + filled, input->Data(), input->size_);
  filled += input->size_;
  if (filled < block) return kAudioEncoderOk;

  const int32_t count = filled / 2;
  for (int32_t i = 0; i < count; ++i) {
    int16_t sample;
    std::memcpy(&sample, inBuf.get() + 2 * i, sizeof(sample));
    outBuf[i] = muLaw ? G711MuLawEncode(sample) : G711ALawEncode(sample);
  }
  auto frame = std::make_unique<EncodedAudioFrame>(outBuf.get(), count);
  frame->kind_ = 1;
  frame->source_ = input->extra_;
  frame->config_value_ = static_cast<int32_t>(static_cast<uint32_t>(firstTimestamp));
  frame->pts_us_ = thirdTimestamp;
  frame->codec_id_ = muLaw ? kAudioCodecG711U : kAudioCodecG711A;
  frame->samples_per_channel_ = count / config.channels;
  *out = std::move(frame);
  if (!firstFrameLogged) {
    G711_LOG(kLogInfo, "Encode", "first_frame", "encode") << " encoded_size:" << count;
    firstFrameLogged = true;
  }
  filled = 0;
  return kAudioEncoderOk;
}

}  // namespace avbase
