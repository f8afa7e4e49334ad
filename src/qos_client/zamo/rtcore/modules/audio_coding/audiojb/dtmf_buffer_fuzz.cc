// Telephone-event payloads arrive from the network.
#include <cstddef>
#include <cstdint>

#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/dtmf_buffer.h"

// Cuts the input into 4-byte payloads, inserts the parsed events at timestamps advanced by 40
// times each payload's first byte, then queries every 80 samples below 4000 until the buffer is
// empty.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rtcore_qos::DtmfBuffer buffer(8000);
  uint32_t timestamp = 0;
  for (size_t offset = 0; offset < size; offset += 4) {
    rtcore_qos::DtmfEvent event;
    if (rtcore_qos::DtmfBuffer::ParseEvent(timestamp, data + offset, size - offset, &event) != 0)
      break;
    buffer.InsertEvent(event);
    timestamp += data[offset] * 40u;
  }
  for (uint32_t t = 0; t < 4000 && !buffer.Empty(); t += 80) buffer.GetEvent(t, nullptr);
  return 0;
}
