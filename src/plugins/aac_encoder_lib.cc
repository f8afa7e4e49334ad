/*
 * Encodes interleaved 16-bit PCM to AAC-LC with libavcodec behind a handle-based interface.
 * Parameters are set on an open handle and become fixed when the first aacEncEncode call opens the
 * codec. From then on each encode call moves at most one frame's worth of samples into the
 * handle's frame, sends that frame once full, and returns at most one access unit, raw or wrapped
 * in ADTS or LOAS. An input count of -1 flushes the rest, and the caller repeats it until
 * AACENC_ENCODE_EOF.
 */
#include "plugins/aac_encoder_lib.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>

#include "logging/log_printf.h"
#include "platform/system/libav_log.h"
#include "plugins/loas_writer.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

namespace {

constexpr char kTag[] = "AacEnc";
constexpr char kFile[] = "aac_encoder_lib";

constexpr uint32_t kAotAacLc = 2;
constexpr uint32_t kMaxChannels = 6;
constexpr uint32_t kMaxOpenChannels = 8;  // a handle may be opened for more than it can encode
constexpr int kAdtsHeaderBytes = 7;
// Largest raw access unit: 6144 bits per channel.
constexpr uint32_t kMaxAccessUnitBytesPerChannel = 768;
constexpr int32_t kAscBits = 16;

// The position in this table is the MPEG-4 sampling-rate index written to the ADTS header and the
// AudioSpecificConfig, so the order must not change: 44100 is index 4.
const int32_t kSampleRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                22050, 16000, 12000, 11025, 8000,  7350};

// aacEncoder_SetParam refuses rates that give -1 here, which lets the header writers use the index
// unchecked.
int SampleRateIndex(uint32_t rate) {
  for (int i = 0; i < static_cast<int>(sizeof(kSampleRates) / sizeof(kSampleRates[0])); ++i) {
    if (static_cast<uint32_t>(kSampleRates[i]) == rate) return i;
  }
  return -1;
}

// Channel mode n carries n channels; these are the layouts of the AAC channel configurations
// 1..6, whose channel order is the WAV order the input comes in.
uint64_t ChannelMask(uint32_t mode) {
  switch (mode) {
    case 1:
      return AV_CH_LAYOUT_MONO;
    case 2:
      return AV_CH_LAYOUT_STEREO;
    case 3:
      return AV_CH_LAYOUT_SURROUND;
    case 4:
      return AV_CH_LAYOUT_4POINT0;
    case 5:
      return AV_CH_LAYOUT_5POINT0_BACK;
    case 6:
      return AV_CH_LAYOUT_5POINT1_BACK;
    default:
      return 0;
  }
}

}  // namespace

struct AacEncoderInstance {
  uint32_t maxChannels = kMaxChannels;
  // Parameters, fixed by the initialisation call.
  uint32_t aot = kAotAacLc;
  uint32_t bitrate = 0;
  uint32_t sampleRate = 44100;
  uint32_t channelMode = 1;
  uint32_t transmux = kAacEncTransportRaw;

  // Non-null also means initialised: parameters are then locked and encoding may go on.
  AVCodecContext* codec = nullptr;
  AVFrame* frame = nullptr;  // the frame being filled
  AVPacket* packet = nullptr;
  // Below the frame length between calls, because a full frame is sent at once and SendFrame
  // resets this even on failure.
  int32_t frameFill = 0;  // samples per channel in `frame`
  int64_t nextPts = 0;
  bool draining = false;

  ~AacEncoderInstance() { CloseCodec(); }
  // The libav free functions accept null and clear the pointer, so this works on a partly opened
  // handle and can run twice.
  void CloseCodec() {
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&codec);
  }
  bool initialised() const { return codec != nullptr; }
  int channels() const { return static_cast<int>(channelMode); }
  int frameLength() const { return codec->frame_size; }
};

