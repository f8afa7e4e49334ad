// One parsed audio frame with its RTP identity, as the packet buffer holds it. Moved, never
// copied. Packets play in timestamp order, then sequence-number order, then priority order
// (the primary copy first).
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_AUDIO_CODING_AUDIOJB_PACKET_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_AUDIO_CODING_AUDIOJB_PACKET_H_

#include <cstdint>
#include <list>
#include <memory>

#include "common/rtcore/rtc_base/buffer.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/tick_timer.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/codecs/audio_decoder.h"

namespace rtcore_qos {

struct Packet {
  struct Priority {
    Priority() = default;
    Priority(int codec_level, int red_level) : codec_level(codec_level), red_level(red_level) {}
    bool operator==(const Priority& b) const {
      return codec_level == b.codec_level && red_level == b.red_level;
    }
    bool operator!=(const Priority& b) const { return !(*this == b); }
    bool operator<(const Priority& b) const {
      return codec_level != b.codec_level ? codec_level < b.codec_level : red_level < b.red_level;
    }
    int codec_level = 0;  // larger: a less important copy
    int red_level = 0;
  };

  Packet() = default;
  Packet(Packet&&) = default;
  Packet& operator=(Packet&&) = default;

  // True when `this` plays before `rhs`.
  bool operator<(const Packet& rhs) const {
    if (timestamp != rhs.timestamp) return rhs.timestamp - timestamp < 0x7FFFFFFFu;
    if (sequence_number != rhs.sequence_number)
      return static_cast<uint16_t>(rhs.sequence_number - sequence_number) < 0x7FFF;
    return priority < rhs.priority;
  }
  bool operator>(const Packet& rhs) const { return rhs < *this; }
  bool operator<=(const Packet& rhs) const { return !(*this > rhs); }
  bool operator>=(const Packet& rhs) const { return !(*this < rhs); }

  bool Empty() const { return !frame && payload.empty(); }

  uint32_t timestamp = 0;  // internal timestamp domain
  uint16_t sequence_number = 0;
  uint8_t payload_type = 0;
  rtc::Buffer payload;  // emptied once the frame has been parsed out of it
  Priority priority;
  std::unique_ptr<TickTimer::Stopwatch> waiting_time;
  std::unique_ptr<AudioDecoder::EncodedAudioFrame> frame;  // none for comfort noise and DTMF
};

using PacketList = std::list<Packet>;

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_AUDIO_CODING_AUDIOJB_PACKET_H_
