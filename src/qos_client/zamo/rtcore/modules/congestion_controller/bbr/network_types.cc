/*
 * Holds the unit arithmetic that needs rounding, and the filters that split a feedback report into
 * lost and received packets.
 */
#include "qos_client/zamo/rtcore/modules/congestion_controller/bbr/network_types.h"

#include <cmath>

namespace rtcore_qos {

namespace units_internal {
int64_t Round(double value) { return static_cast<int64_t>(std::round(value)); }
}  // namespace units_internal

TimeDelta TimeDelta::operator*(double factor) const {
  return TimeDelta(units_internal::Round(static_cast<double>(value_) * factor));
}

DataSize DataSize::operator*(double factor) const {
  return DataSize(units_internal::Round(static_cast<double>(value_) * factor));
}

DataRate DataRate::operator*(double factor) const {
  // The remainder below 8 bits is dropped before scaling: 1,000 bps x 1.25 is 125 x 1.25 = 156.25,
  // rounded to 156, giving 1,248 bps.
  const int64_t bytes_per_second = value_ / 8;
  return DataRate(units_internal::Round(static_cast<double>(bytes_per_second) * factor) * 8);
}

DataSize DataRate::operator*(TimeDelta duration) const {
  const int64_t product = value_ / 8 * duration.us();
  // Adding half a million rounds the positive case: 12,500 bytes/s for 1,000 us is 12.5 bytes,
  // giving 13.
  return DataSize::Bytes((product + 500000) / 1000000 - (product < 0 ? 1 : 0));
}

DataRate operator/(DataSize size, TimeDelta duration) {
  // `duration` must not be zero. Multiplying first keeps precision; 1,000 bytes in 3,000 us give
  // 333,333 x 8 = 2,666,664 bps.
  return DataRate::Bps(size.bytes() * 1000000 / duration.us() * 8);
}

std::vector<PacketResult> TransportPacketsFeedback::LostWithSendInfo() const {
  std::vector<PacketResult> lost;
  for (const PacketResult& result : packet_feedbacks) {
    if (result.receive_time.IsPlusInfinity()) lost.push_back(result);
  }
  return lost;
}

std::vector<PacketResult> TransportPacketsFeedback::ReceivedWithSendInfo() const {
  std::vector<PacketResult> received;
  for (const PacketResult& result : packet_feedbacks) {
    // A time of -1 us counts as neither received nor lost, so the two lists may not add up to the
    // whole report.
    if (!result.receive_time.IsPlusInfinity() && result.receive_time.us() != -1) {
      received.push_back(result);
    }
  }
  return received;
}

}  // namespace rtcore_qos