namespace {

AACENC_ERROR Refuse(const char* what, uint32_t value) {
  LogPrintf(rtc::kLogError, kTag, kFile, __LINE__, "AAC parameter %s=%u is not supported", what,
            value);
  return AACENC_UNSUPPORTED_PARAMETER;
}

AACENC_ERROR OpenCodec(AacEncoderInstance* h);

// Opens the codec with the parameters set so far; a failure leaves the handle unopened.
AACENC_ERROR Initialise(AacEncoderInstance* h) {
  const AACENC_ERROR err = OpenCodec(h);
  // A codec pointer left behind would make the handle look initialised while its frame or packet
  // is missing. After this cleanup the next encode call tries again.
  if (err != AACENC_OK) h->CloseCodec();
  return err;
}

AACENC_ERROR OpenCodec(AacEncoderInstance* h) {
  if (h->channelMode > h->maxChannels) return AACENC_INVALID_CONFIG;
  platform::RouteLibavLogs();
  const AVCodec* codec = avcodec_find_encoder_by_name("aac");
  if (!codec) return AACENC_INIT_ERROR;
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  if (!ctx) return AACENC_MEMORY_ERROR;
  // Stored before anything else can fail, so that CloseCodec frees it on every later error path.
  h->codec = ctx;
  ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
  ctx->sample_rate = static_cast<int>(h->sampleRate);
  av_channel_layout_from_mask(&ctx->ch_layout, ChannelMask(h->channelMode));
  ctx->profile = FF_PROFILE_AAC_LOW;
  // A bitrate of 0 leaves the codec's own default in place.
  if (h->bitrate > 0) ctx->bit_rate = h->bitrate;
  if (avcodec_open2(ctx, codec, nullptr) < 0) return AACENC_INIT_ERROR;
  h->frame = av_frame_alloc();
  h->packet = av_packet_alloc();
  if (!h->frame || !h->packet) return AACENC_MEMORY_ERROR;
  // av_frame_get_buffer sizes the planes from the format, sample count and channel layout, so
  // these must be set first.
  h->frame->format = AV_SAMPLE_FMT_FLTP;
  h->frame->nb_samples = ctx->frame_size;
  h->frame->sample_rate = ctx->sample_rate;
  if (av_channel_layout_copy(&h->frame->ch_layout, &ctx->ch_layout) < 0 ||
      av_frame_get_buffer(h->frame, 0) < 0) {
    return AACENC_MEMORY_ERROR;
  }
  return AACENC_OK;
}

// Sends the filled part of the current frame to the codec.
bool SendFrame(AacEncoderInstance* h) {
  // The last frame may be short: with 300 samples left of a 1024-sample frame, the codec must be
  // told 300 or it would encode stale samples behind them.
  h->frame->nb_samples = h->frameFill;
  h->frame->pts = h->nextPts;
  h->nextPts += h->frameFill;
  h->frameFill = 0;
  const bool sent = avcodec_send_frame(h->codec, h->frame) >= 0;
  // Back to full length, because av_frame_make_writable sizes a replacement buffer by nb_samples
  // and TakeSamples fills up to the whole frame.
  h->frame->nb_samples = h->frameLength();
  return sent;
}

// Takes in as many samples per channel as the current frame has room for; -1 when the frame
// cannot be made writable.
int32_t TakeSamples(AacEncoderInstance* h, const int16_t* pcm, int32_t samples_per_channel) {
  // The codec may still hold a reference to the buffers of the frame sent last; writing into them
  // would alter audio it has yet to encode.
  if (av_frame_make_writable(h->frame) < 0) return -1;
  // With 1000 of 1024 samples filled and 480 offered, only 24 are taken; the caller has to offer
  // the other 456 again.
  const int32_t n = std::min(samples_per_channel, h->frameLength() - h->frameFill);
  const int channels = h->channels();
  for (int c = 0; c < channels; ++c) {
    float* dst = reinterpret_cast<float*>(h->frame->extended_data[c]) + h->frameFill;
    // Splits interleaved input into one plane per channel and scales it to [-1, 1): in stereo,
    // sample 2 of channel 1 is pcm[5], and -32768 becomes -1.0.
    for (int32_t i = 0; i < n; ++i) dst[i] = pcm[i * channels + c] * (1.0f / 32768.0f);
  }
  h->frameFill += n;
  return n;
}

void WriteAudioSpecificConfig(const AacEncoderInstance* h, uint8_t out[2]);

// Writes the access unit the codec has ready, if any: raw, behind an ADTS header, or as a LOAS
// frame with the configuration in band. AACENC_OK with *written 0 when nothing is ready;
// AACENC_ENCODE_EOF once drained.
AACENC_ERROR ReceiveAccessUnit(AacEncoderInstance* h, uint8_t* out, int32_t capacity,
                               int32_t* written) {
  *written = 0;
  const int ret = avcodec_receive_packet(h->codec, h->packet);
  if (ret == AVERROR(EAGAIN)) return AACENC_OK;
  if (ret == AVERROR_EOF) return AACENC_ENCODE_EOF;
  if (ret < 0) return AACENC_ENCODE_ERROR;
  if (h->transmux == kAacEncTransportLatm) {
    uint8_t asc[2];
    WriteAudioSpecificConfig(h, asc);
    const int32_t total =
        aac_loas::WriteLoasFrame(asc, kAscBits, h->packet->data, h->packet->size, out, capacity);
    av_packet_unref(h->packet);
    // As below: a frame that does not fit is lost rather than written past the buffer.
    if (total < 0) return AACENC_ENCODE_ERROR;
    *written = total;
    return AACENC_OK;
  }
  const bool adts = h->transmux == kAacEncTransportAdts;
  const int32_t total = h->packet->size + (adts ? kAdtsHeaderBytes : 0);
  // An access unit that does not fit is lost rather than written past the caller's buffer.
  if (total > capacity || total > 0x1FFF) {
    av_packet_unref(h->packet);
    return AACENC_ENCODE_ERROR;
  }
  if (adts) {
    // For 44100 Hz stereo and a total of 300 bytes, the index is 4 and bytes 2 to 5 come out as
    // 0x50, 0x80, 0x25 and 0x9F. The length is spread over bytes 3, 4 and 5 as 2, 8 and 3 bits.
    const uint32_t sr_index = static_cast<uint32_t>(SampleRateIndex(h->sampleRate));
    const uint32_t chan = h->channelMode;
    out[0] = 0xFF;
    out[1] = 0xF1;  // MPEG-4, layer 0, no CRC
    out[2] = static_cast<uint8_t>(((kAotAacLc - 1) << 6) | (sr_index << 2) | (chan >> 2));
    out[3] = static_cast<uint8_t>(((chan & 3) << 6) | (static_cast<uint32_t>(total) >> 11));
    out[4] = static_cast<uint8_t>((total >> 3) & 0xFF);
    out[5] = static_cast<uint8_t>(((total & 7) << 5) | 0x1F);  // buffer fullness 0x7FF: VBR
    out[6] = 0xFC;
  }
  std::memcpy(out + (adts ? kAdtsHeaderBytes : 0), h->packet->data,
              static_cast<size_t>(h->packet->size));
  *written = total;
  av_packet_unref(h->packet);
  return AACENC_OK;
}

// AudioSpecificConfig: object type (5 bits), sampling-rate index (4), channel configuration
// (4), then frame length, core coder and extension flags, all 0.
void WriteAudioSpecificConfig(const AacEncoderInstance* h, uint8_t out[2]) {
  // For AAC-LC at 44100 Hz in stereo: 0x1000 | 0x200 | 0x10 = 0x1210, stored high byte first as 12
  // 10.
  const uint32_t asc = (h->aot << 11) |
                       (static_cast<uint32_t>(SampleRateIndex(h->sampleRate)) << 7) |
                       (h->channelMode << 3);
  out[0] = static_cast<uint8_t>(asc >> 8);
  out[1] = static_cast<uint8_t>(asc & 0xFF);
}

// Looks at the first buffer only. A size of 0 passes, so an output buffer that is too small shows
// up later, when an access unit does not fit.
bool HasBuffer(const AACENC_BufDesc* desc) {
  return desc && desc->numBufs > 0 && desc->bufs && desc->bufs[0] && desc->bufSizes &&
         desc->bufSizes[0] >= 0;
}

}  // namespace

