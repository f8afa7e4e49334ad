/*
 * Passes encoded audio to the engine's decode entry and returns the PCM in the caller's array.
 * ParsePayload wraps a payload in a frame; the frame's Decode goes through the base class's size
 * check to DecodeInternal, which shares CallEngine with DecodePlc. The latest voice activity is
 * kept in the decoder, where the frame picks it up right after decoding. Frames point to their
 * decoder and decoders to the context without owning them, so each must outlive its users.
 */
#include "qos_client/zamo/rtcore/modules/audio_coding/codecs/extern_audio_decoder.h"

#include <cstring>
#include <utility>

#include "common/rtcore/rtc_base/media_buffer.h"
#include "common/rtcore/rtc_base/ref_counted_object.h"
#include "qos_client/zamo/rtcore/common_types/zamo_audio_decode.h"
#include "qos_client/zamo/rtcore/common_types/zamo_log.h"

namespace rtcore_qos {

namespace {
// A sample rate handed to Decode that the external decoder does not use.
constexpr int kUnusedSampleRate = 0;
}  // namespace

ExternAudioDecoderImplement::ExternAudioDecoderImplement(const SdpAudioFormat& format,
                                                         const ExternAudioDecodeContext* context)
    : codec_name_(format.name), audio_format_(format), context_(context) {}

std::vector<AudioDecoder::ParseResult> ExternAudioDecoderImplement::ParsePayload(
    rtc::Buffer&& payload, uint32_t timestamp, uint32_t ssrc) {
  std::vector<ParseResult> results;
  zamo_audio_decode_slot* handle = context_ ? context_->AudioDecodeHandle() : nullptr;
  // The payload is not split: it becomes one primary frame with the packet's own timestamp. The
  // frame keeps a plain pointer to this decoder and must not be decoded after it is gone.
  results.emplace_back(
      timestamp, 0,
      std::make_unique<ExternEncodedAudioFrame>(handle, ssrc, this, std::move(payload)));
  return results;
}

bool ExternAudioDecoderImplement::HasDecodePlc() const { return audio_format_.name == "opus"; }

ExternAudioDecoderImplement::Outcome ExternAudioDecoderImplement::CallEngine(
    bool plc, const uint8_t* encoded, size_t encoded_len, uint32_t ssrc, int16_t* decoded,
    uint16_t max_decoded_bytes) {
  // Starts as a failure, so the early return and a refused result both reach the callers as -1.
  Outcome outcome = {-1, 0, 0, 0, 0};
  // Fetched anew on each call, so a handle that the context gains or loses after parsing takes
  // effect here.
  zamo_audio_decode_slot* handle = context_ ? context_->AudioDecodeHandle() : nullptr;
  if (!handle || !decoded) return outcome;

  zamo_audio_decode_input input;
  zamo_audio_frame_reset(&input);
  input.plc = plc ? 1 : 0;
  input.ssrc = ssrc;
  // Concealment has no packet behind it, so the engine gets the plc flag with a null payload and
  // zero length.
  input.payload = plc ? nullptr : encoded;
  input.payload_length = plc ? 0 : static_cast<uint32_t>(encoded_len);

  // Wraps the caller's array so that the host can write straight into it; no copy is needed when
  // the same buffer comes back.
  auto* own = new avbase::ReferCountedObject<avbase::Buffer>(reinterpret_cast<uint8_t*>(decoded), 0,
                                                             max_decoded_bytes, false, false);
  own->AddRef();  // the output's reference, which the host may drop for a buffer of its own
  own->AddRef();  // ours: while it lives no other buffer can take its address
  zamo_audio_decode_output output = {};
  output.ssrc = ssrc;
  output.buffer = own;
  const int result = zamo_on_audio_decode(handle, ssrc, &input, &output);

  avbase::ReferCountedObject<avbase::Buffer>* returned = output.buffer;
  // A callback that leaves no buffer counts as zero bytes, which both callers treat as a failure.
  outcome.decoded_bytes = returned ? returned->size() : 0;
  outcome.samples = static_cast<uint32_t>(output.channels) * output.samples_per_channel;
  outcome.speech_type = output.speech_type;
  outcome.vad = output.vad;
  // Use no more than the array holds: the callback's counts come from the host.
  const bool fits = outcome.decoded_bytes <= max_decoded_bytes &&
                    static_cast<uint64_t>(outcome.samples) * sizeof(int16_t) <= max_decoded_bytes;
  // Both the byte count and the sample count must fit. With room for 960 bytes, 480 mono samples
  // pass, but 480 samples in 2 channels need 1920 and are refused.
  if (result == 0 && fits) {
    outcome.result = 0;
    // The engine may hand back a buffer of its own: bring its samples into the array.
    if (returned && returned != own && outcome.decoded_bytes > 0)
      std::memcpy(decoded, returned->Payload(), outcome.decoded_bytes);
  }
  // Comes after the copy, since dropping this reference may free the host's buffer. If the host
  // kept our buffer, this and the next line give back the two references taken above.
  if (returned) returned->Release();
  own->Release();
  return outcome;
}

int ExternAudioDecoderImplement::DecodeInternal(const uint8_t* encoded, size_t encoded_len,
                                                int /*sample_rate_hz*/, uint32_t ssrc,
                                                int16_t* decoded, uint16_t max_decoded_bytes,
                                                int16_t* speech_type) {
  // CallEngine would fail in these cases as well; testing them first avoids a warning in the log
  // for each frame.
  if (!context_ || !decoded || !context_->AudioDecodeHandle()) return -1;
  const Outcome outcome = CallEngine(false, encoded, encoded_len, ssrc, decoded, max_decoded_bytes);
  // Zero bytes are a failure even when the engine reports success, so the caller does not take an
  // empty decode for audio.
  if (outcome.result != 0 || outcome.decoded_bytes == 0) {
    ZAMO_LOG(kLogWarning) << "a_dec fail ssrc: " << ssrc << ", enc_len:" << encoded_len
                          << ", dec_len:" << outcome.decoded_bytes
                          << ", max_len:" << max_decoded_bytes;
    return -1;
  }
  if (speech_type) *speech_type = static_cast<int16_t>(ConvertSpeechType(outcome.speech_type));
  // The Decode signature has no place for this flag, so it waits in the member until the frame
  // reads it.
  voice_activity_ = outcome.vad;
  // Counts all channels together: 480 samples in each of 2 channels return 960.
  return static_cast<int>(outcome.samples);
}

// The callback decides how much audio to make; num_frames appears only in the warning. The speech
// type is not passed on, but voice activity is updated as in a normal decode.
int ExternAudioDecoderImplement::DecodePlc(size_t num_frames, int16_t* decoded,
                                           uint16_t max_decoded_bytes, uint32_t ssrc) {
  if (!context_ || !decoded || !context_->AudioDecodeHandle()) return -1;
  const Outcome outcome = CallEngine(true, nullptr, 0, ssrc, decoded, max_decoded_bytes);
  if (outcome.result != 0 || outcome.decoded_bytes == 0) {
    ZAMO_LOG(kLogWarning) << "a_dec plc fail ssrc: " << ssrc << ", num_frames:" << num_frames
                          << ", dec_len:" << outcome.decoded_bytes
                          << ", max_len:" << max_decoded_bytes;
    return -1;
  }
  voice_activity_ = outcome.vad;
  return static_cast<int>(outcome.samples);
}

ExternEncodedAudioFrame::ExternEncodedAudioFrame(zamo_audio_decode_slot* decode_handle,
                                                 uint32_t ssrc,
                                                 ExternAudioDecoderImplement* decoder,
                                                 rtc::Buffer&& payload, bool primary)
    : decode_handle_(decode_handle),
      ssrc_(ssrc),
      decoder_(decoder),
      payload_(std::move(payload)),
      primary_(primary) {}

std::optional<AudioDecoder::DecodeResult> ExternEncodedAudioFrame::Decode(int16_t* decoded,
                                                                          size_t capacity) const {
  int16_t speech_type = AudioDecoder::kSpeech;
  // The capacity counts samples while the decoder's limit is in bytes, so 960 samples become 1920.
  const uint64_t capacity_bytes = capacity * sizeof(int16_t);
  const int result =
      primary_ ? decoder_->Decode(payload_.data(), payload_.size(), kUnusedSampleRate,
                                  capacity_bytes, ssrc_, decoded, &speech_type)
               : decoder_->DecodeRedundant(payload_.data(), payload_.size(), kUnusedSampleRate,
                                           capacity_bytes, ssrc_, decoded, &speech_type);
  if (result < 0) {
    ZAMO_LOG(kLogWarning) << "a_dec failed ssrc:" << ssrc_ << ", len:" << payload_.size();
    return std::nullopt;
  }
  AudioDecoder::DecodeResult decode_result;
  decode_result.num_decoded_samples = static_cast<size_t>(result);
  decode_result.speech_type = speech_type;
  // Must be read before the decoder handles another frame or a concealment call, either of which
  // overwrites it.
  decode_result.voice_activity = static_cast<int>(decoder_->voice_activity());
  decode_result.one_byte_payload = payload_.size() == 1;
  return decode_result;
}

// The list does not limit the factory: MakeAudioDecoder accepts formats that are not in it.
std::vector<DecoderSpec> ExternAudioDecoderFactory::GetSupportedDecoders() {
  // Built once per process; copies are handed out.
  static const std::vector<DecoderSpec> kSupported = {
      {SdpAudioFormat("PCMU", 8000, 1), AudioCodecInfo(8000, 1, 64000)},
      {SdpAudioFormat("PCMA", 8000, 1), AudioCodecInfo(8000, 1, 64000)}};
  return kSupported;
}

std::unique_ptr<AudioDecoder> ExternAudioDecoderFactory::MakeAudioDecoder(
    const SdpAudioFormat& format) {
  // The format is not checked and a null context is accepted; a decoder made without a context
  // fails when asked to decode.
  return std::make_unique<ExternAudioDecoderImplement>(format, context_);
}

rtc::scoped_refptr<AudioDecoderFactory> CreateExternAudioDecoderFactory(
    const ExternAudioDecodeContext* context) {
  // RefCountedObject supplies the reference counting that the factory class itself leaves
  // abstract.
  return rtc::scoped_refptr<AudioDecoderFactory>(
      new rtc::RefCountedObject<ExternAudioDecoderFactory>(context));
}

}  // namespace rtcore_qos
