// One NTP time server address: sends client queries over its own UDP socket, checks and
// filters the offsets of the replies in a ring of eight samples and decides whether the
// server can be trusted.
//
// Not thread-safe: the NetworkClock that owns the association calls it only under its lock
// (replies are read and timers run on the clock's worker thread, the selection on callers'
// threads). Times for scheduling are monotonic microseconds passed in by the caller, so the
// schedule can be checked without waiting.
#ifndef API_NETWORK_CLOCK_NET_ASSOCIATION_H_
#define API_NETWORK_CLOCK_NET_ASSOCIATION_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "api/network_clock/ntp_time_functions.h"

constexpr uint16_t kNtpPort = 123;
constexpr size_t kNtpPacketSize = 48;
// Never, as a scheduling time.
constexpr int64_t kNeverUs = INT64_MAX;

class NetAssociation {
 public:
  // `server` is a numeric address; the socket is made at once (fd() < 0 when that failed,
  // and then the association never queries).
  NetAssociation(const std::string& server, uint16_t port = kNtpPort);
  ~NetAssociation();

  NetAssociation(const NetAssociation&) = delete;
  NetAssociation& operator=(const NetAssociation&) = delete;

  // Starts over with an empty ring; the first query is due after the current poll interval
  // (times a random factor of 0.75 to 1.25), later ones after the interval of index 4 until
  // a report from a stratum 1 or 2 server raises it.
  void enable(int64_t now_us);
  // Parks the association (no queries, inactive) until enable.
  void snooze();
  // Stops it for good: no queries, inactive; only enable brings it back.
  void finish();

  // Sends a query and schedules the next one.
  void queryTimeServer(int64_t now_us);
  // Sends one query; false when the socket could not send it.
  bool sendTimeQuery();
  // The 48-byte client query, with its transmit time recorded as T1.
  std::vector<uint8_t> createPacket();
  // Reads a reply received at `t4`. False when it is ignored entirely (too short, not the
  // answer to our last query, or a repeat of an answer already read); otherwise the sample is
  // taken (+infinity when the reply fails the quality tests) and reportFromDelegate must follow.
  bool decodePacket(const uint8_t* data, size_t size, const ntpTime& t4);
  // Puts the sample into the ring and recomputes offset and trust.
  void reportFromDelegate();
  // A datagram from the socket: records T4, decodes and reports.
  void didReceiveData(const uint8_t* data, size_t size);
  // Drops the ring's samples (the clock was set).
  void timeChange();

  // The first address of a host name as numeric text, or empty.
  static std::string ipAddrFromName(const std::string& name);

  std::string description() const;
  std::string prettyPrintPacket() const;
  std::string prettyPrintTimers() const;

  int fd() const { return socket_; }
  int64_t next_query_us() const { return next_query_us_; }
  bool finished() const { return finished_; }
  int pollingIntervalIndex() const { return polling_interval_index_; }

  bool active() const { return active_; }
  bool trusty() const { return trusty_; }
  const std::string& server() const { return server_; }
  double offset() const { return offset_; }
  double offset_diff() const { return offset_diff_; }
  double max_diff() const { return max_diff_; }
  double root_delay() const { return root_delay_; }
  double dispersion() const { return dispersion_; }
  double roundtrip() const { return roundtrip_; }
  int stratum() const { return stratum_; }

 private:
  void ScheduleNext(int64_t now_us);

  std::string server_;
  uint16_t port_;
  int socket_ = -1;
  int64_t next_query_us_ = kNeverUs;
  bool finished_ = false;
  int polling_interval_index_ = 0;
  bool awaiting_reply_ = false;  // the last query has not been answered yet
  ntpTime ntpClientSendTime_, ntpServerRecvTime_, ntpServerSendTime_, ntpClientRecvTime_,
      ntpServerBaseTime_;
  int li_ = 0, vn_ = 0, mode_ = 0, stratum_ = 0, poll_ = 0, prec_ = 0;
  uint32_t refid_ = 0;
  double timerWobbleFactor_ = 1.0;
  double fifoQueue_[8];
  int16_t fifoIndex_ = 0;
  bool active_ = false;
  bool trusty_ = false;
  // The raw sample of the last reply, kept apart from the filtered offset so that the
  // selection never sees an unfiltered (possibly infinite) value.
  double sample_;
  double offset_;
  double offset_diff_ = 0.0;
  double max_diff_ = 0.0;
  double root_delay_ = 0.0;
  double dispersion_ = 0.0;
  double roundtrip_ = 0.0;
};

#endif  // API_NETWORK_CLOCK_NET_ASSOCIATION_H_