AACENC_ERROR aacEncOpen(HANDLE_AACENCODER* phAacEncoder, uint32_t /*encModules*/,
                        uint32_t maxChannels) {
  if (!phAacEncoder) return AACENC_INVALID_HANDLE;
  if (maxChannels > kMaxOpenChannels) return AACENC_INVALID_CONFIG;
  auto* h = new (std::nothrow) AacEncoderInstance;
  if (!h) return AACENC_MEMORY_ERROR;
  // A maxChannels of 0 keeps the default of 6. Values of 7 and 8 open a handle, but the channel
  // mode still stops at 6.
  if (maxChannels > 0) h->maxChannels = maxChannels;
  *phAacEncoder = h;
  return AACENC_OK;
}

AACENC_ERROR aacEncoder_SetParam(HANDLE_AACENCODER h, AACENC_PARAM param, uint32_t value) {
  if (!h) return AACENC_INVALID_HANDLE;
  // The open codec has already been configured from these values, so a later change could make the
  // headers disagree with the stream.
  if (h->initialised()) return AACENC_INVALID_CONFIG;
  switch (param) {
    case AACENC_AOT:
      if (value != kAotAacLc) {
        LogPrintf(rtc::kLogError, kTag, kFile, __LINE__,
                  "AAC object type %d is not available in this build, AAC-LC only",
                  static_cast<int>(value));
        return AACENC_UNSUPPORTED_PARAMETER;
      }
      h->aot = value;
      return AACENC_OK;
    case AACENC_BITRATE:
      if (value > 0x7FFFFFFF) return Refuse("bitrate", value);
      h->bitrate = value;
      return AACENC_OK;
    case AACENC_SAMPLERATE:
      if (SampleRateIndex(value) < 0) return Refuse("sample rate", value);
      h->sampleRate = value;
      return AACENC_OK;
    // Checked but not stored, like the channel order, afterburner and signalling mode below: an
    // accepted value changes nothing in the output.
    case AACENC_SBR_MODE:
      return value == 0 ? AACENC_OK : Refuse("SBR mode", value);
    case AACENC_CHANNELMODE:
      if (value < 1 || value > kMaxChannels || value > h->maxChannels) {
        return Refuse("channel mode", value);
      }
      h->channelMode = value;
      return AACENC_OK;
    // TakeSamples copies channels without reordering them, so only one input order can be
    // accepted.
    case AACENC_CHANNELORDER:
      return value == 1 ? AACENC_OK : Refuse("channel order", value);
    case AACENC_AFTERBURNER:
      return value <= 1 ? AACENC_OK : Refuse("afterburner", value);
    case AACENC_TRANSMUX:
      if (value != kAacEncTransportRaw && value != kAacEncTransportAdts &&
          value != kAacEncTransportLatm) {
        return Refuse("transport", value);
      }
      h->transmux = value;
      return AACENC_OK;
    case AACENC_SIGNALING_MODE:
      return value <= 2 ? AACENC_OK : Refuse("signalling mode", value);
  }
  return Refuse("id", static_cast<uint32_t>(param));
}

