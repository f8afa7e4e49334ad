/*
 * Turns PCM blocks of varying length into AAC access units by driving the fdk-aac library. Init
 * opens and configures a handle and resets the stream state; EncodeBuffer then checks a block,
 * keeps the input clock and passes samples on, directly or through the pending buffer, to
 * EncodePcm. EncodePcm cuts them at AAC frame borders, and whatever the library returns leaves
 * through EmitAccessUnit, which stamps it from basePts and producedSamples. Flush pushes out the
 * remainder along the same path. A null encoder handle marks the closed state that EncodeBuffer
 * and Flush refuse.
 */
#include "plugins/audio_encoder_fdk_aac.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/rtcore/rtc_base/audio_frame.h"
#include "logging/log_printf.h"

// Pass the severity without its namespace, since the macro prepends rtc::. It has to stay a macro
// for __LINE__ to be the line of the caller.
#define AAC_LOG(sev, ...) \
  LogPrintf(rtc::sev, "FdkAAC", "audio_encoder_fdk_aac", __LINE__, __VA_ARGS__)

namespace avbase {
namespace {

constexpr int32_t kAotEld = 39;
constexpr int32_t kPendingFallbackCapacity = 8192;
// Far above any 10 ms block; keeps the pending buffer's int32 capacity from overflowing.
constexpr int64_t kMaxFrameBytes = 1 << 24;
// The two mapping helpers below return this instead of stopping Init themselves. It goes to
// aacEncoder_SetParam like any other value, and the refusal there makes Init fail.
constexpr uint32_t kInvalidParam = static_cast<uint32_t>(-1);

uint32_t TransportOf(int32_t bit_stream_type) {
  switch (bit_stream_type) {
    case 0:
      return kAacEncTransportRaw;
    case 1:
      return kAacEncTransportAdts;
    case 2:
      return kAacEncTransportLatm;
    default:
      AAC_LOG(kLogError, "unknown AacBitStreamType %d", bit_stream_type);
      return kInvalidParam;
  }
}

// The library numbers its modes for 1 to 6 channels by the channel count, so the count is passed
// through: 2 gives mode 2, while 7 is logged and becomes kInvalidParam.
uint32_t ChannelModeOf(int32_t channels) {
  if (channels >= 1 && channels <= 6) return static_cast<uint32_t>(channels);
  AAC_LOG(kLogError, "not support channel %d", channels);
  return kInvalidParam;
}

}  // namespace

AudioEncoderFdkAAC::AudioEncoderFdkAAC() : outBuf(new uint8_t[kOutBufBytes]) {}

// Closes the library handle too: an encoder dropped without Release must not leak it.
AudioEncoderFdkAAC::~AudioEncoderFdkAAC() { Release(); }

int AudioEncoderFdkAAC::SetEncoderHandler(AudioEncoderHandler* h) {
  handler = h;
  return kAudioEncoderOk;
}

// The order matters: open, set parameters, apply them, read the info, and reset the stream state
// only once all of that has worked. The handler survives Release, so a later Init can start a new
// stream without setting it again.
int AudioEncoderFdkAAC::Init(const AudioEncoderConfig* cfg) {
  if (!handler) {
    AAC_LOG(kLogError, "encoder widthout work");
    return kAudioEncoderErrNoHandler;
  }
  if (!cfg) return kAudioEncoderErrParam;
  // A second Init would otherwise leak the handle of the first.
  Release();
  if (aacEncOpen(&encoder, 0, static_cast<uint32_t>(cfg->channels)) != AACENC_OK) {
    encoder = nullptr;
    AAC_LOG(kLogError, "fdk enc_init initial failed, maybe configuration is not proper!");
    return kAudioEncoderErrOpen;
  }
  struct Step {
    AACENC_PARAM param;
    uint32_t value;
    const char* message;
  };
  // eldSbr has no effect with other object types: the SBR step is then skipped, not set to 0.
  const bool eld_sbr = cfg->aacObjectType == kAotEld && cfg->eldSbr;
  // The whole table is evaluated before the first parameter is set, so a complaint from
  // TransportOf or ChannelModeOf is logged ahead of messages from the loop, which stops at the
  // first refusal.
  const Step steps[] = {
      {AACENC_BITRATE, static_cast<uint32_t>(cfg->bitrate),
       "Unable to set the AACENC_BITRATE mode"},
      {AACENC_SAMPLERATE, static_cast<uint32_t>(cfg->sampleRate),
       "Unable to set the AACENC_SAMPLERATE mode"},
      {AACENC_AOT, static_cast<uint32_t>(cfg->aacObjectType), "Unable to set the AACENC_AOT mode"},
      {AACENC_SBR_MODE, 1, nullptr},  // ELD with SBR only; its message is logged below
      {AACENC_TRANSMUX, TransportOf(cfg->aacBitStreamType),
       "Unable to set the AACENC_TRANSMUX mode"},
      {AACENC_SIGNALING_MODE, 2, "Unable to set the AACENC_SIGNALING_MODE mode"},
      {AACENC_CHANNELMODE, ChannelModeOf(cfg->channels),
       "Unable to set the AACENC_CHANNELMODE mode"},
      {AACENC_CHANNELORDER, 1, "Unable to set the wav channel order"},
      {AACENC_AFTERBURNER, 1, "Unable to set the afterburner mode"},
  };
  for (const Step& step : steps) {
    if (step.param == AACENC_SBR_MODE && !eld_sbr) continue;
    if (aacEncoder_SetParam(encoder, step.param, step.value) == AACENC_OK) continue;
    if (step.message) {
      AAC_LOG(kLogError, "%s", step.message);
    } else {
      AAC_LOG(kLogError, "%s", "Unable to set SBR mode for ELD");
    }
    // Closed at once: a half-configured handle would let EncodeBuffer run without a frame
    // length.
    Release();
    return kAudioEncoderErrParam;
  }
  // Encoding with null arguments consumes no audio; it makes the library apply the parameters set
  // above. aacEncInfo must follow it, because the frame length, delay and configuration bytes used
  // later depend on those parameters.
  if (aacEncEncode(encoder, nullptr, nullptr, nullptr, nullptr) != AACENC_OK ||
      aacEncInfo(encoder, &info) != AACENC_OK) {
    AAC_LOG(kLogError, "fdk enc_init initial failed, maybe configuration is not proper!");
    Release();
    return kAudioEncoderErrOpen;
  }
  configSent = false;
  framePos = 0;
  // Samples gathered for the previous stream do not belong to the new one, and read with
  // another channel count they would be addressed outside the buffer.
  if (pending && pending->channels_ != cfg->channels) pending.reset();
  // With an unchanged channel count the allocation is kept and just emptied.
  if (pending) ClearPending();
  config = *cfg;
  // The unknown mark makes the first accepted frame set the time base, so it must be restored for
  // a new stream.
  basePts = kPtsUnknown;
  expectedInputPts = kPtsUnknown;
  producedSamples = 0;
  AAC_LOG(kLogInfo, "fdkaac init channels %d, bitrate %d , sample rate %d ", config.channels,
          config.bitrate, config.sampleRate);
  return kAudioEncoderOk;
}

// May be called repeatedly or before Init; the null handle makes further calls do nothing.
int AudioEncoderFdkAAC::Release() {
  if (encoder) aacEncClose(&encoder);
  encoder = nullptr;
  return kAudioEncoderOk;
}

// A null frame is allowed: it can still send the configuration, but adds no samples and leaves the
// clock alone.
int AudioEncoderFdkAAC::EncodeBuffer(const AudioFrame* frame) {
  if (!encoder) {
    AAC_LOG(kLogError, "without prepare encoder");
    return kAudioEncoderErrNoEncoder;
  }
  // This comes before the frame is looked at, so audio cannot overtake the configuration. When the
  // handler answers -1, configSent stays false and the frame is not taken; the next call offers
  // the configuration again.
  if (!configSent) {
    auto conf =
        std::make_shared<EncodedAudioFrame>(info.confBuf, static_cast<int32_t>(info.confSize));
    conf->payload_kind_ = EncodedAudioFrame::kPayloadCodecConfig;
    conf->pts_us_ = 0;
    conf->duration_us_ = 0;
    if (handler->OnEncodedData(conf) == -1) return kAudioEncoderErrNoEncoder;
    configSent = true;
  }
  if (frame) {
    // Offsets into the payload are computed from these: a frame that disagrees would be read
    // outside its buffer.
    const int64_t expected = static_cast<int64_t>(frame->samples_) * config.channels * 2;
    // The expected size is computed in 64 bits so that a huge sample count cannot wrap around to a
    // matching size. 441 stereo samples need 441 * 2 * 2 = 1764 bytes. An empty frame passes even
    // without data.
    if (frame->channels_ != config.channels || frame->samples_ < 0 || frame->size_ != expected ||
        expected > kMaxFrameBytes || (expected > 0 && !frame->Data())) {
      AAC_LOG(kLogError, "refused audio frame, channels=%d, samples=%d, size=%d", frame->channels_,
              frame->samples_, frame->size_);
      return kAudioEncoderErrParam;
    }
    if (basePts == kPtsUnknown) {
      basePts = frame->timestamp1_us_;
      expectedInputPts = frame->timestamp1_us_;
      // Moves the base back by the encoder's delay: 1024 samples at 48000 Hz are 21333 us.
      if (config.compensateDelay) {
        basePts -= static_cast<uint32_t>(info.encoderDelay * 1000000u) /
                   static_cast<uint32_t>(config.sampleRate);
      }
    } else if (config.compensateDelay) {
      const int64_t drift = frame->timestamp1_us_ - expectedInputPts;
      // Base and expectation move together, so one jump is corrected once: a frame due at 5020000
      // that arrives at 5030000 shifts both by 10000. Smaller deviations leave the expectation as
      // it was, so a slow drift adds up until it passes the limit.
      if (drift > kResyncUs || drift < -kResyncUs) {
        basePts += drift;
        expectedInputPts += drift;
      }
    }
    expectedInputPts += static_cast<int64_t>(frame->samples_) * 1000000 / config.sampleRate;
  }
  // In this mode blocks go straight to the library, which holds incomplete AAC frames itself.
  if (!config.wholeFrames) {
    if (!frame) {
      AAC_LOG(kLogDebug, "fdk-aac encode frame is empty");
      return kAudioEncoderOk;
    }
    return EncodePcm(frame->Data(), frame->samples_, frame->size_);
  }
  if (frame) AppendPending(*frame);
  const int32_t gathered = pending ? pending->samples_ : 0;
  if (gathered >= static_cast<int32_t>(info.frameLength)) {
    // Everything gathered is fed, not just one AAC frame. Three 441-sample blocks give 1323
    // samples, cut into 1024 and 299; the next three start at framePos 299 and are cut into 725
    // and 598. The buffer is emptied even when encoding fails, so those samples are not fed twice.
    const int result = EncodePcm(pending->Data(), pending->samples_, pending->size_);
    ClearPending();
    return result;
  }
  AAC_LOG(kLogDebug, "fdk-aac encode buffer sample.count=%d, fdkinfo.frame.len=%d", gathered,
          static_cast<int>(info.frameLength));
  return kAudioEncoderOk;
}

// Needs size to equal samples * channels * 2, which EncodeBuffer checks for direct input and
// AppendPending preserves. The first library error ends the call.
int AudioEncoderFdkAAC::EncodePcm(const uint8_t* data, int32_t samples, int32_t size) {
  const int32_t frame_len = static_cast<int32_t>(info.frameLength);
  const int32_t channels = config.channels;
  int32_t left = samples;
  int32_t loops = 0;
  while (left > 0) {
    // The modulo below keeps framePos under frame_len, so a chunk has at least one sample and the
    // loop ends.
    const int32_t chunk = std::min(left, frame_len - std::max(framePos, 0));
    // Bytes already consumed, found by counting back from the end: for 1323 mono samples (2646
    // bytes) with 299 left, 2646 - 598 = 2048.
    const int32_t offset = size - left * channels * 2;
    left -= chunk;
    framePos = (framePos + chunk) % frame_len;
    ++loops;

    void* in_ptr = const_cast<uint8_t*>(data + offset);
    int32_t in_id = IN_AUDIO_DATA;
    int32_t in_size = chunk * channels * 2;
    int32_t in_el = 2;
    void* out_ptr = outBuf.get();
    int32_t out_id = OUT_BITSTREAM_DATA;
    int32_t out_size = kOutBufBytes;
    int32_t out_el = 1;
    const AACENC_BufDesc in_desc{1, &in_ptr, &in_id, &in_size, &in_el};
    const AACENC_BufDesc out_desc{1, &out_ptr, &out_id, &out_size, &out_el};
    // The library counts samples over all channels here, whereas chunk is per channel: 480 stereo
    // samples are passed as 960.
    AACENC_InArgs in_args{chunk * channels, 0};
    AACENC_OutArgs out_args{};
    const AACENC_ERROR err = aacEncEncode(encoder, &in_desc, &out_desc, &in_args, &out_args);
    if (err != AACENC_OK) {
      AAC_LOG(kLogError, "fdk-aac encode failure result=%d, in.size=%d, in.samples=%d",
              static_cast<int>(err), in_size, in_args.numInSamples);
      return kAudioEncoderErrEncode;
    }
    // No output is normal while the library is still filling an AAC frame.
    if (out_args.numOutBytes > 0) {
      EmitAccessUnit(out_args.numOutBytes);
    } else {
      AAC_LOG(kLogDebug,
              "fdk-aac encode without audio packet out, input.sample=%d, in.ecnode.samples=%d, "
              "req.samples=%d, pkg.frame.len=%d, cur.req.samples=%d, left.samples=%d, loops=%d",
              samples, out_args.numInSamples, in_args.numInSamples, frame_len, chunk, left, loops);
    }
  }
  AAC_LOG(kLogDebug,
          "[statics] fdk-aac encode audio input.sample=%d, left.samples=%d, loop.time=%d", samples,
          left, loops);
  return kAudioEncoderOk;
}

// The time is taken before producedSamples advances, so it marks the start of the unit. Deriving
// it from the running total keeps rounding from piling up: at 44100 Hz the third unit starts 46439
// us after the base, where adding two truncated durations of 23219 would give 46438.
void AudioEncoderFdkAAC::EmitAccessUnit(int32_t bytes) {
  auto unit = std::make_shared<EncodedAudioFrame>(outBuf.get(), bytes);
  unit->pts_us_ = producedSamples * 1000000 / config.sampleRate + basePts;
  unit->duration_us_ =
      static_cast<uint32_t>(info.frameLength * 1000000u) / static_cast<uint32_t>(config.sampleRate);
  handler->OnEncodedData(unit);
  producedSamples += info.frameLength;
}

int AudioEncoderFdkAAC::Flush() {
  if (!encoder) {
    AAC_LOG(kLogError, "AAC Encoder Flush Failed, Encoder Not Exists!");
    return kAudioEncoderErrNoEncoder;
  }
  // A remainder shorter than an AAC frame can wait here in wholeFrames mode; it must go in before
  // the end of input is signalled below.
  if (config.wholeFrames && pending && pending->samples_ > 0) {
    EncodePcm(pending->Data(), pending->samples_, pending->size_);
    ClearPending();
  }
  while (true) {
    void* out_ptr = outBuf.get();
    int32_t out_id = OUT_BITSTREAM_DATA;
    int32_t out_size = kOutBufBytes;
    int32_t out_el = 1;
    const AACENC_BufDesc out_desc{1, &out_ptr, &out_id, &out_size, &out_el};
    // A sample count of -1 tells the library that no more input comes; it is repeated until the
    // library reports the end.
    AACENC_InArgs in_args{-1, 0};
    AACENC_OutArgs out_args{};
    const AACENC_ERROR err = aacEncEncode(encoder, nullptr, &out_desc, &in_args, &out_args);
    // Output is handed on before err is examined, so bytes returned together with the end mark or
    // an error are still delivered.
    if (out_args.numOutBytes > 0) EmitAccessUnit(out_args.numOutBytes);
    if (err == AACENC_ENCODE_EOF) return kAudioEncoderOk;
    if (err != AACENC_OK) {
      AAC_LOG(kLogError, "soft AAC Encoder Failed!");
      return kAudioEncoderErrEncode;
    }
  }
}

void AudioEncoderFdkAAC::AppendPending(const AudioFrame& frame) {
  // Also protects the division by samples_ below.
  if (frame.samples_ <= 0) return;
  const int32_t frame_len = static_cast<int32_t>(info.frameLength);
  if (!pending) {
    // Room for as many equal blocks as reach one AAC frame: with 441-sample mono blocks, 1024 /
    // 441 + 1 = 3 blocks of 882 bytes, 2646 in all. A block longer than an AAC frame gets twice
    // its own size.
    int64_t capacity = frame.samples_ > frame_len
                           ? 2 * static_cast<int64_t>(frame.size_)
                           : static_cast<int64_t>(frame_len / frame.samples_ + 1) * frame.size_;
    if (capacity < 1) capacity = kPendingFallbackCapacity;
    pendingCapacity = static_cast<int32_t>(capacity);
    pending = std::make_shared<AudioFrame>(pendingCapacity, frame.format_, frame.channels_,
                                           frame.sample_rate_, 0, -1, 0, 0, 0);
    // In this buffer size_ counts the bytes filled, while pendingCapacity holds the allocated
    // size.
    pending->size_ = 0;
  }
  const int32_t free_bytes = pendingCapacity - pending->size_;
  if (frame.size_ > free_bytes) {
    // Grows by twice the shortfall: with 100 bytes free and 300 arriving, 400 are added and 200
    // remain free afterwards.
    pendingCapacity += 2 * (frame.size_ - free_bytes);
    auto grown =
        std::make_shared<AudioFrame>(pendingCapacity, pending->format_, pending->channels_,
                                     pending->sample_rate_, pending->samples_, -1, 0, 0, 0);
    std::memcpy(grown->Data(), pending->Data(), static_cast<size_t>(pending->size_));
    grown->size_ = pending->size_;
    pending = grown;
  }
  std::memcpy(pending->Data() + pending->size_, frame.Data(), static_cast<size_t>(frame.size_));
  // Both counts must advance together, because EncodePcm works out its read offset from the two.
  pending->size_ += frame.size_;
  pending->samples_ += frame.samples_;
}

// Needs an existing pending buffer, and pendingCapacity must match its allocation because the
// whole of it is zeroed. The memory is kept for the next blocks.
void AudioEncoderFdkAAC::ClearPending() {
  std::memset(pending->Data(), 0, static_cast<size_t>(pendingCapacity));
  pending->size_ = 0;
  pending->samples_ = 0;
}

}  // namespace avbase
