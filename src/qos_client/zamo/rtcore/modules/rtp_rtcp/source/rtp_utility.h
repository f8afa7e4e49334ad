// Byte-level readers of received RTP headers (with their one-byte header extensions) and of the
// Reed-Solomon repair header, and small helpers shared by the RTP and RTCP code. Stateless.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RTP_UTILITY_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RTP_UTILITY_H_

#include <cstddef>
#include <cstdint>

#include "qos_client/zamo/rtcore/common_types/common_types.h"
#include "qos_client/zamo/rtcore/common_types/wrap_around.h"

namespace rtcore_qos {

class RtpHeaderExtensionMap;

// True when the two NUL-terminated texts are equal ignoring case over at most `length` chars.
bool StringCompare(const char* a, const char* b, size_t length);
// `size` rounded up to a multiple of 4.
size_t Word32Align(size_t size);
// A compact NTP interval (1/65536 s) in ms; 1 for values above 0x80000000 and for 0 ms.
int64_t CompactNtpIntervalToMs(uint32_t interval);
// An RTCP round trip in compact NTP units in ms; 1 for values below 33 (under 0.5 ms) and for
// negative intervals (0x7FFFFFE0 + 33 and above).
int64_t CompactNtpRttToMs(uint32_t interval);
// The middle 32 bits of a 64-bit NTP time (16.16 seconds).
inline uint32_t CompactNtp(uint64_t ntp) { return static_cast<uint32_t>(ntp >> 16); }

namespace RtpUtility {

// Reads one received packet; made on the stack, does not own the bytes.
class RtpHeaderParser {
 public:
  RtpHeaderParser(const uint8_t* data, size_t length, int fec_mode);

  // Fills `header`; false for a short or non-version-2 packet or a header or extension block
  // longer than the packet. A malformed element only ends the extension reading. Without a map
  // no element is read.
  bool Parse(RTPHeader* header, const RtpHeaderExtensionMap* map) const;

 private:
  void ParseOneByteExtensions(RTPHeader* header, const RtpHeaderExtensionMap& map,
                              const uint8_t* ptr, size_t length) const;

  const uint8_t* const begin_;
  const uint8_t* const end_;
  const int fec_mode_;
};

// Reads the RS repair header from [begin, end); false for null arguments, fewer than 8 bytes
// or a long mask that does not fit.
bool ParseFecHeader(const uint8_t* begin, const uint8_t* end, RsfecExtension* fec);

}  // namespace RtpUtility
}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RTP_UTILITY_H_
