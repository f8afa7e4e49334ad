// Reads every tag of an arbitrary TLV area and parses the same bytes as an SNFS payload.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/snfs.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/tlv_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 2000) return 0;
  fenk_a::TLVReader reader(data, size);
  uint8_t value = 0;
  // Covers the defined tags 1 to 5 and some undefined ones, with indexes that ask for repeated
  // items.
  for (int tag = 0; tag < 8; ++tag) {
    for (int index = 0; index < 3; ++index) reader.GetU8(static_cast<uint8_t>(tag), &value, index);
  }
  std::vector<uint8_t> packet = {0x90, 206, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2};
  // Drops up to 3 trailing bytes, since the RTCP length counts whole words.
  packet.insert(packet.end(), data, data + size - size % 4);
  // The length field leaves out the first word: 16 bytes give 3.
  const size_t words = (packet.size() - 4) / 4;
  packet[2] = static_cast<uint8_t>(words >> 8);
  packet[3] = static_cast<uint8_t>(words);
  rtcore_qos::rtcp::CommonHeader header;
  if (header.Parse(packet.data(), packet.size())) {
    rtcore_qos::rtcp::Snfs snfs;
    snfs.Parse(header);
  }
  return 0;
}
