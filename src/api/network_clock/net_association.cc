/*
 * Keeps an NTP client's view of one server: it sends queries over a connected UDP socket and
 * estimates the clock offset from the replies. enable sets the first query time, and
 * queryTimeServer sends a packet and schedules the next. A received datagram enters through
 * didReceiveData; decodePacket matches it to the outstanding query and computes a sample, and
 * reportFromDelegate averages the last eight. In that ring NaN marks an empty slot and infinity a
 * reply whose sample was refused.
 */
#include "api/network_clock/net_association.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <random>

namespace {

// Poll intervals in seconds by index; only these indexes are used.
double PollIntervalSeconds(int index) {
  switch (index) {
    case 0:
      return 2.0;
    case 4:
      return 4.0;
    default:
      return 8.0;  // indexes 5 and 6
  }
}

double Wobble() {
  // Spreads the queries: an 8 s interval becomes 6 to 10 s. The generator is per thread, so no
  // lock is needed.
  thread_local std::mt19937 generator{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.75, 1.25)(generator);
}

uint32_t ReadBe32(const uint8_t* p) {
  // The bytes are widened first, because a byte of 0x80 or more shifted by 24 would overflow int.
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

ntpTime ReadNtp(const uint8_t* p) { return ntpTime(ReadBe32(p), ReadBe32(p + 4)); }

void WriteBe32(uint8_t* p, uint32_t value) {
  p[0] = static_cast<uint8_t>(value >> 24);
  p[1] = static_cast<uint8_t>(value >> 16);
  p[2] = static_cast<uint8_t>(value >> 8);
  p[3] = static_cast<uint8_t>(value);
}

// A socket address for a numeric address text and port; false for other texts.
bool NumericAddress(const std::string& text, uint16_t port, sockaddr_storage* address,
                    socklen_t* length) {
  addrinfo hints{};
  // Numeric texts only, so no name lookup can block here; ipAddrFromName turns a host name into
  // such a text.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* result = nullptr;
  if (getaddrinfo(text.c_str(), std::to_string(port).c_str(), &hints, &result) != 0 || !result)
    return false;
  memcpy(address, result->ai_addr, result->ai_addrlen);
  *length = result->ai_addrlen;
  freeaddrinfo(result);
  return true;
}

std::string UnixText(const ntpTime& time) {
  // The subtraction wraps modulo 2^32, so an unset stamp of 0 prints as a date in 2036.
  const uint32_t seconds = time.seconds() - rtcore::kNtpJan1970;
  const time_t unix_seconds = seconds;
  tm parts{};
  gmtime_r(&unix_seconds, &parts);
  char text[64];
  strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &parts);
  return text;
}

}  // namespace

