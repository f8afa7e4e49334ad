// Reads Exp-Golomb codes and bit fields from arbitrary bytes as an SPS parser would, and
// writes them back; every read must stay inside the buffer.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/rtcore/rtc_base/bit_buffer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t pattern = data[0];
  rtc::BitBuffer reader(data + 1, size - 1);
  std::vector<uint8_t> out(size * 8 + 8);
  rtc::BitWriter writer(out.data(), out.size());
  for (int i = 0; reader.RemainingBitCount() > 0; ++i) {
    uint32_t value = 0;
    int32_t signed_value = 0;
    bool ok = false;
    switch ((pattern >> (i % 4 * 2)) & 3) {
      case 0:
        ok = reader.ReadExponentialGolomb(&value) && writer.WriteExponentialGolomb(value);
        break;
      case 1:
        ok = reader.ReadSignedExponentialGolomb(&signed_value);
        break;
      case 2:
        ok = reader.ReadBits(&value, 1 + i % 32) && writer.WriteBits(value, 1 + i % 32);
        break;
      default:
        ok = reader.ConsumeBits(i % 9);
        break;
    }
    if (!ok && !reader.ConsumeBits(1)) break;
  }
  return 0;
}
