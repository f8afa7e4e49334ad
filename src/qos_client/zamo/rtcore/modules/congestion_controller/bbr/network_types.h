// Units and records that pass between the BBR controller, its owner, the feedback adapter and
// the control handler. Each unit is one signed 64-bit value: times and durations in
// microseconds (plus and minus infinity are the extreme values), sizes in bytes, rates in bits
// per second. The rounding of their arithmetic is part of every rate and window the controller
// computes, so each operator states it.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_CONGESTION_CONTROLLER_BBR_NETWORK_TYPES_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_CONGESTION_CONTROLLER_BBR_NETWORK_TYPES_H_

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_packet_sender.h"

namespace rtcore_qos {

// A declaration is enough here because the type is used only through a pointer.
struct EngineConfig;

namespace units_internal {
// Infinity is just the extreme integer, and the operators below do plain integer arithmetic
// without checking for it. Test for infinity before adding or subtracting, since signed overflow
// is undefined.
constexpr int64_t kPlusInfinity = std::numeric_limits<int64_t>::max();
constexpr int64_t kMinusInfinity = std::numeric_limits<int64_t>::min();
// Nearest integer, halves away from zero.
int64_t Round(double value);
}  // namespace units_internal

// Comparison operators shared by the units.
template <class Unit>
class UnitBase {
 public:
  // `Unit` is the derived class, so a value compares only with its own kind; comparing a duration
  // with a size does not compile. Infinities order correctly because they are the extreme values.
  constexpr bool operator==(const Unit& other) const { return value_ == other.value_; }
  constexpr bool operator!=(const Unit& other) const { return value_ != other.value_; }
  constexpr bool operator<(const Unit& other) const { return value_ < other.value_; }
  constexpr bool operator<=(const Unit& other) const { return value_ <= other.value_; }
  constexpr bool operator>(const Unit& other) const { return value_ > other.value_; }
  constexpr bool operator>=(const Unit& other) const { return value_ >= other.value_; }
  constexpr bool IsPlusInfinity() const { return value_ == units_internal::kPlusInfinity; }
  constexpr bool IsMinusInfinity() const { return value_ == units_internal::kMinusInfinity; }
  constexpr bool IsInfinite() const { return IsPlusInfinity() || IsMinusInfinity(); }
  constexpr bool IsZero() const { return value_ == 0; }

 protected:
  // Explicit and protected, so a bare integer never turns into a unit silently; callers must name
  // the scale through a factory such as Millis or Bytes.
  constexpr explicit UnitBase(int64_t value) : value_(value) {}
  int64_t value_;
};

class TimeDelta : public UnitBase<TimeDelta> {
 public:
  // An unset duration is plus infinity and so compares greater than any finite one. Sizes and
  // rates start at zero instead.
  constexpr TimeDelta() : UnitBase(units_internal::kPlusInfinity) {}
  static constexpr TimeDelta Micros(int64_t us) { return TimeDelta(us); }
  static constexpr TimeDelta Millis(int64_t ms) { return TimeDelta(ms * 1000); }
  static constexpr TimeDelta Zero() { return TimeDelta(0); }
  static constexpr TimeDelta PlusInfinity() { return TimeDelta(units_internal::kPlusInfinity); }
  static constexpr TimeDelta MinusInfinity() { return TimeDelta(units_internal::kMinusInfinity); }

  constexpr int64_t us() const { return value_; }
  // Rounded to the nearest millisecond: (t + 500) / 1000, minus 1 for a negative t.
  constexpr int64_t ms() const { return (value_ + 500) / 1000 - (value_ < 0 ? 1 : 0); }
  // Keeps the fraction, unlike ms(): 1,500 us gives 0.0015 here but 2 there.
  double seconds() const { return static_cast<double>(value_) / 1000000.0; }

  constexpr TimeDelta operator+(TimeDelta other) const { return TimeDelta(value_ + other.value_); }
  constexpr TimeDelta operator-(TimeDelta other) const { return TimeDelta(value_ - other.value_); }
  TimeDelta operator*(double factor) const;  // rounded
  // Truncates toward zero, unlike the scaling by a double: 7 us / 2 gives 3 us. The divisor must
  // not be zero.
  constexpr TimeDelta operator/(int64_t divisor) const { return TimeDelta(value_ / divisor); }
  // Expects a value other than minus infinity, whose negation does not fit in 64 bits.
  constexpr TimeDelta Abs() const { return TimeDelta(value_ < 0 ? -value_ : value_); }

