// Decodes arbitrary bytes as every message type and kind, and as a mini-SDP.
#include <cstddef>
#include <cstdint>

#include "netsdk/signaling/nubo/nubo_message_codec.h"
#include "netsdk/signaling/nubo/tlv_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const qivnet::nubo::TLVReader reader(data, size, false);
  for (uint32_t type = 0; type <= 15; ++type) {
    for (uint32_t kind = 0; kind <= 3; ++kind) {
      qivnet::nubo::NuboCommand command{1, 2, type, kind, nullptr};
      qivnet::nubo::DecodeNuboMessage(&command, reader, [](const qivnet::nubo::NuboCommand&) {});
    }
  }
  qivnet::nubo::MiniSdp sdp;
  qivnet::nubo::DecodeMiniSdp(&sdp, data, size);
  qivnet::nubo::MiniSdpToString(sdp);
  return 0;
}
