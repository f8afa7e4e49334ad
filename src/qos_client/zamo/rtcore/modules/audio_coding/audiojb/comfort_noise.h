// Plays comfort noise while the sender sends silence descriptors: each SID payload goes to the
// active comfort-noise decoder of the decoder database, which generates noise of the described
// energy and spectrum; the first block after a reset is overlap-added into the end of the sync
// buffer. Owned by the jitter buffer; used on its pull thread under its lock.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_AUDIO_CODING_AUDIOJB_COMFORT_NOISE_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_AUDIO_CODING_AUDIOJB_COMFORT_NOISE_H_

#include <cstddef>
#include <cstdint>

namespace rtcore_qos {

class AudioMultiVector;
class DecoderDatabase;
class SyncBuffer;
struct Packet;

class ComfortNoise {
 public:
  enum ReturnCodes {
    kOK = 0,
    kUnknownPayloadType = 1,
    kInternalError = 2,
    kMultiChannelNotSupported = 3
  };

  // The database and the sync buffer are borrowed and must outlive this object.
  ComfortNoise(int fs_hz, DecoderDatabase* decoder_database, SyncBuffer* sync_buffer);
  ComfortNoise(const ComfortNoise&) = delete;
  ComfortNoise& operator=(const ComfortNoise&) = delete;

  void Reset() { first_call_ = true; }
  // kOK, or kUnknownPayloadType when the packet's type is not a comfort-noise type.
  int UpdateParameters(const Packet& packet);
  // `requested_length` samples into the mono `output`; one of ReturnCodes.
  int Generate(size_t requested_length, AudioMultiVector* output);

 private:
  int fs_hz_;
  bool first_call_ = true;
  size_t overlap_length_;
  DecoderDatabase* decoder_database_;
  SyncBuffer* sync_buffer_;
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_AUDIO_CODING_AUDIOJB_COMFORT_NOISE_H_