AACENC_ERROR aacEncEncode(HANDLE_AACENCODER h, const AACENC_BufDesc* inBufDesc,
                          const AACENC_BufDesc* outBufDesc, const AACENC_InArgs* inargs,
                          AACENC_OutArgs* outargs) {
  if (!h) return AACENC_INVALID_HANDLE;
  if (!h->initialised()) {
    const AACENC_ERROR err = Initialise(h);
    if (err != AACENC_OK) return err;
  }
  // A call with all four pointers null only opens the codec, which aacEncInfo needs before it can
  // answer.
  if (!inBufDesc && !outBufDesc && !inargs && !outargs) return AACENC_OK;
  if (!inargs || !outargs || !HasBuffer(outBufDesc)) return AACENC_UNSUPPORTED_PARAMETER;
  *outargs = AACENC_OutArgs{};
  auto* out = static_cast<uint8_t*>(outBufDesc->bufs[0]);
  const int32_t capacity = outBufDesc->bufSizes[0];

  if (inargs->numInSamples == -1) {
    // Flushing starts once: the partly filled frame goes first, then the null frame that ends the
    // stream. Later calls with -1 only collect what is left, one access unit at a time.
    if (!h->draining) {
      if (h->frameFill > 0 && !SendFrame(h)) return AACENC_ENCODE_ERROR;
      avcodec_send_frame(h->codec, nullptr);
      h->draining = true;
    }
    return ReceiveAccessUnit(h, out, capacity, &outargs->numOutBytes);
  }

  if (h->draining || inargs->numInSamples < 0) return AACENC_ENCODE_ERROR;
  const int channels = h->channels();
  // The count covers all channels: 960 in stereo is 480 per channel, while 961 would split a
  // sample group.
  if (inargs->numInSamples % channels != 0) return AACENC_UNSUPPORTED_PARAMETER;
  int32_t per_channel = inargs->numInSamples / channels;
  // A count of 0 needs no input buffer and just fetches an access unit that is ready.
  if (per_channel > 0) {
    // The caller's count must lie within its buffer: it is read as 16-bit samples.
    if (!HasBuffer(inBufDesc) ||
        static_cast<int64_t>(inargs->numInSamples) * 2 > inBufDesc->bufSizes[0]) {
      return AACENC_UNSUPPORTED_PARAMETER;
    }
    per_channel = TakeSamples(h, static_cast<const int16_t*>(inBufDesc->bufs[0]), per_channel);
    if (per_channel < 0) return AACENC_MEMORY_ERROR;
    // Reports what was consumed, again over all channels, so the caller can advance its read
    // position: 24 per channel in stereo gives 48.
    outargs->numInSamples = per_channel * channels;
    if (h->frameFill == h->frameLength() && !SendFrame(h)) return AACENC_ENCODE_ERROR;
  }
  const AACENC_ERROR err = ReceiveAccessUnit(h, out, capacity, &outargs->numOutBytes);
  // End of stream is only valid while draining; passed on here, it would tell the caller that
  // encoding had finished normally.
  return err == AACENC_ENCODE_EOF ? AACENC_ENCODE_ERROR : err;
}

