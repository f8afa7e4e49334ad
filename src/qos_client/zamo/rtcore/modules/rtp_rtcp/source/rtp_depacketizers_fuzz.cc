// Parses arbitrary payloads with the H.264, HEVC and generic depacketizers, with and without
// the RCC picture size; the first byte picks the RCC flag. The payload is copied to a buffer of
// its exact size so the sanitizers catch any read past it, and what a parse hands on must lie
// inside the payload or the depacketizer's own buffer.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/rtcore/rtc_base/checks.h"
#include "common/rtcore/rtc_base/logging.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace rtcore_qos;
  rtc::LogLine::SetStderrThreshold(rtc::kLogNone);
  if (size == 0) return 0;
  const bool non_stand_rcc = (data[0] & 1) != 0;
  const std::vector<uint8_t> payload(data + 1, data + size);
  for (RtpVideoCodecTypes type : {kRtpVideoH264, kRtpVideoHevc, kRtpVideoGeneric}) {
    std::unique_ptr<RtpDepacketizer> depacketizer = RtpDepacketizer::Create(type);
    depacketizer->SetNonStandRcc(non_stand_rcc);
    DepacketizedPayload parsed;
    if (!depacketizer->Parse(&parsed, payload.data(), payload.size())) continue;
    RTC_CHECK_LE(parsed.video.h264.nalus_length, kMaxNalusPerPacket);
    // Reading every byte handed on lets the sanitizers check its bounds.
    uint32_t sum = 0;
    for (size_t i = 0; i < parsed.payload_length; ++i) sum += parsed.payload[i];
    (void)sum;
  }
  return 0;
}
