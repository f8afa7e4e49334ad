// The face of a network controller to its owner, and the factory that makes one. Every
// operation whose name starts with On returns the update the owner hands to the control
// handler; an empty update changes nothing there.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_CONGESTION_CONTROLLER_BBR_NETWORK_CONTROL_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_CONGESTION_CONTROLLER_BBR_NETWORK_CONTROL_H_

#include <cstdint>
#include <memory>

#include "qos_client/zamo/rtcore/modules/congestion_controller/bbr/network_types.h"

namespace rtcore_qos {

struct NetworkAvailability {
  Timestamp at_time = Timestamp::PlusInfinity();
  bool network_available = false;
};

struct NetworkReset {
  Timestamp at_time = Timestamp::PlusInfinity();
};

// The round trip time starts at plus infinity, so a record nobody filled in cannot pass for a zero
// RTT.
struct RoundTripTimeUpdate {
  Timestamp receive_time = Timestamp::PlusInfinity();
  TimeDelta round_trip_time = TimeDelta::PlusInfinity();
  bool smoothed = false;
};

// Both counts are unsigned: a difference that would fall below zero wraps to a huge number, so
// compare before subtracting.
struct TransportLossReport {
  Timestamp receive_time = Timestamp::PlusInfinity();
  Timestamp start_time = Timestamp::PlusInfinity();
  Timestamp end_time = Timestamp::PlusInfinity();
  uint64_t packets_lost_delta = 0;
  uint64_t packets_received_delta = 0;
};

struct StreamsConfig {
  Timestamp at_time = Timestamp::PlusInfinity();
};

// Unlike the time, `bandwidth` starts at zero, so an unset rate and a reported rate of zero look
// the same.
struct RemoteBitrateReport {
  Timestamp receive_time = Timestamp::PlusInfinity();
  DataRate bandwidth;
};

struct PacerQueueUpdate {
  Timestamp at_time = Timestamp::PlusInfinity();
};

// Messages arrive by value, so an implementation may change its copy freely. An implementation has
// to override the ignored operations too, or the class stays abstract and cannot be created.
class NetworkControllerInterface {
 public:
  // Must be virtual because the factory hands out controllers through a pointer to this interface.
  virtual ~NetworkControllerInterface() = default;

  virtual NetworkControlUpdate OnNetworkReset(NetworkReset msg) = 0;
  virtual NetworkControlUpdate OnNetworkRouteChange(NetworkRouteChange msg) = 0;
  virtual NetworkControlUpdate OnProcessInterval(ProcessInterval msg) = 0;
  virtual NetworkControlUpdate OnNetworkAvailability(NetworkAvailability msg) = 0;  // ignored
  virtual NetworkControlUpdate OnRoundTripTimeUpdate(RoundTripTimeUpdate msg) = 0;
  virtual NetworkControlUpdate OnSentPacket(SentPacket msg) = 0;
  virtual NetworkControlUpdate OnStreamsConfig(StreamsConfig msg) = 0;              // ignored
  virtual NetworkControlUpdate OnRemoteBitrateReport(RemoteBitrateReport msg) = 0;  // ignored
  virtual NetworkControlUpdate OnTargetRateConstraints(TargetRateConstraints msg) = 0;
  virtual NetworkControlUpdate OnTransportLossReport(TransportLossReport msg) = 0;
  virtual NetworkControlUpdate OnTransportPacketsFeedback(TransportPacketsFeedback msg) = 0;
  virtual NetworkControlUpdate OnPacerQueueUpdate(PacerQueueUpdate msg) = 0;  // ignored

  virtual TimeDelta GetMinRtt() const = 0;
  virtual TimeDelta GetFeedbackRtt() const = 0;
  // An 8-bit integer holds at most 127, so scale and cap a loss fraction to 0..100 before
  // narrowing it. Cast to int when streaming, or it prints as a character.
  virtual int8_t GetLossRatePercent() const = 0;
  virtual int8_t GetFeedbackLossPercent() const = 0;
  virtual int64_t GetLastLostPackets() const = 0;
  virtual int64_t GetLastExpectedPackets() const = 0;
  virtual DataRate GetPredictedFeedbackBandwidth() const = 0;
  // Takes plain bits per second in 32 bits, so the highest start rate is 2,147,483,647 bps; the
  // audio limit below takes 64 bits.
  virtual void SetStartBitrate(int32_t bps) = 0;
  virtual void SetAudioMaxBitrate(int64_t bps) = 0;
  virtual DataRate GetMaxRateLimit() const = 0;
};

class NetworkControllerFactoryInterface {
 public:
  virtual ~NetworkControllerFactoryInterface() = default;
  // The caller owns the result. `config` is copied or moved, but its `shared_state` is a raw
  // pointer, so the pointed-to object is shared and its ownership does not pass here.
  virtual std::unique_ptr<NetworkControllerInterface> Create(NetworkControllerConfig config) = 0;
  virtual TimeDelta GetProcessInterval() const = 0;
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_CONGESTION_CONTROLLER_BBR_NETWORK_CONTROL_H_
