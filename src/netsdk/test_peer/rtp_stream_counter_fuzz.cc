// Feeds arbitrary datagrams to the test peer's accounting: as RTP of an audio and a video
// stream with RED and FEC payload types, as a NACK list for them, and as compound RTCP.
#include <cstddef>
#include <cstdint>

#include "netsdk/test_peer/rtp_stream_counter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qivnet::RtpStreamCounter audio({true, 111, 127, 0});
  qivnet::RtpStreamCounter video({false, 96, 98, 101});
  for (const auto& [ssrc, sequences] : qivnet::ParseNacks(data, size)) {
    (ssrc & 1 ? audio : video).OnNacked(sequences);
  }
  // The input twice and in halves: copies, gaps and short packets.
  for (qivnet::RtpStreamCounter* counter : {&audio, &video}) {
    counter->OnRtp(data, size, 0);
    counter->OnRtp(data, size / 2, 1500);
    counter->OnRtp(data + size / 2, size - size / 2, 2500);
    counter->OnRtp(data, size, 2600);
    counter->counts();
  }
  return 0;
}
