// Test helpers: observers and an owner that record what the RTCP receiver tells them, each call
// as one line of text ("IFR 17 local", "RPSI 17 0x800000120001 remote", ...), and scoped
// settings of the process-wide switches.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RTCP_TEST_OBSERVERS_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RTCP_TEST_OBSERVERS_H_

#include <atomic>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "common/rtc_records/qiv_global_config.h"
#include "common/rtc_records/scoped_switch_for_test.h"
#include "qos_client/zamo/rtcore/common_types/common_types.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtcp_receiver.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_rtcp_defines.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/transport_feedback.h"

namespace rtcore_qos {

// Stands in for the receiver's callbacks in tests and keeps what each call said in public members
// that a test reads directly. Only the intra-frame class turns calls into text; the others keep
// typed values. Some callbacks append, so order and number can be checked, while others overwrite
// and leave just the latest value, in places next to a call counter. Nothing here locks, so calls
// and reads must not overlap between threads.
class RecordingIntraFrameObserver : public RtcpIntraFrameObserver {
 public:
  void OnReceivedIntraFrameRequest(uint32_t ssrc, bool local) override {
    calls.push_back("IFR " + std::to_string(ssrc) + (local ? " local" : " remote"));
  }
  void OnReceivedRPSI(uint32_t ssrc, uint64_t picture_id, bool local) override {
    char text[64];
    // The longest line is 41 characters (ten digits of SSRC, sixteen hex digits, "remote"), so 64
    // bytes never truncate it. The cast matches %llx on platforms where uint64_t is a plain
    // unsigned long.
    snprintf(text, sizeof(text), "RPSI %u 0x%llx %s", ssrc,
             static_cast<unsigned long long>(picture_id), local ? "local" : "remote");
    calls.push_back(text);
  }
  void OnReceivedVBCM(uint32_t ssrc, uint8_t value) override {
    // to_string promotes the uint8_t to int, so a value of 65 is recorded as "65" and not as the
    // letter A.
    calls.push_back("VBCM " + std::to_string(ssrc) + " " + std::to_string(value));
  }
  std::vector<std::string> calls;
};

class RecordingBandwidthObserver : public RtcpBandwidthObserver {
 public:
  void OnReceivedEstimatedBitrate(uint32_t bitrate_bps) override {
    estimates.push_back(bitrate_bps);
  }
  void OnReceivedRtcpReceiverReport(const ReportBlockList& report_blocks, int64_t rtt_ms,
                                    int64_t) override {
    // The blocks and the round-trip time are those of the latest report only; `reports` tells a
    // repeated report from none.
    blocks = report_blocks;
    last_rtt_ms = rtt_ms;
    ++reports;
  }
  std::vector<uint32_t> estimates;
  ReportBlockList blocks;
  // Stays -1 until the first report, so a reported time of 0 can be told from no call.
  int64_t last_rtt_ms = -1;
  int reports = 0;
};

class RecordingTransportFeedbackObserver : public TransportFeedbackObserver {
 public:
  void OnTransportFeedback(const rtcp::TransportFeedback& feedback) override {
    media_ssrcs.push_back(feedback.media_ssrc());
  }
  std::vector<uint32_t> media_ssrcs;
};

class RecordingCounterObserver : public RtcpPacketTypeCounterObserver {
 public:
  void RtcpPacketTypesCounterUpdated(uint32_t, const RtcpPacketTypeCounter& counter) override {
    // The SSRC is dropped, so updates for different streams overwrite one another here.
    last = counter;
    ++calls;
  }
  RtcpPacketTypeCounter last;
  int calls = 0;
};

class RecordingBitrateObserver : public BitrateAllocationObserver {
 public:
  void OnBitrateAllocationUpdated(const BitrateAllocation& allocation) override {
    sums.push_back(allocation.get_sum_bps());
  }
  std::vector<uint32_t> sums;
};

// The receiver's owner. `nack_response_timeout` is handed out once, as the module does.
class RecordingReceiverOwner : public RTCPReceiver::ModuleRtpRtcp {
 public:
  void SetTmmbn(std::vector<rtcp::TmmbItem> bounding_set) override {
    // Replaces the earlier set; an empty set is told from no call by `tmmbn_calls`.
    tmmbn = std::move(bounding_set);
    ++tmmbn_calls;
  }
  void OnRequestSendReport() override { ++send_report_requests; }
  bool TakeNackResponseTimeout() override {
    ++timeout_queries;
    // Reads and clears in one step: with the flag set, two queries return true, then false, and
    // `timeout_queries` is 2.
    return std::exchange(nack_response_timeout, false);
  }
  bool IsHardwareEncoder() override { return hardware_encoder; }
  void OnReceivedNack(const std::vector<uint16_t>& sequence_numbers) override {
    // Numbers pile up across calls in arrival order, duplicates included, unlike `blocks`, which
    // is replaced.
    nacks.insert(nacks.end(), sequence_numbers.begin(), sequence_numbers.end());
  }
  void OnReceivedRtcpReportBlocks(const ReportBlockList& report_blocks) override {
    blocks = report_blocks;
  }
  void OnReceivedSnfs(const rtcp::Snfs&) override {}

  bool nack_response_timeout = false;
  bool hardware_encoder = false;
  int timeout_queries = 0;
  int send_report_requests = 0;
  int tmmbn_calls = 0;
  std::vector<rtcp::TmmbItem> tmmbn;
  std::vector<uint16_t> nacks;
  ReportBlockList blocks;
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RTCP_TEST_OBSERVERS_H_
