// Splits redundant-audio packets (RFC 2198: headers, then the blocks in header order, the
// primary last) into one packet per block, each with its own timestamp and a RED level that
// ranks the redundant copies below the primary; then keeps only blocks of one speech payload
// type. Stateless.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_AUDIO_CODING_AUDIOJB_RED_PAYLOAD_SPLITTER_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_AUDIO_CODING_AUDIOJB_RED_PAYLOAD_SPLITTER_H_

#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/packet.h"

namespace rtcore_qos {

class DecoderDatabase;

class RedPayloadSplitter {
 public:
  static constexpr size_t kMaxRedBlocks = 32;

  RedPayloadSplitter() = default;
  virtual ~RedPayloadSplitter() = default;
  RedPayloadSplitter(const RedPayloadSplitter&) = delete;
  RedPayloadSplitter& operator=(const RedPayloadSplitter&) = delete;

  // Replaces every packet of the list, in place, by its blocks. False when a packet has too
  // many blocks or lengths that do not fit its payload (the blocks read before are kept).
  virtual bool SplitRed(PacketList* packet_list);
  // Removes packets whose speech payload type differs from the first one (DTMF and comfort
  // noise always stay); returns how many went.
  virtual int CheckRedPayloads(PacketList* packet_list, const DecoderDatabase& decoder_database);
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_AUDIO_CODING_AUDIOJB_RED_PAYLOAD_SPLITTER_H_