AACENC_ERROR aacEncInfo(HANDLE_AACENCODER h, AACENC_InfoStruct* pInfo) {
  if (!h) return AACENC_INVALID_HANDLE;
  if (!pInfo) return AACENC_UNSUPPORTED_PARAMETER;
  if (!h->initialised()) return AACENC_INIT_ERROR;
  *pInfo = AACENC_InfoStruct{};
  // The largest unit for the channel count, 1536 bytes in stereo, or 1543 with an ADTS header. An
  // output buffer of maxOutBufBytes leaves room for the wrapping as well.
  const uint32_t max_unit = kMaxAccessUnitBytesPerChannel * h->channelMode;
  pInfo->maxOutBufBytes =
      h->transmux == kAacEncTransportLatm
          ? static_cast<uint32_t>(aac_loas::LoasFrameBytes(kAscBits, static_cast<int32_t>(max_unit)))
          : max_unit + (h->transmux == kAacEncTransportAdts ? kAdtsHeaderBytes : 0);
  // Fill level, frame length and delay are in samples per channel, unlike the counts that
  // aacEncEncode takes and returns.
  pInfo->inBufFillLevel = static_cast<uint32_t>(h->frameFill);
  pInfo->inputChannels = h->channelMode;
  pInfo->frameLength = static_cast<uint32_t>(h->frameLength());
  pInfo->encoderDelay = static_cast<uint32_t>(h->codec->initial_padding);
  WriteAudioSpecificConfig(h, pInfo->confBuf);
  pInfo->confSize = 2;
  return AACENC_OK;
}

AACENC_ERROR aacEncClose(HANDLE_AACENCODER* phAacEncoder) {
  if (!phAacEncoder) return AACENC_INVALID_HANDLE;
  // Deleting null does nothing and the caller's handle is cleared afterwards, so closing the same
  // variable twice is harmless. Samples not yet drained are dropped.
  delete *phAacEncoder;
  *phAacEncoder = nullptr;
  return AACENC_OK;
}
