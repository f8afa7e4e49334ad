/*
 * Converts SDES packets to and from a list of SSRC and CNAME pairs. Parse collects into locals and
 * stores them only at the end, which is why a malformed packet changes nothing, while AddCName
 * appends one pair at a time. Both add ChunkSize for every stored chunk, and Create relies on that
 * running total for the header's length field and for the end position it checks.
 */
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/sdes.h"

#include <cstring>

#include "common/rtcore/rtc_base/checks.h"
#include "qos_client/zamo/rtcore/common_types/zamo_log.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/byte_io.h"

namespace rtcore_qos {
namespace rtcp {
namespace {

constexpr uint8_t kTerminatorTag = 0;
constexpr uint8_t kCnameTag = 1;

// SSRC, tag, length, text, then 1 to 4 zero bytes (end of items and 32-bit alignment).
size_t ChunkSize(size_t cname_length) { return 6 + cname_length + (4 - ((cname_length + 2) % 4)); }

}  // namespace

bool Sdes::Parse(const CommonHeader& packet) {
  size_t number_of_chunks = packet.count();
  std::vector<Chunk> chunks;
  size_t block_length = kHeaderLength;
  if (packet.payload_size_bytes() % 4 != 0) {
    ZAMO_LOG(kLogWarning) << "Invalid payload size " << packet.payload_size_bytes()
                          << " bytes for a valid Sdes packet. Size should be multiple of 4 bytes";
  }
  const uint8_t* looking_at = packet.payload();
  const uint8_t* const payload_end = packet.payload() + packet.payload_size_bytes();
  while (chunks.size() < number_of_chunks) {
    const size_t k = chunks.size() + 1;
    // Eight bytes are the SSRC plus one word of items, so the SSRC and the first item type can be
    // read without a further check.
    if (payload_end - looking_at < 8) {
      ZAMO_LOG(kLogWarning) << "Not enough space left for chunk #" << k;
      return false;
    }
    Chunk chunk;
    chunk.ssrc = ReadBe32(looking_at);
    looking_at += 4;
    bool cname_found = false;
    uint8_t item_type;
    // Every text check below leaves one byte for the next item type.
    while ((item_type = *(looking_at++)) != kTerminatorTag) {
      if (looking_at >= payload_end) {
        ZAMO_LOG(kLogWarning) << "Unexpected end of packet while reading chunk #" << k
                              << ". Expected to find size of the text.";
        return false;
      }
      const uint8_t item_length = *(looking_at++);
      if (looking_at + item_length >= payload_end) {
        ZAMO_LOG(kLogWarning) << "Unexpected end of packet while reading chunk #" << k
                              << ". Expected to find text of size " << int{item_length};
        return false;
      }
      if (item_type == kCnameTag) {
        if (cname_found) {
          ZAMO_LOG(kLogWarning) << "Found extra CNAME for same ssrc in chunk #" << k;
          return false;
        }
        cname_found = true;
        chunk.cname.assign(reinterpret_cast<const char*>(looking_at), item_length);
      }
      looking_at += item_length;
    }
    if (cname_found) {
      // Counts the size Create would write for this chunk, not the size received: items other than
      // the CNAME are skipped and take no part.
      block_length += ChunkSize(chunk.cname.size());
      chunks.push_back(std::move(chunk));
    } else {
      ZAMO_LOG(kLogWarning) << "CNAME not found for ssrc " << chunk.ssrc;
      // The loop compares stored chunks with the target, so a dropped chunk must lower the target.
      // With a count of 3 and one chunk lacking a CNAME, reading stops at 2 stored chunks.
      --number_of_chunks;
    }
    // Skips the zero bytes left after the terminator, measured from the payload end. A 3-byte
    // CNAME uses 4 + 2 + 3 + 1 = 10 bytes; in a 12-byte payload 2 remain, and both are skipped.
    looking_at += (payload_end - looking_at) % 4;
  }
  chunks_ = std::move(chunks);
  block_length_ = block_length;
  return true;
}

bool Sdes::AddCName(uint32_t ssrc, const std::string& cname) {
  if (chunks_.size() >= kMaxNumberOfChunks) {
    ZAMO_LOG(kLogWarning) << "Max SDES chunks reached.";
    return false;
  }
  // The item length is one byte: a longer text would corrupt the chunk.
  if (cname.size() > kMaxCnameLength) {
    ZAMO_LOG(kLogWarning) << "CNAME too long for SDES chunk: " << cname.size() << " bytes.";
    return false;
  }
  chunks_.push_back({ssrc, cname});
  block_length_ += ChunkSize(cname.size());
  return true;
}

bool Sdes::Create(uint8_t* packet, size_t* index, size_t max_length,
                  PacketReadyCallback* callback) const {
  if (!MakeRoom(packet, index, max_length, callback)) return false;
  const size_t index_end = *index + BlockLength();
  WriteHeader(static_cast<uint8_t>(chunks_.size()), kPacketType, LengthField(), packet, index);
  for (const Chunk& chunk : chunks_) {
    WriteBe32(packet + *index, chunk.ssrc);
    packet[*index + 4] = kCnameTag;
    packet[*index + 5] = static_cast<uint8_t>(chunk.cname.size());
    std::memcpy(packet + *index + 6, chunk.cname.data(), chunk.cname.size());
    *index += 6 + chunk.cname.size();
    // Runs from 1 to 4 and is never 0, because the item list needs a terminating zero even when
    // the text ends on a word boundary: 2 bytes of text give 4, 3 bytes give 3.
    const size_t padding = 4 - ((chunk.cname.size() + 2) % 4);
    std::memset(packet + *index, 0, padding);
    *index += padding;
  }
  RTC_CHECK(*index == index_end) << "*index == index_end";
  return true;
}

}  // namespace rtcp
}  // namespace rtcore_qos
