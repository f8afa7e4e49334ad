/*
 * Takes redundant packets apart in two passes: the header chain is read into a vector first, then
 * the payload is cut into blocks that are inserted where the packet stood. The headers must all be
 * known before the first cut, because the data begins after the last header and a block's priority
 * depends on how many blocks follow it. CheckRedPayloads works on any packet list and filters it
 * by payload type.
 */
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/red_payload_splitter.h"

#include <vector>

#include "qos_client/zamo/rtcore/common_types/zamo_log.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/decoder_database.h"

namespace rtcore_qos {

namespace {

constexpr size_t kRedHeaderLength = 4;
constexpr size_t kRedLastHeaderLength = 1;

struct RedHeader {
  uint32_t timestamp;
  uint8_t payload_type;
  int64_t payload_length;  // negative when the headers claim more than the payload holds
};

// Reads the header chain of `red`. False when the chain runs past the payload: the headers
// are never read beyond it.
bool ReadHeaders(const Packet& red, std::vector<RedHeader>* headers, size_t* header_bytes) {
  const uint8_t* data = red.payload.data();
  const size_t length = red.payload.size();
  size_t position = 0;
  int64_t sum = 0;
  while (true) {
    if (position >= length) return false;
    const uint8_t first = data[position];
    RedHeader header;
    header.payload_type = first & 0x7F;
    if ((first & 0x80) == 0) {
      sum += kRedLastHeaderLength;
      header.timestamp = red.timestamp;
      // The last header carries no length, so its block gets what remains: in 95 bytes, a 4-byte
      // header announcing 40 bytes and this 1-byte header leave 95 - 45 = 50.
      header.payload_length = static_cast<int64_t>(length) - sum;
      position += kRedLastHeaderLength;
      headers->push_back(header);
      break;
    }
    if (position + kRedHeaderLength > length) return false;
    // The 14-bit offset spans two bytes: 15 and 0 give (15 << 6) + 0 = 960. The unsigned
    // subtraction below stays correct when the timestamp wraps.
    const uint32_t offset = (data[position + 1] << 6) + (data[position + 2] >> 2);
    header.timestamp = red.timestamp - offset;
    header.payload_length = ((data[position + 2] & 0x03) << 8) + data[position + 3];
    position += kRedHeaderLength;
    sum += header.payload_length + kRedHeaderLength;
    headers->push_back(header);
  }
  *header_bytes = position;
  return true;
}

}  // namespace

bool RedPayloadSplitter::SplitRed(PacketList* packet_list) {
  bool result = true;
  auto it = packet_list->begin();
  while (it != packet_list->end()) {
    const Packet& red = *it;
    std::vector<RedHeader> headers;
    size_t header_bytes = 0;
    const bool complete = ReadHeaders(red, &headers, &header_bytes);
    // Tested before completeness, so an overlong chain is reported as too many blocks even if it
    // is also cut off.
    if (headers.size() > kMaxRedBlocks) {
      ZAMO_LOG(kLogWarning) << "SplitRed too many blocks: " << headers.size();
      result = false;
    } else if (!complete) {
      ZAMO_LOG(kLogWarning) << "SplitRed length mismatch";
      result = false;
    } else {
      size_t offset = header_bytes;
      for (size_t i = 0; i < headers.size(); ++i) {
        const RedHeader& header = headers[i];
        // The sign comes first: a negative length cast to size_t would become huge and could wrap
        // the sum past the check.
        if (header.payload_length < 0 ||
            offset + static_cast<size_t>(header.payload_length) > red.payload.size()) {
          ZAMO_LOG(kLogWarning) << "SplitRed length mismatch";
          result = false;
          break;
        }
        Packet block;
        block.timestamp = header.timestamp;
        block.payload_type = header.payload_type;
        block.sequence_number = red.sequence_number;
        // With three headers the levels are 2, 1 and 0.
        block.priority = Packet::Priority(0, static_cast<int>(headers.size() - 1 - i));
        block.payload.SetData(red.payload.data() + offset,
                              static_cast<size_t>(header.payload_length));
        offset += static_cast<size_t>(header.payload_length);
        packet_list->insert(it, std::move(block));
      }
    }
    // Reached on failure too, so the original packet never stays in the list. Erasing waits until
    // here because `red` refers to the element and `it` marks the insertion point.
    it = packet_list->erase(it);
  }
  return result;
}

int RedPayloadSplitter::CheckRedPayloads(PacketList* packet_list,
                                         const DecoderDatabase& decoder_database) {
  int main_payload_type = -1;
  int removed = 0;
  auto it = packet_list->begin();
  while (it != packet_list->end()) {
    const uint8_t payload_type = it->payload_type;
    // Skipped before the main type is chosen, so a DTMF or comfort noise packet at the front
    // cannot become the reference.
    if (decoder_database.IsDtmf(payload_type) || decoder_database.IsComfortNoise(payload_type)) {
      ++it;
      continue;
    }
    if (main_payload_type == -1) main_payload_type = payload_type;
    if (payload_type != main_payload_type) {
      it = packet_list->erase(it);
      ++removed;
      continue;
    }
    ++it;
  }
  return removed;
}

}  // namespace rtcore_qos
