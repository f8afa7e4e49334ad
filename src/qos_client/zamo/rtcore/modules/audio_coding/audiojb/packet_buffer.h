// The received, parsed audio packets of one jitter buffer in playout order (timestamp, then
// sequence number, then priority). A duplicate of lower priority is dropped; a full buffer
// flushes itself completely; packets that have become too old are discarded. Single-threaded
// (used under the jitter buffer's lock).
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_AUDIO_CODING_AUDIOJB_PACKET_BUFFER_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_AUDIO_CODING_AUDIOJB_PACKET_BUFFER_H_

#include <cstddef>
#include <cstdint>
#include <optional>

#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/packet.h"

namespace rtcore_qos {

class DecoderDatabase;
class TickTimer;

class PacketBuffer {
 public:
  enum BufferReturnCodes {
    kOK = 0,
    kFlushed = 1,
    kNotFound = 2,
    kBufferEmpty = 3,
    kInvalidPacket = 4,
    kInvalidPointer = 5
  };

  PacketBuffer(size_t max_number_of_packets, const TickTimer* tick_timer);
  virtual ~PacketBuffer();
  PacketBuffer(const PacketBuffer&) = delete;
  PacketBuffer& operator=(const PacketBuffer&) = delete;

  virtual void Flush();
  virtual bool Empty() const { return buffer_.empty(); }
  // kOK, kFlushed (the buffer was full and now holds only this packet) or kInvalidPacket.
  virtual int InsertPacket(Packet&& packet);
  // Inserts every packet, flushing on a change of codec or comfort-noise type; the list ends
  // empty. kOK, kFlushed, or the first failing InsertPacket code.
  virtual int InsertPacketList(PacketList* packet_list, const DecoderDatabase& decoder_database,
                               std::optional<uint8_t>* current_rtp_payload_type,
                               std::optional<uint8_t>* current_cng_rtp_payload_type);
  virtual int NextTimestamp(uint32_t* next_timestamp) const;
  // The first packet whose timestamp is at least `timestamp`, compared as plain numbers.
  virtual int NextHigherTimestamp(uint32_t timestamp, uint32_t* next_timestamp) const;
  virtual const Packet* PeekNextPacket() const;
  virtual std::optional<Packet> GetNextPacket();
  virtual int DiscardNextPacket();
  // Removes leading packets older than `timestamp_limit` (and within `horizon_samples` of it
  // unless that is 0); returns how many went.
  virtual int DiscardOldPackets(uint32_t timestamp_limit, uint32_t horizon_samples);
  virtual int DiscardAllOldPackets(uint32_t timestamp_limit);
  virtual void DiscardPacketsWithPayloadType(uint8_t payload_type);
  virtual size_t NumPacketsInBuffer() const { return buffer_.size(); }
  // Primary packets' durations; a frame that cannot tell counts as the one before it.
  virtual size_t NumSamplesInBuffer(size_t last_decoded_length) const;
  virtual void GetCounts(int* current_num_packets, int* max_num_packets) const;
  virtual void SetPacketLimit(size_t limit);

  // `timestamp` is older than `timestamp_limit` and, with a non-zero horizon, within it.
  static bool IsObsoleteTimestamp(uint32_t timestamp, uint32_t timestamp_limit,
                                  uint32_t horizon_samples);

 private:
  size_t max_number_of_packets_;
  PacketList buffer_;
  const TickTimer* tick_timer_;
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_AUDIO_CODING_AUDIOJB_PACKET_BUFFER_H_
