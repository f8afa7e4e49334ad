/*
 * Puts RtpUtility::RtpHeaderParser behind the RtpHeaderParser interface: registration calls change
 * one extension map, and Parse runs a fresh utility parser over the caller's bytes with the FEC
 * mode fixed at creation and a snapshot of that map.
 */
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_header_parser.h"

#include "common/rtcore/rtc_base/critical_section.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_header_extension_map.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_utility.h"

namespace rtcore_qos {
namespace {

class RtpHeaderParserImpl : public RtpHeaderParser {
 public:
  explicit RtpHeaderParserImpl(int fec_mode) : fec_mode_(fec_mode) {}

  bool Parse(const uint8_t* packet, size_t length, RTPHeader* header) const override {
    *header = RTPHeader();
    RtpHeaderExtensionMap map;
    {
      // The lock covers just the copy, so registration does not wait for a parse in progress, and
      // a change made meanwhile applies from the next packet on.
      rtc::ScopedCriticalSection lock(&lock_);
      map = map_;
    }
    RtpUtility::RtpHeaderParser parser(packet, length, fec_mode_);
    return parser.Parse(header, &map);
  }

  bool RegisterExtension(RTPExtensionType type, uint8_t id) override {
    rtc::ScopedCriticalSection lock(&lock_);
    return map_.RegisterByType(id, type);
  }

  bool DeregisterExtension(RTPExtensionType type) override {
    rtc::ScopedCriticalSection lock(&lock_);
    return map_.Deregister(type);
  }

  uint8_t GetExtensionId(RTPExtensionType type) override {
    rtc::ScopedCriticalSection lock(&lock_);
    return map_.GetId(type);
  }

 private:
  // Mutable because the const Parse has to take it.
  mutable rtc::CriticalSection lock_;
  const int fec_mode_;
  RtpHeaderExtensionMap map_;
};

}  // namespace

std::unique_ptr<RtpHeaderParser> RtpHeaderParser::Create(int fec_mode) {
  return std::make_unique<RtpHeaderParserImpl>(fec_mode);
}

}  // namespace rtcore_qos
