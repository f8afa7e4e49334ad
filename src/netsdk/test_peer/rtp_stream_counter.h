// The test peer's accounting of one received RTP stream, kept apart from the QoS engine so that
// tests see what crossed the wire: packets received, sequence numbers that never arrived,
// NACKed and resent packets, padding-only packets and duplicates (each counted apart), RED
// redundancy that stood in for lost audio frames, FEC packets, frames complete on the wire and
// the bitrate of each second. Not thread-safe: the peer calls it under its own lock.
#ifndef NETSDK_TEST_PEER_RTP_STREAM_COUNTER_H_
#define NETSDK_TEST_PEER_RTP_STREAM_COUNTER_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <vector>

namespace qivnet {

class RtpStreamCounter {
 public:
  struct Config {
    bool audio = false;
    uint8_t media_pt = 0;
    uint8_t red_pt = 0;  // 0: none
    uint8_t fec_pt = 0;  // 0: none
  };
  struct Counts {
    uint32_t received = 0;       // RTP packets of the stream, copies included
    uint32_t media = 0;          // distinct media packets
    uint32_t lost = 0;           // sequence numbers that never arrived (media or repair)
    uint32_t nacked = 0;         // distinct sequence numbers asked for in NACKs
    uint32_t nack_requests = 0;  // sequence numbers asked for, a number asked twice counted twice
    // Packets answering a NACK: the first arrival of a NACKed number after each request for it.
    uint32_t retransmitted = 0;
    uint32_t rtx_recovered = 0;  // of those, packets that filled a gap
    // Arrivals of a NACKed number after its requests were all answered: a NACK answered twice.
    // One such arrival is allowed for a number that was missing when first NACKed: the
    // original, late, may come after its NACK as well as the resend.
    uint32_t extra_answers = 0;
    uint32_t padding = 0;     // padding-only packets (no payload), whatever their number
    uint32_t duplicates = 0;  // other copies of a number that had already arrived
    uint32_t fec_packets = 0;
    uint32_t red_recovered = 0;    // audio frames that arrived only as RED redundancy
    uint32_t frames = 0;           // distinct RTP timestamps of media packets
    uint32_t frames_complete = 0;  // video frames all of whose packets arrived
    // Video frames the receiver completed beyond those complete on the wire: rebuilt by FEC
    // (a lower bound). Filled by the test peer, which knows what was completed.
    uint32_t fec_rebuilt_frames = 0;
    std::vector<uint32_t> bitrate_bps;  // per second since the first packet
  };

  explicit RtpStreamCounter(const Config& config) : config_(config) {}

  // One RTP packet as received at `now_ms`; a packet too short to parse is counted only.
  void OnRtp(const uint8_t* packet, size_t size, int64_t now_ms);
  // The sequence numbers of one NACK sent for this stream.
  void OnNacked(const std::vector<uint16_t>& sequences);

  // Lost, frame and RED counts are evaluated over what has arrived so far.
  Counts counts() const;
  // RTP timestamps of the media (primary) frames in arrival order.
  const std::vector<uint32_t>& frame_timestamps() const { return frame_timestamps_; }

 private:
  struct Media {
    uint32_t timestamp = 0;
    bool marker = false;
  };
  struct Nack {
    uint32_t requests = 0;
    uint32_t answers = 0;
    bool missing_when_nacked = false;
    bool late_original_seen = false;
  };
  int64_t Unwrap(uint16_t sequence);
  // The unwrapped form of `sequence` without moving the newest number.
  int64_t Peek(uint16_t sequence) const;

  const Config config_;
  Counts counts_;
  int64_t first_ms_ = -1;
  std::vector<uint64_t> bytes_per_second_;
  bool have_sequence_ = false;
  int64_t last_unwrapped_ = 0;
  std::set<int64_t> arrived_;       // unwrapped sequence numbers of packets with a payload
  std::set<int64_t> padding_;       // unwrapped sequence numbers of padding-only packets
  std::map<int64_t, Media> media_;  // by unwrapped sequence number
  std::map<uint16_t, Nack> nacked_;
  std::set<uint32_t> primary_timestamps_;
  std::set<uint32_t> redundant_timestamps_;
  std::vector<uint32_t> frame_timestamps_;
};

// The NACKed sequence numbers per media SSRC in one compound RTCP packet.
std::map<uint32_t, std::vector<uint16_t>> ParseNacks(const uint8_t* packet, size_t size);

}  // namespace qivnet

#endif  // NETSDK_TEST_PEER_RTP_STREAM_COUNTER_H_
