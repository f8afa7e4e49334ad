// Decodes arbitrary bytes as every message type and kind, and as a mini-SDP turned into
// stream parameters.
#include <cstddef>
#include <cstdint>

#include "netsdk/common/netsdk_logger.h"
#include "netsdk/signaling/nubo/nubo_message_codec.h"
#include "netsdk/signaling/nubo/signaling_helper.h"
#include "netsdk/signaling/nubo/tlv_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A static initializer runs once per process, so logging is switched off on the first input
  // only.
  static const bool quiet = [] {
    qivnet::NetsdkLogger::Instance().SetLogParam(nullptr, nullptr, qivnet::kNetsdkLogOff, false);
    return true;
  }();
  (void)quiet;
  const qivnet::nubo::TLVReader reader(data, size, false);
  // The range goes past the last named type, 14, so that types without a decoder are tried too.
  // Each input gives 16 times 4, or 64, decodes from one shared reader.
  for (uint32_t type = 0; type <= 15; ++type) {
    for (uint32_t kind = 0; kind <= 3; ++kind) {
      qivnet::nubo::NuboCommand command{1, 2, type, kind, nullptr};
      qivnet::nubo::DecodeNuboMessage(&command, reader, [](const qivnet::nubo::NuboCommand&) {});
    }
  }
  qivnet::nubo::MiniSdp sdp;
  qivnet::nubo::DecodeMiniSdp(&sdp, data, size);
  qivnet::nubo::MiniSdpToString(sdp);
  qivnet::StreamParam stream;
  // The size is tested before the first byte is read, and its low bit picks stream mode 0 or 1.
  stream.stream_mode = size > 0 ? data[0] & 1 : 0;
  qivnet::nubo::ParseSdpToStreamParam(sdp, &stream, "");
  return 0;
}
