/*
 * Turns received silence descriptors into played noise. UpdateParameters selects the decoder for
 * the packet's payload type and hands it the payload; Generate then asks that active decoder for a
 * block. The flag first_call_, set by Reset, makes the next successful block start a new noise
 * period and cross-fade into audio already in the sync buffer. A decoder must be active in the
 * database before Generate can succeed.
 */
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/comfort_noise.h"

#include <algorithm>
#include <vector>

#include "qos_client/zamo/rtcore/common_types/zamo_log.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/audio_multi_vector.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/comfort_noise_decoder.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/decoder_database.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/packet.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/sync_buffer.h"

namespace rtcore_qos {

// The overlap is 0.625 ms of audio: 5 samples at 8000 Hz, 10 at 16000, 20 at 32000. A zero or
// negative rate gives no overlap rather than a huge wrapped size.
ComfortNoise::ComfortNoise(int fs_hz, DecoderDatabase* decoder_database, SyncBuffer* sync_buffer)
    : fs_hz_(fs_hz),
      overlap_length_(static_cast<size_t>(fs_hz > 0 ? fs_hz / 1600 : 0)),
      decoder_database_(decoder_database),
      sync_buffer_(sync_buffer) {}

int ComfortNoise::UpdateParameters(const Packet& packet) {
  if (decoder_database_->SetActiveCngDecoder(packet.payload_type) != 0) return kUnknownPayloadType;
  ComfortNoiseDecoder* decoder = decoder_database_->GetActiveCngDecoder();
  if (!decoder) return kUnknownPayloadType;
  decoder->UpdateSid(packet.payload.data(), packet.payload.size());
  return kOK;
}

int ComfortNoise::Generate(size_t requested_length, AudioMultiVector* output) {
  if (output->Channels() != 1) {
    ZAMO_LOG(kLogError) << "No multi-channel support";
    return kMultiChannelNotSupported;
  }
  size_t number_of_samples = requested_length;
  const bool new_period = first_call_;
  // The extra samples are mixed into the sync buffer and popped below, so at 16000 Hz a first
  // request of 160 generates 170. They count towards the decoder's limit of 640.
  if (first_call_) number_of_samples += overlap_length_;
  output->EnsureSize(number_of_samples);

  ComfortNoiseDecoder* decoder = decoder_database_->GetActiveCngDecoder();
  if (!decoder) {
    ZAMO_LOG(kLogError) << "Unknwown payload type";
    return kUnknownPayloadType;
  }
  std::vector<int16_t> noise(number_of_samples);
  if (!decoder->Generate(noise.data(), number_of_samples, new_period)) {
    // first_call_ stays set on this path, so the next attempt still starts a new period with its
    // cross-fade.
    output->SetZeros(requested_length);
    ZAMO_LOG(kLogError) << "ComfortNoiseDecoder::Genererate failed to generate comfort noise";
    return kInternalError;
  }
  (*output)[0].OverwriteAt(noise.data(), number_of_samples, 0);

  if (first_call_) {
    int16_t muting_window;
    int16_t muting_window_increment;
    int16_t unmuting_window;
    int16_t unmuting_window_increment;
    switch (fs_hz_) {
      case 8000:
        muting_window = 27307;
        unmuting_window = muting_window_increment = 5461;
        break;
      case 16000:
        muting_window = 29789;
        unmuting_window = muting_window_increment = 2979;
        break;
      case 32000:
        muting_window = 31208;
        unmuting_window = muting_window_increment = 1560;
        break;
      default:
        muting_window = 31711;
        unmuting_window = muting_window_increment = 1057;
        break;
    }
    // Each pair of weights sums to 32768, which is 1.0 in Q15, and equal steps keep it so: at
    // 16000 Hz the fade starts at 29789 and 2979, and its tenth sample uses 2978 and 29790.
    unmuting_window_increment = muting_window_increment;
    // The sync buffer always holds far more than the overlap; guard a tiny one all the same.
    const size_t overlap = std::min(overlap_length_, sync_buffer_->Size());
    const size_t start = sync_buffer_->Size() - overlap;
    for (size_t i = 0; i < overlap; ++i) {
      int16_t& sample = (*sync_buffer_)[0][start + i];
      sample =
          static_cast<int16_t>((sample * muting_window + noise[i] * unmuting_window + 16384) >> 15);
      muting_window = static_cast<int16_t>(muting_window - muting_window_increment);
      unmuting_window = static_cast<int16_t>(unmuting_window + unmuting_window_increment);
    }
    output->PopFront(overlap_length_);
  }
  first_call_ = false;
  return kOK;
}

}  // namespace rtcore_qos
