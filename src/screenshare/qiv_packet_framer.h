// The host's reading of the screen-share stream: a 64-byte header, then the payload it
// announces, then the next header. The framer says how many bytes it wants next and takes
// exactly that many. The stream comes from another process, so an announced payload above
// kQivMaxPayloadBytes (more than any frame the extension sends) is refused before anything is
// allocated for it.
#ifndef SCREENSHARE_QIV_PACKET_FRAMER_H_
#define SCREENSHARE_QIV_PACKET_FRAMER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "screenshare/qiv_broadcast_packet.h"

// Largest payload the host accepts: 64 MiB.
constexpr uint32_t kQivMaxPayloadBytes = 64u << 20;

class QivPacketFramer {
 public:
  enum class Result {
    kNeedMore,   // wants Wanted() bytes next
    kPacket,     // a whole packet is ready (TakePacket), then a header is wanted
    kBadLength,  // the bytes were not the length asked for: reading stops
    kTooLarge,   // the header announced more than kQivMaxPayloadBytes: the connection closes
  };
  // Read tags of the two steps.
  static constexpr long kHeaderTag = -2;
  static constexpr long kPayloadTag = -1;

  size_t Wanted() const { return want_payload_ ? header_.dataLenght : kQivPacketHeaderSize; }
  long WantedTag() const { return want_payload_ ? kPayloadTag : kHeaderTag; }
  // Takes the bytes read for `tag`; other tags are ignored (kNeedMore).
  Result OnData(std::vector<uint8_t> bytes, long tag);
  std::unique_ptr<QivBroadcastPacket> TakePacket() { return std::move(packet_); }
  // The announced payload length of the header read last.
  uint32_t AnnouncedLength() const { return header_.dataLenght; }

 private:
  bool want_payload_ = false;
  qiv_broadcast_packet_t header_{};
  std::unique_ptr<QivBroadcastPacket> packet_;
};

#endif  // SCREENSHARE_QIV_PACKET_FRAMER_H_