 private:
  constexpr explicit TimeDelta(int64_t us) : UnitBase(us) {}
};

// A point in time, kept apart from a duration so that the compiler checks the arithmetic: two
// timestamps subtract to a TimeDelta, a TimeDelta shifts a timestamp, and adding two timestamps
// has no operator.
class Timestamp : public UnitBase<Timestamp> {
 public:
  constexpr Timestamp() : UnitBase(units_internal::kPlusInfinity) {}
  static constexpr Timestamp Micros(int64_t us) { return Timestamp(us); }
  static constexpr Timestamp Millis(int64_t ms) { return Timestamp(ms * 1000); }
  static constexpr Timestamp PlusInfinity() { return Timestamp(units_internal::kPlusInfinity); }
  static constexpr Timestamp MinusInfinity() { return Timestamp(units_internal::kMinusInfinity); }

  constexpr int64_t us() const { return value_; }
  // Borrows the rounding of TimeDelta, so 1,499 us gives 1 and 1,500 us gives 2. Compare in
  // microseconds when the order of close events matters.
  constexpr int64_t ms() const { return TimeDelta::Micros(value_).ms(); }

  // Check both sides for infinity first. Two unset times subtract to zero, and plus infinity minus
  // a positive finite time is a huge number that IsPlusInfinity() no longer recognises.
  constexpr TimeDelta operator-(Timestamp other) const {
    return TimeDelta::Micros(value_ - other.value_);
  }
  constexpr Timestamp operator+(TimeDelta delta) const { return Timestamp(value_ + delta.us()); }
  constexpr Timestamp operator-(TimeDelta delta) const { return Timestamp(value_ - delta.us()); }

 private:
  constexpr explicit Timestamp(int64_t us) : UnitBase(us) {}
};

class DataSize : public UnitBase<DataSize> {
 public:
  constexpr DataSize() : UnitBase(0) {}
  static constexpr DataSize Bytes(int64_t bytes) { return DataSize(bytes); }
  static constexpr DataSize Zero() { return DataSize(0); }
  static constexpr DataSize PlusInfinity() { return DataSize(units_internal::kPlusInfinity); }

  constexpr int64_t bytes() const { return value_; }

  constexpr DataSize operator+(DataSize other) const { return DataSize(value_ + other.value_); }
  // The value is signed, so taking away more than is there gives a negative size rather than
  // wrapping or stopping at zero.
  constexpr DataSize operator-(DataSize other) const { return DataSize(value_ - other.value_); }
  DataSize operator*(double factor) const;  // rounded

 private:
  constexpr explicit DataSize(int64_t bytes) : UnitBase(bytes) {}
};

// The type of the factor picks the arithmetic: a double rounds, an int64_t multiplies exactly
// after dropping the bits below a whole byte. A plain int converts equally well to both, so `rate
// * 2` is ambiguous and does not compile; write 2.0 or int64_t{2}.
class DataRate : public UnitBase<DataRate> {
 public:
  constexpr DataRate() : UnitBase(0) {}
  static constexpr DataRate Bps(int64_t bps) { return DataRate(bps); }
  static constexpr DataRate Kbps(int64_t kbps) { return DataRate(kbps * 1000); }
  static constexpr DataRate Zero() { return DataRate(0); }
  static constexpr DataRate PlusInfinity() { return DataRate(units_internal::kPlusInfinity); }

  constexpr int64_t bps() const { return value_; }
  // Truncates where ms() rounds: 1,999 bps gives 1.
  constexpr int64_t kbps() const { return value_ / 1000; }

  // Scaled in whole bytes per second: round(bps / 8 x factor) x 8.
  DataRate operator*(double factor) const;
  // Whole bytes per second times `factor`, in bits: (bps / 8) x 8 x factor.
  constexpr DataRate operator*(int64_t factor) const { return DataRate(value_ / 8 * 8 * factor); }
  // Bytes sent in `duration`, rounded to the nearest byte.
  DataSize operator*(TimeDelta duration) const;

