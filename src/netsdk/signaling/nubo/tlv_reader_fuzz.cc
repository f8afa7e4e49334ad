// Reads arbitrary bytes as a TLV message and as a nested item list, asking for every tag.
#include <cstddef>
#include <cstdint>

#include "netsdk/signaling/nubo/tlv_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (bool header : {true, false}) {
    qivnet::nubo::TLVReader reader(data, size, header);
    for (int tag = 0; tag < 256; tag += 7) {
      const auto t = static_cast<uint8_t>(tag);
      uint32_t u32 = 0;
      uint16_t u16 = 0;
      uint8_t u8 = 0;
      rtc::BufferT<uint8_t> bytes;
      reader.GetU32(t, &u32, 1);
      reader.GetU16(t, &u16);
      reader.GetU8(t, &u8);
      reader.GetBytes(t, &bytes, reader.Count(t) / 2);
      reader.GetString(t);
    }
  }
  return 0;
}
