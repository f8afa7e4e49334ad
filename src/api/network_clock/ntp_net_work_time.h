// The process-wide corrected wall clock: the local time minus the network offset that the
// shared NetworkClock offers. The offset is re-evaluated at most every 10 s and only ever
// replaced by one from a faster exchange that does not step the time back; once an offset
// from an exchange of at most 100 ms (half round trip) is accepted it is frozen and the
// associations are stopped.
#ifndef API_NETWORK_CLOCK_NTP_NET_WORK_TIME_H_
#define API_NETWORK_CLOCK_NTP_NET_WORK_TIME_H_

#include <cstdint>
#include <functional>
#include <mutex>

class NetworkTimeSource;

class NtpNetWorkTime {
 public:
  // The instance, made on first use over the shared NetworkClock (which starts then).
  static NtpNetWorkTime* getInstance();
  // getInstance()->getNetWorkTime(), safe against a concurrent destroyInstance.
  static int64_t CurrentNetworkTimeMs();
  // Ends the instance; the next getInstance starts over while the shared clock keeps running.
  static void destroyInstance();

  // `source` is not owned; `now_ms` gives the local Unix time in milliseconds.
  NtpNetWorkTime(NetworkTimeSource* source, std::function<int64_t()> now_ms);

  // The corrected Unix time in milliseconds.
  int64_t getNetWorkTime();
  bool isReadyForChat() const { return true; }

 private:
  NetworkTimeSource* const source_;
  const std::function<int64_t()> now_ms_;
  std::mutex mutex_;
  double offset_ = 0.0;  // ms, local minus network
  int64_t last_evaluation_ = INT64_MAX;
  int64_t last_result_ = INT64_MAX;
  double best_max_diff_ = 127.0;  // ms
};

#endif  // API_NETWORK_CLOCK_NTP_NET_WORK_TIME_H_
