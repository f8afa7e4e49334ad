// Converts between RTP timestamps and the jitter buffer's internal timestamps when a codec's RTP
// clock rate differs from its sample rate (for example a 16 kHz decoder signalled at 8 kHz).
// Comfort noise and DTMF keep the current ratio. Single-threaded.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_AUDIO_CODING_AUDIOJB_TIMESTAMP_SCALER_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_AUDIO_CODING_AUDIOJB_TIMESTAMP_SCALER_H_

#include <cstdint>

#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/packet.h"

namespace rtcore_qos {

class DecoderDatabase;

class TimestampScaler {
 public:
  explicit TimestampScaler(const DecoderDatabase& decoder_database)
      : decoder_database_(decoder_database) {}
  virtual ~TimestampScaler() = default;
  TimestampScaler(const TimestampScaler&) = delete;
  TimestampScaler& operator=(const TimestampScaler&) = delete;

  // The next scaled packet starts new references.
  virtual void Reset();
  virtual void ToInternal(Packet* packet);
  virtual void ToInternal(PacketList* packet_list);
  virtual uint32_t ToInternal(uint32_t external_timestamp, uint8_t rtp_payload_type);
  virtual uint32_t ToExternal(uint32_t internal_timestamp) const;

 private:
  bool first_packet_received_ = false;
  int numerator_ = 1;
  int denominator_ = 1;
  uint32_t external_ref_ = 0;
  uint32_t internal_ref_ = 0;
  const DecoderDatabase& decoder_database_;
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_AUDIO_CODING_AUDIOJB_TIMESTAMP_SCALER_H_
