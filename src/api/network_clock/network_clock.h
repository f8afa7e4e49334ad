// The shared network clock: a pool of NTP associations, one per time-server address, and the
// selection of the best trusted one. The time servers are a setting: the host names in
// MORVO_NTP_HOSTS (separated by commas or white space), replaced by the lines of an
// "ntp.hosts" file in the application directory when there is one. Without servers the pool
// stays empty and the offset is 0, so the network time is the local time.
//
// One worker thread "ntp_clock" resolves the servers, sends the queries when they are due
// and reads the replies; every association is touched only under the clock's lock, which the
// selection (any thread) takes too. The destructor stops and joins the worker. The
// application's resign-active notification snoozes the associations, become-active enables
// those not finished.
#ifndef API_NETWORK_CLOCK_NETWORK_CLOCK_H_
#define API_NETWORK_CLOCK_NETWORK_CLOCK_H_

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/network_clock/net_association.h"

// What the corrected-time facade needs of a clock.
class NetworkTimeSource {
 public:
  virtual ~NetworkTimeSource() = default;
  virtual double networkOffset() = 0;   // seconds, local minus network
  virtual double networkMaxDiff() = 0;  // seconds, half the best exchange time
  virtual void finishAssociations() = 0;
};

class NetworkClock : public NetworkTimeSource {
 public:
  // The process-wide clock, started on first use with the configured servers.
  static NetworkClock& sharedNetworkClock();
  // The local time as milliseconds since 1900.
  static double getNowTime();
  // The configured server names (see above).
  static std::vector<std::string> ConfiguredServers();

  // A clock that queries port `port` of its servers; it has no associations until one of
  // the create calls.
  explicit NetworkClock(uint16_t port = kNtpPort);
  ~NetworkClock() override;

  NetworkClock(const NetworkClock&) = delete;
  NetworkClock& operator=(const NetworkClock&) = delete;

  double networkOffset() override;
  double networkMaxDiff() override;
  // The network time as Unix seconds: now minus the offset.
  double networkTime();

  // Both resolve on the worker thread and return at once.
  void createAssociations();
  void createAssociationsWithServers(const std::vector<std::string>& servers);
  void enableAssociations();
  void snoozeAssociations();
  void finishAssociations() override;

  size_t AssociationCount();
  // Calls `visit` for each association of the pool, under the clock's lock.
  void ForEachAssociation(const std::function<void(const NetAssociation&)>& visit);
  // Test control: every enabled association queries at once.
  void QueryNowForTesting();

 private:
  void Run();
  void Post(std::function<void()> task);
  void Wake();
  void ResolveAndCreate(std::vector<std::string> servers);
  void ReadReplies(int fd);
  void Select(double* offset, double* max_diff);

  const uint16_t port_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<NetAssociation>> pool_;
  // Associations dropped from the pool stay here, finished, until the clock ends, so that a
  // socket the worker is waiting on is never closed under it.
  std::vector<std::unique_ptr<NetAssociation>> dropped_;
  std::deque<std::function<void()>> tasks_;
  bool stop_ = false;
  int wake_fd_ = -1;
  int64_t resign_observer_ = 0;
  int64_t active_observer_ = 0;
  std::thread worker_;
};

// The shared clock's network time as Unix seconds, and intervals to it.
double NetworkDate();
double ThreadsafeNetworkDate();
double TimeIntervalSinceNetworkDate();
double TimeIntervalSinceNetworkDate(double date);

#endif  // API_NETWORK_CLOCK_NETWORK_CLOCK_H_