 private:
  constexpr explicit DataRate(int64_t bps) : UnitBase(bps) {}
};

// Bytes x 1000000 / microseconds, times 8.
DataRate operator/(DataSize size, TimeDelta duration);

// An empty optional says that the limit was not given. A bare DataRate could not say so, because
// its default is zero, which is also a valid rate.
struct TargetRateConstraints {
  Timestamp at_time = Timestamp::PlusInfinity();
  std::optional<DataRate> min_data_rate;
  std::optional<DataRate> max_data_rate;
  std::optional<DataRate> starting_rate;
};

// `shared_state` is not owned and may be null. Copies of the config point to the same object, so
// it must outlive whoever keeps the pointer.
struct NetworkControllerConfig {
  TargetRateConstraints constraints;
  EngineConfig* shared_state = nullptr;
  void* event_log = nullptr;  // not read by the controller
};

struct NetworkRouteChange {
  Timestamp at_time = Timestamp::PlusInfinity();
  TargetRateConstraints constraints;
};

struct ProcessInterval {
  Timestamp at_time = Timestamp::PlusInfinity();
  std::optional<DataSize> pacer_queue;  // not read
};

// Sizes start at zero while the send time starts at plus infinity, so test the time, not a size,
// to see whether the record was filled in.
struct SentPacket {
  Timestamp send_time = Timestamp::PlusInfinity();
  DataSize size;
  DataSize prior_unacked_data;
  PacedPacketInfo pacing_info;
  int64_t sequence_number = 0;  // unwrapped transport-wide number
  DataSize data_in_flight;      // after this packet
  // Only 16 bits, wrapping from 65,535 to 0 and counted per RTP stream, so it needs `ssrc` beside
  // it and cannot stand in for the unwrapped number above.
  uint16_t rtp_sequence_number = 0;
  uint32_t ssrc = 0;
};

// Carries its own copy of the send record, so a result remains usable after the sender's history
// drops the packet.
struct PacketResult {
  SentPacket sent_packet;
  Timestamp receive_time = Timestamp::PlusInfinity();  // plus infinity: lost
};

// The accessors return new vectors of copies in report order, so changing a result leaves the
// report untouched. Keep the returned vector when it is needed more than once, as another call
// copies again.
struct TransportPacketsFeedback {
  std::vector<PacketResult> LostWithSendInfo() const;
  std::vector<PacketResult> ReceivedWithSendInfo() const;
  std::vector<PacketResult> PacketsWithFeedback() const { return packet_feedbacks; }

  Timestamp feedback_time = Timestamp::PlusInfinity();
  DataSize data_in_flight;
  DataSize prior_in_flight;
  std::vector<PacketResult> packet_feedbacks;
  uint8_t feedback_sequence_number = 0;
  std::vector<Timestamp> sendless_arrival_times;  // not read by the controller
};

// Rates are stored as bytes per time window: 12,500 bytes in 100 ms is 125,000 bytes/s, or
// 1,000,000 bps. Both rates share `time_window`, so changing it alone changes both. It must not be
// zero; the infinite default gives zero rates.
struct PacerConfig {
  DataRate data_rate() const { return data_window / time_window; }
  DataRate pad_rate() const { return pad_window / time_window; }

  Timestamp at_time = Timestamp::PlusInfinity();
  DataSize data_window;
  TimeDelta time_window = TimeDelta::PlusInfinity();
  DataSize pad_window;
};

struct NetworkEstimate {
  Timestamp at_time = Timestamp::PlusInfinity();
  DataRate bandwidth;
  TimeDelta round_trip_time = TimeDelta::PlusInfinity();
  TimeDelta bwe_period = TimeDelta::PlusInfinity();
  // Neither a 0..1 fraction nor a percentage, despite the name; convert it before comparing it
  // with LossRateFilter's result.
  float loss_rate_ratio = 0;  // 0..255 scale
  // Separate from `round_trip_time`, and nothing here keeps the two in step. Unset, this one reads
  // 0 while the other reads plus infinity.
  int32_t rtt_ms = 0;
};

// The estimate inside has its own `at_time`; setting the outer one does not fill it.
struct TargetTransferRate {
  Timestamp at_time = Timestamp::PlusInfinity();
  NetworkEstimate network_estimate;
  DataRate target_rate;
};

struct ProbeClusterConfig {
  Timestamp at_time = Timestamp::PlusInfinity();
  DataRate target_data_rate;
  TimeDelta target_duration = TimeDelta::Zero();
  int32_t target_probe_count = 0;
};

// The optionals separate "no change" from a real zero, such as a congestion window of zero bytes.
// `pacing_gain` has no such empty state: a reader cannot tell an untouched 1.0 from a chosen one.
struct NetworkControlUpdate {
  std::optional<DataSize> congestion_window;
  std::optional<PacerConfig> pacer_config;
  std::vector<ProbeClusterConfig> probe_cluster_configs;  // the BBR controller leaves it empty
  std::optional<TargetTransferRate> target_rate;
  std::optional<DataRate> best_bandwidth;
  double pacing_gain = 1.0;
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_CONGESTION_CONTROLLER_BBR_NETWORK_TYPES_H_