NetAssociation::NetAssociation(const std::string& server, uint16_t port)
    : server_(server),
      port_(port),
      sample_(std::numeric_limits<double>::infinity()),
      offset_(std::numeric_limits<double>::infinity()) {
  for (double& slot : fifoQueue_) slot = std::nan("");
  sockaddr_storage address{};
  socklen_t length = 0;
  if (!NumericAddress(server_, port_, &address, &length)) return;
  socket_ = socket(address.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  // Connected, so that only datagrams from the server itself are received.
  if (socket_ >= 0 && connect(socket_, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    // With -1 stored, sendTimeQuery refuses to send and the destructor does not close the
    // descriptor again.
    close(socket_);
    socket_ = -1;
  }
}

NetAssociation::~NetAssociation() {
  if (socket_ >= 0) close(socket_);
}

void NetAssociation::enable(int64_t now_us) {
  timeChange();
  finished_ = false;
  timerWobbleFactor_ = Wobble();
  // The first wait uses the index as it stands, and 4 is set only afterwards. From index 0 the
  // first query comes after 1.5 to 2.5 s and later ones follow at 3 to 5 s, until a stratum 1 or 2
  // reply changes the index.
  next_query_us_ =
      now_us +
      static_cast<int64_t>(timerWobbleFactor_ * PollIntervalSeconds(polling_interval_index_) * 1e6);
  polling_interval_index_ = 4;
}

void NetAssociation::snooze() {
  next_query_us_ = kNeverUs;
  active_ = false;
}

void NetAssociation::finish() {
  // Unlike snooze, this also sets finished_, which enable clears again.
  next_query_us_ = kNeverUs;
  finished_ = true;
  active_ = false;
}

void NetAssociation::timeChange() {
  // Samples measured against the old clock setting must not enter the new average. offset_ and
  // trusty_ keep their values until the next report.
  for (double& slot : fifoQueue_) slot = std::nan("");
  fifoIndex_ = 0;
}

void NetAssociation::queryTimeServer(int64_t now_us) {
  // The result is not needed: after a failed send the next poll simply tries again.
  sendTimeQuery();
  ScheduleNext(now_us);
}

void NetAssociation::ScheduleNext(int64_t now_us) {
  timerWobbleFactor_ = Wobble();
  next_query_us_ =
      now_us +
      static_cast<int64_t>(timerWobbleFactor_ * PollIntervalSeconds(polling_interval_index_) * 1e6);
}

std::vector<uint8_t> NetAssociation::createPacket() {
  std::vector<uint8_t> packet(kNtpPacketSize, 0);
  packet[0] = 0x23;                   // leap 0, version 4, mode 3 (client)
  packet[2] = 4;                      // poll exponent
  packet[3] = 0xFA;                   // precision -6
  WriteBe32(&packet[4], 0x00010000);  // root delay 1 s
  WriteBe32(&packet[8], 0x00010000);  // root dispersion 1 s
  // The server echoes this stamp in bytes 24 to 31 of its reply, where decodePacket looks for it.
  // A further call replaces it, so a late answer to the previous query no longer matches.
  ntpClientSendTime_ = ntp_time_now();
  awaiting_reply_ = true;
  WriteBe32(&packet[40], ntpClientSendTime_.seconds());
  WriteBe32(&packet[44], ntpClientSendTime_.fractions());
  return packet;
}

bool NetAssociation::sendTimeQuery() {
  if (socket_ < 0) return false;
  const std::vector<uint8_t> packet = createPacket();
  return send(socket_, packet.data(), packet.size(), MSG_DONTWAIT | MSG_NOSIGNAL) ==
         static_cast<ssize_t>(packet.size());
}

void NetAssociation::didReceiveData(const uint8_t* data, size_t size) {
  if (decodePacket(data, size, ntp_time_now())) reportFromDelegate();
}

bool NetAssociation::decodePacket(const uint8_t* data, size_t size, const ntpTime& t4) {
  // Shorter datagrams would be read past their end.
  if (size < kNtpPacketSize) return false;
  ntpClientRecvTime_ = t4;
  li_ = data[0] >> 6;
  vn_ = (data[0] >> 3) & 7;
  mode_ = data[0] & 7;
  stratum_ = data[1];
  poll_ = data[2];
  prec_ = static_cast<int8_t>(data[3]);
  // Fixed point with 16 fraction bits, in seconds, turned into ms: 0x00010000 gives 1000.
  root_delay_ = ReadBe32(data + 4) * 1000.0 / 65536.0;
  dispersion_ = ReadBe32(data + 8) * 1000.0 / 65536.0;
  refid_ = ReadBe32(data + 12);
  ntpServerBaseTime_ = ReadNtp(data + 16);
  // A reply that does not echo our transmit time is not an answer to our query. Only the
  // first answer counts: a duplicate arriving later would give a sample skewed by its delay.
  if (!awaiting_reply_ || ReadNtp(data + 24) != ntpClientSendTime_) return false;
  awaiting_reply_ = false;
  ntpServerRecvTime_ = ReadNtp(data + 32);
  ntpServerSendTime_ = ReadNtp(data + 40);
  // Stays infinite if the checks below fail. The method still returns true then, so the refused
  // reply takes a slot in the ring.
  sample_ = std::numeric_limits<double>::infinity();

  const ntpTime& t1 = ntpClientSendTime_;
  const ntpTime& t2 = ntpServerRecvTime_;
  const ntpTime& t3 = ntpServerSendTime_;
  // A server's stamps vouch for an offset only when they are set and consistent: a zero
  // receive or transmit time, a reference time after the transmit time, or a server that held
  // the query longer than the whole exchange took gives an offset nothing backs.
  const double reference_age = ntpDiffSeconds(ntpServerBaseTime_, t3);
  const bool stamps_sane = t2.Valid() && t3.Valid() && reference_age >= 0.0 &&
                           ntpDiffSeconds(t2, t3) >= 0.0 &&
                           ntpDiffSeconds(t2, t3) <= ntpDiffSeconds(t1, t4);
  if (mode_ == 4 && stratum_ != 0 && dispersion_ < 100.0 && reference_age < 3600.0 && stamps_sane) {
    roundtrip_ = ntpDiffSeconds(t1, t4) - ntpDiffSeconds(t2, t3);
    // Local clock minus server clock, in seconds. With t1 = 105.00, t2 = 100.02, t3 = 100.03 and
    // t4 = 105.05, the round trip is 0.05 - 0.01 = 0.04 and the sample (4.98 + 5.02) / 2 = 5.0, a
    // local clock 5 s ahead.
    sample_ = (ntpDiffSeconds(t2, t1) + ntpDiffSeconds(t3, t4)) / 2.0;
    max_diff_ = ntpDiffSeconds(t1, t4) / 2.0;
    offset_diff_ = ntpSeconds(ntpServerBaseTime_) - (ntpSeconds(t1) + ntpSeconds(t4)) / 2.0;
    active_ = true;
  }
  return true;
}

void NetAssociation::reportFromDelegate() {
  fifoQueue_[fifoIndex_] = sample_;
  fifoIndex_ = static_cast<int16_t>((fifoIndex_ + 1) % 8);
  offset_ = 0.0;

  int good = 0, empty = 0, rejected = 0;
  double sum = 0.0;
  for (double value : fifoQueue_) {
    if (std::isnan(value)) {
      ++empty;
    } else if (std::isinf(value) || std::fabs(value) < 0.0001) {
      ++rejected;
    } else {
      ++good;
      sum += value;
    }
  }
  // Without a good sample the offset stays 0 up to three rejections and becomes NaN from the
  // fourth.
  if (good > 0 || rejected > 3) {
    offset_ = good > 0 ? sum / good : std::nan("");
    // The three counts add up to 8, so this means four or more rejections. In the other branch
    // good is therefore at least 1 and can be divided by.
    if (good + empty <= 4) {
      trusty_ = false;
    } else {
      double squares = 0.0;
      for (double value : fifoQueue_) {
        if (std::isfinite(value) && std::fabs(value) >= 0.001) {
          squares += (value - offset_) * (value - offset_);
        }
      }
      const double sigma = std::sqrt(squares / good);
      // Trusts a mean that is under 50 ms or stands clear of its scatter. Samples 0.30 and 0.34
      // give mean 0.32 and sigma 0.02, which passes; 0.30 and -0.10 give 0.10 and 0.20, which does
      // not.
      trusty_ = std::fabs(offset_) < 0.05 || std::fabs(offset_) > 2.0 * sigma;
    }
  }
  // Other strata leave the interval as it is.
  if (stratum_ == 1) polling_interval_index_ = 6;
  if (stratum_ == 2) polling_interval_index_ = 5;
}

std::string NetAssociation::ipAddrFromName(const std::string& name) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* result = nullptr;
  // May block on a name lookup. The first address found is used, and a failure gives an empty
  // text.
  if (getaddrinfo(name.c_str(), nullptr, &hints, &result) != 0 || !result) return std::string();
  char text[INET6_ADDRSTRLEN] = {0};
  const int ok = getnameinfo(result->ai_addr, result->ai_addrlen, text, sizeof(text), nullptr, 0,
                             NI_NUMERICHOST);
  freeaddrinfo(result);
  return ok == 0 ? text : std::string();
}

std::string NetAssociation::description() const {
  char text[256];
  // offset_ is in seconds and is scaled here, while dispersion_ is already in ms.
  snprintf(text, sizeof(text), "%s [%s] stratum=%i; offset=%3.1f±%5.3fmS",
           trusty_ ? "\u2191" : "\u2193", server_.c_str(), stratum_, offset_ * 1000.0,
           dispersion_);
  return text;
}

std::string NetAssociation::prettyPrintPacket() const {
  char text[1024];
  const ntpTime* stamps[] = {&ntpServerBaseTime_, &ntpClientSendTime_, &ntpServerRecvTime_,
                             &ntpServerSendTime_, &ntpClientRecvTime_};
  const char* names[] = {"Tref", "T1", "T2", "T3", "T4"};
  int used = snprintf(text, sizeof(text),
                      "  [%s] li=%i vn=%i mode=%i stratum=%i poll=%i prec=%i refid=%u\n"
                      "  root_delay=%.3fmS dispersion=%.3fmS\n",
                      server_.c_str(), li_, vn_, mode_, stratum_, poll_, prec_, refid_, root_delay_,
                      dispersion_);
  // snprintf returns the length it wanted to write, so used can pass the buffer's end; the loop
  // must stop then, or the remaining size would wrap.
  for (int i = 0; i < 5 && used > 0 && used < static_cast<int>(sizeof(text)); ++i) {
    used += snprintf(
        text + used, sizeof(text) - used, "  %s: %u.%06u %s\n", names[i], stamps[i]->seconds(),
        static_cast<unsigned>(stamps[i]->fractions() * 1e6 / rtcore::kMagicNtpFractionalUnit),
        UnixText(*stamps[i]).c_str());
  }
  return text;
}

std::string NetAssociation::prettyPrintTimers() const {
  char text[256];
  // Until a first reply is reported, the offset prints as infinity.
  snprintf(text, sizeof(text), "[%s] roundtrip=%5.3fmS offset=%5.3fmS", server_.c_str(),
           roundtrip_ * 1000.0, offset_ * 1000.0);
  return text;
}
