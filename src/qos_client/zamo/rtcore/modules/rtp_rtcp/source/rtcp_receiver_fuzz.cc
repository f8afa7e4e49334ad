// Hands arbitrary datagrams to an RTCP receiver with every observer and an owner attached, then
// runs its queries and TMMBR timers. The first byte picks the receiver-only mode; the rest is
// split into datagrams at 0xFF 0xFF, a second apart.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/rtcore/rtc_base/clock.h"
#include "qos_client/zamo/rtcore/common_types/engine_config.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtcp_receiver.h"

namespace {

using namespace rtcore_qos;

// Time moves only when the fuzz loop changes now_ms, so an input meets the same times on each run.
class FixedClock : public rtcore::Clock {
 public:
  int64_t NowMillis() const override { return now_ms; }
  int64_t NowMicros() const override { return now_ms * 1000; }
  rtcore::NtpTime NowNtp() const override {
    // Counts one millisecond as 1/1024 s, since 2^22 is that share of the 2^32 fractions in an NTP
    // second: 1000000 ms reads as 976.5625 s.
    return rtcore::NtpTime(static_cast<uint64_t>(now_ms) << 22);
  }
  int64_t NowNtpMillis() const override { return now_ms; }
  timeval NowTimeval() const override { return timeval{}; }
  // Starts above zero because the receiver uses 0 as its mark for several times that are not set.
  int64_t now_ms = 1000000;
};

// The two owner queries answer true so that the NACK timeout and hardware encoder paths can be
// reached; the other calls are dropped.
class Sink : public RTCPReceiver::ModuleRtpRtcp,
             public RtcpIntraFrameObserver,
             public RtcpBandwidthObserver,
             public TransportFeedbackObserver,
             public RtcpPacketTypeCounterObserver,
             public BitrateAllocationObserver {
 public:
  void SetTmmbn(std::vector<rtcp::TmmbItem>) override {}
  void OnRequestSendReport() override {}
  bool TakeNackResponseTimeout() override { return true; }
  bool IsHardwareEncoder() override { return true; }
  void OnReceivedNack(const std::vector<uint16_t>&) override {}
  void OnReceivedRtcpReportBlocks(const ReportBlockList&) override {}
  void OnReceivedSnfs(const rtcp::Snfs&) override {}
  void OnReceivedIntraFrameRequest(uint32_t, bool) override {}
  void OnReceivedRPSI(uint32_t, uint64_t, bool) override {}
  void OnReceivedVBCM(uint32_t, uint8_t) override {}
  void OnReceivedEstimatedBitrate(uint32_t) override {}
  void OnReceivedRtcpReceiverReport(const ReportBlockList&, int64_t, int64_t) override {}
  void OnTransportFeedback(const rtcp::TransportFeedback&) override {}
  void RtcpPacketTypesCounterUpdated(uint32_t, const RtcpPacketTypeCounter&) override {}
  void OnBitrateAllocationUpdated(const BitrateAllocation&) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  FixedClock clock;
  Sink sink;
  EngineConfig shared;
  RTCPReceiver receiver(&clock, (data[0] & 1) != 0, &sink, &sink, &sink, &sink, &sink, &sink,
                        &shared);
  receiver.SetSsrcs(0x11, {0x11, 0x12});
  receiver.SetRemoteSSRC(0x22);
  receiver.SetXrRrtrStatus(true);

  const uint8_t* begin = data + 1;
  const uint8_t* end = data + size;
  // Needs two bytes in hand, so p[1] stays inside the buffer; a lone trailing 0xFF remains data.
  for (const uint8_t* p = begin; p + 1 < end; ++p) {
    if (p[0] != 0xFF || p[1] != 0xFF) continue;
    receiver.IncomingPacket(begin, static_cast<size_t>(p - begin));
    clock.now_ms += 1000;
    begin = p + 2;
    // The loop's ++p then lands on begin. With a separator at offset 4, begin is 6 and p goes from
    // 5 to 6, so two separators in a row yield an empty datagram.
    p = begin - 1;
  }
  // Delivers what follows the last separator, or all the bytes when there is none.
  receiver.IncomingPacket(begin, static_cast<size_t>(end - begin));

  char cname[256];
  receiver.CNAME(0x22, cname);
  std::vector<RTCPReportBlock> blocks;
  receiver.StatisticsReceived(&blocks);
  int64_t rtt;
  receiver.RTT(0x22, &rtt, &rtt, &rtt, &rtt);
  receiver.GetAndResetXrRrRtt(&rtt);
  // Lets stored TMMBR peers go stale before the timer call below.
  clock.now_ms += 30000;
  receiver.UpdateTmmbrTimers();
  receiver.NotifyTmmbrUpdated();
  bool owner = false;
  receiver.BoundingSet(&owner);
  return 0;
}
