/*
 * Builds RTCP packets from stored state and hands them to the transport, either combined in one
 * compound or one at a time. Setters store values under critical_section_rtcp_sender_ and mark
 * packet types in report_flags_; a volatile flag is used up by one send, a persistent one stays
 * until it is removed. SendCompoundRTCP adds the requested types, lets PrepareReport add the
 * reports and their companions, runs the builder of each flag and sends after the lock is
 * released. SendStandalone bypasses flags and builders for feedback and Snfs packets. Nothing is
 * sent while the mode is kOff, and a sending side needs SetLastRtpTime before an SR can go out.
 */
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtcp_sender.h"

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <utility>

#include "common/rtc_records/qiv_global_config.h"
#include "common/rtcore/rtc_base/checks.h"
#include "common/rtcore/rtc_base/clock.h"
#include "common/rtcore/rtc_base/trace_event.h"
#include "qos_client/zamo/rtcore/common_types/engine_config.h"
#include "qos_client/zamo/rtcore/common_types/stream_interfaces.h"
#include "qos_client/zamo/rtcore/common_types/zamo_log.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/app.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/bye.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/extended_reports.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/fir.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/nack.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/pli.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/receive_statistics.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/receiver_report.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/remb.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rpsi.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_utility.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/sdes.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/sender_report.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/snfs.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/tmmbr_help.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/transport_feedback.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/vbcm.h"

namespace rtcore_qos {
namespace {

// Size of the stack buffers that packets are written into, and therefore the upper bound
// SetMaxRtpPacketSize accepts.
constexpr size_t kWriteBufferSize = 1500;
// First reports wait half of the regular interval: 2500 of 5000 ms for audio, 500 of 1000 ms for
// video.
constexpr int64_t kAudioFirstReportMs = 2500;
constexpr int64_t kVideoFirstReportMs = 500;
constexpr int kAudioReportIntervalMs = 5000;
constexpr int kVideoReportIntervalMs = 1000;
// From this send bitrate on, video reports come more often than once a second.
constexpr uint32_t kFastReportBitrateBps = 360000;
constexpr int64_t kSsrcChangeReportDelayMs = 100;
constexpr int64_t kKeyFrameLookaheadMs = 100;
// SR and RR count their blocks in five bits, which ends at 31.
constexpr size_t kMaxReportBlocks = 31;
// One less than the 31 chunks an SDES can hold, because BuildSDES puts the local CNAME in front of
// the mixed ones.
constexpr size_t kMaxMixedCnames = 30;
constexpr size_t kMaxCnameLength = 255;
constexpr int kVideoRtpRateKhz = 90;
constexpr int kDefaultAudioRtpRateKhz = 16;
// Marks a send payload type that is not known yet; BuildRPSI and BuildVBCM then produce no packet.
constexpr uint8_t kPayloadTypeUnset = 0xFF;

// The NACK list as runs: 3, 4, 5, 9 -> "3-5,9".
std::string NackRanges(const uint16_t* list, int32_t size) {
  std::ostringstream out;
  bool in_run = false;
  for (int32_t i = 0; i < size; ++i) {
    if (i == 0) {
      out << list[i];
    } else if (list[i] == static_cast<uint16_t>(list[i - 1] + 1)) {
      // The end of a run is written only once the run breaks: for 3, 4, 5, 9 the 9 triggers "-5"
      // and then ",9". The cast in the test above keeps a run going over the wrap, so 65535, 0
      // gives "65535-0".
      in_run = true;
    } else {
      if (in_run) out << "-" << list[i - 1];
      in_run = false;
      out << "," << list[i];
    }
  }
  // Closes a run that reaches the end of the list. With size 0 the list is not read at all and the
  // result is empty.
  if (in_run) out << "-" << list[size - 1];
  return out.str();
}

// Level of NACK repetition for an uplink loss in percent.
int LossLevel(int32_t loss_percent) {
  // The tests run from high to low, so the first match decides: 56 gives 5, 55 gives 4, 26 gives 2
  // and 15 gives 0.
  if (loss_percent > 55) return 5;
  if (loss_percent >= 46) return 4;
  if (loss_percent >= 36) return 3;
  if (loss_percent >= 26) return 2;
  if (loss_percent >= 16) return 1;
  return 0;
}

// Collects what a packet writes, for the RR relay.
class BytesCollector : public rtcp::RtcpPacket::PacketReadyCallback {
 public:
  void OnPacketReady(uint8_t* data, size_t length) override {
    bytes.insert(bytes.end(), data, data + length);
  }
  std::vector<uint8_t> bytes;
};

}  // namespace

// The base class gets the raw pointer and packets_ the ownership, so the packet lives as long as
// the container. The order matters: after the move, packet would be null.
void PacketContainer::Append(std::unique_ptr<rtcp::RtcpPacket> packet) {
  rtcp::CompoundPacket::Append(packet.get());
  packets_.push_back(std::move(packet));
}

// Sends each datagram once plus copies_ times, and counts the bytes of the attempts the transport
// accepted. Without a transport the total stays 0, which SendCompoundRTCP reports as a failure.
void PacketContainer::OnPacketReady(uint8_t* data, size_t length) {
  if (transport_ == nullptr) return;
  for (int i = 0; i <= copies_; ++i) {
    if (transport_->SendRtcp(data, length)) bytes_sent_ += length;
  }
}

// The container is its own callback: building the compound calls OnPacketReady for each full
// buffer, and the bytes accepted there are the result.
size_t PacketContainer::SendPackets(size_t max_packet_size) {
  uint8_t buffer[kWriteBufferSize];
  BuildExternalBuffer(buffer, std::min(max_packet_size, kWriteBufferSize), this);
  return bytes_sent_;
}

RTCPSender::RTCPSender(bool audio, rtcore::Clock* clock, ReceiveStatistics* receive_statistics,
                       RtcpPacketTypeCounterObserver* packet_type_counter_observer,
                       void* /*trace_log*/, Transport* outgoing_transport, void* rr_relay_context,
                       int fec_type, EngineConfig* shared_state)
    : audio_(audio),
      fec_type_(fec_type),
      clock_(clock),
      transport_(outgoing_transport),
      rr_relay_context_(rr_relay_context),
      shared_state_(shared_state),
      packet_type_counter_observer_(packet_type_counter_observer),
      random_(static_cast<uint64_t>(clock->NowMicros())),
      receive_statistics_(receive_statistics) {
  // Maps each packet type to its builder. kRtcpReport has no entry because it is a request for
  // either report; PrepareReport consumes it and sets kRtcpSr or kRtcpRr according to sending_.
  builders_[kRtcpSr] = &RTCPSender::BuildSR;
  builders_[kRtcpRr] = &RTCPSender::BuildRR;
  builders_[kRtcpSdes] = &RTCPSender::BuildSDES;
  builders_[kRtcpPli] = &RTCPSender::BuildPLI;
  builders_[kRtcpFir] = &RTCPSender::BuildFIR;
  builders_[kRtcpNack] = &RTCPSender::BuildNACK;
  builders_[kRtcpRpsi] = &RTCPSender::BuildRPSI;
  builders_[kRtcpVbcm] = &RTCPSender::BuildVBCM;
  builders_[kRtcpRemb] = &RTCPSender::BuildREMB;
  builders_[kRtcpBye] = &RTCPSender::BuildBYE;
  builders_[kRtcpApp] = &RTCPSender::BuildAPP;
  builders_[kRtcpTmmbr] = &RTCPSender::BuildTMMBR;
  builders_[kRtcpTmmbn] = &RTCPSender::BuildTMMBN;
  builders_[kRtcpAnyExtendedReports] = &RTCPSender::BuildExtendedReports;
}

RTCPSender::~RTCPSender() = default;

RtcpMode RTCPSender::Mode() {
  rtc::ScopedCriticalSection lock(&critical_section_rtcp_sender_);
  return method_;
}

// Only the step from off to on schedules a first report. A change between compound and reduced
// size keeps the time already planned.
void RTCPSender::ConfigureRtcpMode(RtcpMode mode) {
  rtc::ScopedCriticalSection lock(&critical_section_rtcp_sender_);
  if (method_ == RtcpMode::kOff && mode != RtcpMode::kOff) {
    next_time_to_send_rtcp_ =
        clock_->NowMillis() + (audio_ ? kAudioFirstReportMs : kVideoFirstReportMs);
  }
  method_ = mode;
}

bool RTCPSender::Sending() {
  rtc::ScopedCriticalSection lock(&critical_section_rtcp_sender_);
  return sending_;
}

// Only the change from sending to not sending, with RTCP on, produces a BYE. sending_ is already
// false when SendRTCP runs, so a report generated along with the BYE is an RR and not an SR. The
// inner scope gives up the lock before the send.
int32_t RTCPSender::SetSendingStatus(const FeedbackState& feedback_state, bool sending) {
  bool send_bye;
  {
    rtc::ScopedCriticalSection lock(&critical_section_rtcp_sender_);
    send_bye = method_ != RtcpMode::kOff && sending_ && !sending;
    sending_ = sending;
  }
  return send_bye ? SendRTCP(feedback_state, kRtcpBye) : 0;
}

bool RTCPSender::REMB() {
  rtc::ScopedCriticalSection lock(&critical_section_rtcp_sender_);
  return remb_enabled_;
}

void RTCPSender::SetREMBStatus(bool enable) {
  rtc::ScopedCriticalSection lock(&critical_section_rtcp_sender_);
  remb_enabled_ = enable;
  // The REMB flag is persistent, so it has to be removed by force.
  if (!enable) ConsumeFlag(kRtcpRemb, true);
}

// Stores the values even while REMB is off, but then sets no flag; enabling it later does not set
// one either, so REMB starts with the next call here. The flag is persistent and repeats the
// latest values in later compounds. Setting the next send time to now makes TimeToSendRTCPReport
// return true at once.
void RTCPSender::SetREMBData(uint32_t bitrate_bps, const std::vector<uint32_t>& ssrcs) {
  rtc::ScopedCriticalSection lock(&critical_section_rtcp_sender_);
  remb_bitrate_ = bitrate_bps;
  remb_ssrcs_ = ssrcs;
  if (remb_enabled_) SetFlag(kRtcpRemb, false);
  next_time_to_send_rtcp_ = clock_->NowMillis();
}

bool RTCPSender::TMMBR() {
  rtc::ScopedCriticalSection lock(&critical_section_rtcp_sender_);
  // There is no separate switch: TMMBR counts as on while its flag is present.
  return IsFlagPresent(kRtcpTmmbr);
}

void RTCPSender::SetTMMBRStatus(bool enable) {
  rtc::ScopedCriticalSection lock(&critical_section_rtcp_sender_);
  if (enable) {
    // Persistent, so that a TMMBR is considered for each compound until it is switched off.
    SetFlag(kRtcpTmmbr, false);
  } else {
    ConsumeFlag(kRtcpTmmbr, true);
  }
}

void RTCPSender::SetTargetBitrate(unsigned int target_bitrate_bps) {
  rtc::ScopedCriticalSection lock(&critical_section_rtcp_sender_);
  tmmbr_send_bps_ = target_bitrate_bps;
}

// The volatile flag sends the set with the next compound only. An empty set is valid and yields a
// TMMBN without entries.
void RTCPSender::SetTmmbn(std::vector<rtcp::TmmbItem> bounding_set) {
  rtc::ScopedCriticalSection lock(&critical_section_rtcp_sender_);
  tmmbn_to_send_ = std::move(bounding_set);
  SetFlag(kRtcpTmmbn, true);
}

void RTCPSender::SetMaxRtpPacketSize(size_t max_packet_size) {
  rtc::ScopedCriticalSection lock(&critical_section_rtcp_sender_);
  // Writing is done in a buffer of this size; a larger limit would overrun it.
  if (max_packet_size > kWriteBufferSize) {
    ZAMO_LOG(kLogWarning) << "RTCP packet size " << max_packet_size << " above " << kWriteBufferSize
                          << " refused.";
    // The limit set before stays in force.
    return;
  }
  max_packet_size_ = max_packet_size;
}

void RTCPSender::SetTimestampOffset(uint32_t timestamp_offset) {
  rtc::ScopedCriticalSection lock(&critical_section_rtcp_sender_);
  timestamp_offset_ = timestamp_offset;
}

// Gives BuildSR the reference point from which it extrapolates the RTP time. A negative capture
// time stands for now. Until the first call a sending side is held back in SendCompoundRTCP.
void RTCPSender::SetLastRtpTime(uint32_t rtp_timestamp, int64_t capture_time_ms,
                                uint8_t payload_type) {
  rtc::ScopedCriticalSection lock(&critical_section_rtcp_sender_);
  last_rtp_timestamp_ = rtp_timestamp;
  last_frame_capture_time_ms_ = capture_time_ms < 0 ? clock_->NowMillis() : capture_time_ms;
  last_payload_type_ = payload_type;
}

void RTCPSender::SetRtpClockRate(int8_t payload_type, int rtp_clock_rate_hz) {
  rtc::ScopedCriticalSection lock(&critical_section_rtcp_sender_);
  // The key is cast to unsigned to match last_payload_type_. The rate is kept in whole kHz: 48000
  // becomes 48, and anything below 1000 becomes 0, which BuildSR replaces with its default.
  rtp_clock_rates_khz_[static_cast<uint8_t>(payload_type)] = rtp_clock_rate_hz / 1000;
}

uint32_t RTCPSender::SSRC() {
  rtc::ScopedCriticalSection lock(&critical_section_rtcp_sender_);
  return ssrc_;
}

// An ssrc_ of 0 counts as not set, so the first assignment leaves the schedule alone. Later calls
// move the next report to 100 ms from now.
void RTCPSender::SetSSRC(uint32_t ssrc) {
  rtc::ScopedCriticalSection lock(&critical_section_rtcp_sender_);
  // A new SSRC announces itself soon.
  if (ssrc_ != 0) next_time_to_send_rtcp_ = clock_->NowMillis() + kSsrcChangeReportDelayMs;
  ssrc_ = ssrc;
}

void RTCPSender::SetRemoteSSRC(uint32_t ssrc) {
  rtc::ScopedCriticalSection lock(&critical_section_rtcp_sender_);
  remote_ssrc_ = ssrc;
}

int32_t RTCPSender::SetCNAME(const char* cname) {
  if (cname == nullptr) return -1;
  // Refused here: SDES cannot carry it, and building the report would stop the process.
  if (strlen(cname) > kMaxCnameLength) return -1;
  rtc::ScopedCriticalSection lock(&critical_section_rtcp_sender_);
  // An empty name is accepted; PrepareReport then adds an SDES to an SR but not to an RR.
  cname_ = cname;
  return 0;
}

int32_t RTCPSender::AddMixedCNAME(uint32_t ssrc, const char* cname) {
  if (cname == nullptr || strlen(cname) > kMaxCnameLength) return -1;
  rtc::ScopedCriticalSection lock(&critical_section_rtcp_sender_);
  // Keeps the RTC_CHECK in BuildSDES from firing: 30 mixed names and the local one fill the 31
  // chunks.
  if (csrc_cnames_.size() >= kMaxMixedCnames) return -1;
  csrc_cnames_[ssrc] = cname;
  return 0;
}

int32_t RTCPSender::RemoveMixedCNAME(uint32_t ssrc) {
  rtc::ScopedCriticalSection lock(&critical_section_rtcp_sender_);
  return csrc_cnames_.erase(ssrc) == 0 ? -1 : 0;
}

bool RTCPSender::TimeToSendRTCPReport(bool send_keyframe_before_rtp) {
  rtc::ScopedCriticalSection lock(&critical_section_rtcp_sender_);
  if (method_ == RtcpMode::kOff) return false;
  int64_t now = clock_->NowMillis();
  // Lets a video report go out up to 100 ms early with a key frame: with the next send at 1000, a
  // call at 950 compares 1050 and returns true.
  if (!audio_ && send_keyframe_before_rtp) now += kKeyFrameLookaheadMs;
  if (now >= next_time_to_send_rtcp_) return true;
  // The 32-bit millisecond time of the next send wrapped while now did not.
  return now < 0x0000FFFF && next_time_to_send_rtcp_ > 0xFFFF0000;
}

void RTCPSender::SetCsrcs(const std::vector<uint32_t>& csrcs) {
  rtc::ScopedCriticalSection lock(&critical_section_rtcp_sender_);
  csrcs_ = csrcs;
}

// APP data is counted in 32-bit words, so the length must be a multiple of 4, and null data is
// accepted only with length 0. One set of values is stored: a second call before the next compound
// replaces the first, and a single APP goes out.
int32_t RTCPSender::SetApplicationSpecificData(uint8_t sub_type, uint32_t name, const uint8_t* data,
                                               uint16_t length) {
  if (length % 4 != 0 || (data == nullptr && length > 0)) {
    ZAMO_LOG(kLogError) << "Failed to SetApplicationSpecificData.";
    return -1;
  }
  rtc::ScopedCriticalSection lock(&critical_section_rtcp_sender_);
  SetFlag(kRtcpApp, true);
  app_sub_type_ = sub_type;
  app_name_ = name;
  app_data_.assign(data, data + length);
  return 0;
}

// Sent once: the flag is volatile and BuildExtendedReports clears the metric after writing it.
void RTCPSender::SetVoipMetric(const rtcp::RTCPVoIPMetric& voip_metric) {
  rtc::ScopedCriticalSection lock(&critical_section_rtcp_sender_);
  xr_voip_metric_ = voip_metric;
  SetFlag(kRtcpAnyExtendedReports, true);
}

// Sent once as well; the stored allocation is cleared when the report is built.
void RTCPSender::SetVideoBitrateAllocation(const BitrateAllocation& bitrate) {
  rtc::ScopedCriticalSection lock(&critical_section_rtcp_sender_);
  video_bitrate_allocation_ = bitrate;
  SetFlag(kRtcpAnyExtendedReports, true);
}

// Takes effect only while sending_ is false, as both PrepareReport and BuildExtendedReports check.
void RTCPSender::SendRtcpXrReceiverReferenceTime(bool enable) {
  rtc::ScopedCriticalSection lock(&critical_section_rtcp_sender_);
  xr_send_receiver_reference_time_enabled_ = enable;
}

bool RTCPSender::RtcpXrReceiverReferenceTime() {
  rtc::ScopedCriticalSection lock(&critical_section_rtcp_sender_);
  return xr_send_receiver_reference_time_enabled_;
}

int32_t RTCPSender::SendRTCP(const FeedbackState& feedback_state, RTCPPacketType packet_type,
                             int32_t nack_size, const uint16_t* nack_list, uint64_t value) {
  return SendCompoundRTCP(feedback_state, {packet_type}, nack_size, nack_list, value);
}

// Number of extra sends on top of the first one. The loss sets a level from 0 to 5 and the uplink
// bandwidth caps it, so that repeats do not fill a narrow link.
int RTCPSender::NackCopies(int32_t nack_size) const {
  if (nack_size < 1) return 0;
  int copies = 0;
  bool flag = false;
  int32_t loss = 0;
  int32_t bandwidth = 0;
  // Three separate relaxed reads, so the values may stem from slightly different moments. Without
  // shared state the flag stays false and there are no extra copies.
  if (shared_state_ != nullptr) {
    flag = shared_state_->hwl_nack_sn.load(std::memory_order_relaxed);
    loss = shared_state_->g_twcc_loss_rate().load(std::memory_order_relaxed);
    bandwidth = shared_state_->uplink_bandwidth_bps.load(std::memory_order_relaxed);
  }
  if (flag) {
    // Example: 40 percent loss is level 3; at 300000 bps the cap is 2, so two copies are made and
    // each datagram is sent three times. Below 200000 bps there are none, and from 440000 bps the
    // level applies uncapped.
    const int level = LossLevel(loss);
    if (bandwidth < 200000) {
      copies = 0;
    } else if (bandwidth <= 259999) {
      copies = std::min(level, 1);
    } else if (bandwidth <= 319999) {
      copies = std::min(level, 2);
    } else if (bandwidth <= 379999) {
      copies = std::min(level, 3);
    } else if (bandwidth <= 439999) {
      copies = std::min(level, 4);
    } else {
      copies = level;
    }
  }
  ZAMO_LOG(kLogVerbose) << "nack copys:" << copies << " hwl_nack_sn:" << flag << " uploss:" << loss
                        << " upbwe:" << bandwidth;
  return copies;
}

// Returns 0 when the transport accepted at least one datagram, or when a report request was
// dropped before the first frame with nothing else to send. Other outcomes give -1.
int32_t RTCPSender::SendCompoundRTCP(const FeedbackState& feedback_state,
                                     const std::set<RTCPPacketType>& packet_types,
                                     int32_t nack_size, const uint16_t* nack_list, uint64_t value) {
  // Declared outside the locked block because it owns the packets until they are sent below. The
  // copies apply to the whole compound, including reports that travel with a NACK.
  PacketContainer container(transport_, NackCopies(nack_size));
  size_t max_packet_size;
  {
    rtc::ScopedCriticalSection lock(&critical_section_rtcp_sender_);
    if (method_ == RtcpMode::kOff) {
      ZAMO_LOG(kLogWarning) << "Can't send rtcp if it is disabled.";
      return -1;
    }
    // Requested types are volatile and leave with this send. A type whose flag is already
    // persistent stays persistent, see SetFlag.
    for (RTCPPacketType type : packet_types) SetFlag(type, true);

    // No report leaves before the first media frame.
    if (last_frame_capture_time_ms_ < 0) {
      // An SR derives its RTP time from the last frame, which does not exist yet, so the request
      // is dropped. If no other one-time type is waiting, that counts as success. Otherwise
      // compound mode gives up while sending, because PrepareReport would add an SR. With sending_
      // false the code carries on and an RR can go out.
      const bool consumed_sr = ConsumeFlag(kRtcpSr);
      const bool consumed_report = sending_ && ConsumeFlag(kRtcpReport);
      if ((consumed_sr || consumed_report) && AllVolatileFlagsConsumed()) return 0;
      if (sending_ && method_ == RtcpMode::kCompound) return -1;
    }

    // -1 means that no packet has been counted yet; the time is set once and then kept.
    if (packet_type_counter_.first_packet_time_ms == -1) {
      packet_type_counter_.first_packet_time_ms = clock_->NowMillis();
    }
    // One NTP reading for the whole compound, so the SR and the receiver reference time in the XR
    // carry the same time.
    const RtcpContext context{feedback_state, nack_size, nack_list, value, clock_->NowNtp()};
    // Must come before the loop: it adds the SR or RR, SDES and XR flags and fills report_blocks_,
    // which the report builders empty.
    PrepareReport(feedback_state);

    // RTCP wants a BYE at the end of a compound, so it is held back wherever its flag comes up in
    // the loop.
    std::unique_ptr<rtcp::RtcpPacket> bye;
    for (auto it = report_flags_.begin(); it != report_flags_.end();) {
      const uint32_t type = it->first;
      // Moves on before the builder runs: a volatile flag is erased, a persistent one is skipped
      // and stays for the next compound. The builders do not touch report_flags_, so the iterator
      // stays valid.
      it = it->second ? report_flags_.erase(it) : std::next(it);
      auto builder = builders_.find(type);
      if (builder == builders_.end()) {
        ZAMO_LOG(kLogError) << "No RTCP builder for type " << type;
        return -1;
      }
      std::unique_ptr<rtcp::RtcpPacket> packet = (this->*(builder->second))(context);
      // A builder that has nothing to send returns null, and that ends the whole call: packets
      // already in the container are not sent, and the volatile flags handled so far are gone.
      if (packet == nullptr) return -1;
      if (type == kRtcpBye) {
        bye = std::move(packet);
      } else {
        container.Append(std::move(packet));
      }
    }
    if (bye) container.Append(std::move(bye));

    // Runs with the lock held and before the send, so the counters tell what was built, not what
    // was delivered.
    if (packet_type_counter_observer_ != nullptr) {
      packet_type_counter_observer_->RtcpPacketTypesCounterUpdated(remote_ssrc_,
                                                                   packet_type_counter_);
    }
    max_packet_size = max_packet_size_;
  }
  // The transport is called without the lock, so a slow send does not hold up the setters.
  return container.SendPackets(max_packet_size) > 0 ? 0 : -1;
}

// Decides whether this compound contains a report and which packets accompany it. The caller holds
// the lock. In reduced-size mode a lone NACK goes out without a report; in compound mode the same
// NACK gets an SR or RR as well.
void RTCPSender::PrepareReport(const FeedbackState& feedback_state) {
  bool generate_report;
  if (IsFlagPresent(kRtcpSr) || IsFlagPresent(kRtcpRr)) {
    generate_report = true;
  } else {
    const bool report_requested = ConsumeFlag(kRtcpReport);
    generate_report =
        (method_ == RtcpMode::kReducedSize && report_requested) || method_ == RtcpMode::kCompound;
    if (generate_report) SetFlag(sending_ ? kRtcpSr : kRtcpRr, true);
  }
  // An SR takes an SDES along in any case, an RR only when a CNAME is set.
  if (IsFlagPresent(kRtcpSr) || (IsFlagPresent(kRtcpRr) && !cname_.empty())) {
    SetFlag(kRtcpSdes, true);
  }
  if (!generate_report) return;

  // The same conditions decide in BuildExtendedReports which blocks are written, so the two places
  // must change together.
  if ((!sending_ && xr_send_receiver_reference_time_enabled_) || feedback_state.has_last_xr_rr ||
      video_bitrate_allocation_) {
    SetFlag(kRtcpAnyExtendedReports, true);
  }

  int interval_ms = audio_ ? kAudioReportIntervalMs : kVideoReportIntervalMs;
  // The bitrate in kbps divides 360000 to give milliseconds: 360 kbps gives 1000 ms, 720 kbps
  // gives 500 ms. The lower bound on the bitrate also keeps the divisor at 360 or more.
  if (!audio_ && sending_ && feedback_state.send_bitrate >= kFastReportBitrateBps) {
    interval_ms = static_cast<int>(kFastReportBitrateBps / (feedback_state.send_bitrate / 1000));
  }
  // Spreads the next report between half and one and a half intervals, 500 to 1500 ms for a 1000
  // ms interval, so that endpoints do not report in step.
  next_time_to_send_rtcp_ =
      clock_->NowMillis() + random_.Rand(interval_ms / 2, interval_ms * 3 / 2);

  AddReportBlocks(feedback_state);
}

// Fills report_blocks_ with one entry per active remote stream; BuildSR or BuildRR moves them into
// the report. Without receive statistics the report has no new blocks.
void RTCPSender::AddReportBlocks(const FeedbackState& feedback_state) {
  if (receive_statistics_ == nullptr) return;
  for (const auto& [ssrc, statistician] : receive_statistics_->GetActiveStatisticians()) {
    RtcpStatistics stats;
    if (!statistician->GetStatistics(&stats, true)) continue;
    if (report_blocks_.size() >= kMaxReportBlocks) {
      ZAMO_LOG(kLogWarning) << "Too many report blocks.";
      continue;
    }
    // The field has 24 bits. The entry is also erased, so that older numbers for this SSRC are not
    // reported as current.
    if (stats.cumulative_lost > rtcp::ReportBlock::kMaxCumulativeLost) {
      ZAMO_LOG(kLogWarning) << "Cumulative lost is oversized.";
      report_blocks_.erase(ssrc);
      continue;
    }
    // Keyed by SSRC: an entry left by a compound that was never built is overwritten, not doubled.
    rtcp::ReportBlock& block = report_blocks_[ssrc];
    block.SetMediaSsrc(ssrc);
    block.SetFractionLost(stats.fraction_lost);
    block.SetCumulativeLost(stats.cumulative_lost);
    block.SetExtHighestSeqNum(stats.extended_highest_sequence_number);
    block.SetJitter(stats.jitter);
    block.SetLastSr(feedback_state.remote_sr);
    // Both parts at 0 mean that there is no SR arrival time to measure from, so no delay is set.
    if (feedback_state.last_rr_ntp_secs != 0 || feedback_state.last_rr_ntp_frac != 0) {
      // Middle 32 bits of the NTP time, in units of 1/65536 second: seconds 0x00012345 and
      // fraction 0x80000000 give 0x23458000.
      const uint32_t receive_time = ((feedback_state.last_rr_ntp_secs & 0x0000FFFF) << 16) +
                                    (feedback_state.last_rr_ntp_frac >> 16);
      // Unsigned subtraction stays right when the 16-bit seconds wrap: 0x00010000 - 0xFFFF0000 is
      // 0x00020000, two seconds.
      block.SetDelayLastSr(CompactNtp(clock_->NowNtp().value()) - receive_time);
    }
  }
}

std::unique_ptr<rtcp::RtcpPacket> RTCPSender::BuildSR(const RtcpContext& ctx) {
  int rate_khz = kVideoRtpRateKhz;
  if (audio_) {
    auto it = rtp_clock_rates_khz_.find(last_payload_type_);
    // A payload type without a registered rate, or with a rate of 0, falls back to 16 kHz.
    rate_khz =
        it != rtp_clock_rates_khz_.end() && it->second > 0 ? it->second : kDefaultAudioRtpRateKhz;
  }
  // Extends the last frame's RTP time to now, so that it matches the NTP time in the same report.
  // Video captured 40 ms ago adds 90 * 40 = 3600 ticks. The sum wraps at 32 bits, as RTP
  // timestamps do.
  const uint32_t rtp_timestamp =
      timestamp_offset_ + last_rtp_timestamp_ +
      static_cast<uint32_t>(rate_khz * (clock_->NowMillis() - last_frame_capture_time_ms_));

  auto report = std::make_unique<rtcp::SenderReport>();
  report->SetSenderSsrc(ssrc_);
  report->SetNtp(ctx.now);
  report->SetRtpTimestamp(rtp_timestamp);
  report->SetPacketCount(ctx.feedback_state.packets_sent);
  report->SetOctetCount(static_cast<uint32_t>(ctx.feedback_state.media_bytes_sent));
  for (const auto& [ssrc, block] : report_blocks_) report->AddReportBlock(block);
  // The blocks belong to this report; the next one starts with an empty map that AddReportBlocks
  // fills again.
  report_blocks_.clear();
  return report;
}

std::unique_ptr<rtcp::RtcpPacket> RTCPSender::BuildRR(const RtcpContext&) {
  auto report = std::make_unique<rtcp::ReceiverReport>();
  report->SetSenderSsrc(ssrc_);
  for (const auto& [ssrc, block] : report_blocks_) report->AddReportBlock(block);
  report_blocks_.clear();

  // With the real-sequence-number reports the QoS engine takes the blocks instead of the peer.
  if (IsExtendedFecMode(fec_type_) && !report->report_blocks().empty() &&
      QivGlobalConfig::qos_config.enable_rr_real_sn_private_protocal.load(
          std::memory_order_relaxed) &&
      shared_state_ != nullptr && shared_state_->rr_relay != nullptr) {
    BytesCollector collector;
    // Large enough for the biggest RR: 8 bytes and 31 blocks of 24 make 752, so the report is
    // collected in one piece.
    uint8_t buffer[kWriteBufferSize];
    report->BuildExternalBuffer(buffer, sizeof(buffer), &collector);
    // Called while the sender's lock is held. The bytes belong to the local collector and are gone
    // once this function returns.
    shared_state_->rr_relay(audio_ ? "audio" : "video", 0, remote_ssrc_, collector.bytes.data(),
                            collector.bytes.size(), rr_relay_context_);
    // The peer still gets an RR, only without blocks. Returning null here would make
    // SendCompoundRTCP drop the whole compound.
    return std::make_unique<rtcp::ReceiverReport>();
  }
  return report;
}

std::unique_ptr<rtcp::RtcpPacket> RTCPSender::BuildSDES(const RtcpContext&) {
  const size_t length_cname = cname_.length();
  // A failed check ends the process. The limits in SetCNAME and AddMixedCNAME on name length and
  // number of entries keep both checks in this function satisfied.
  RTC_CHECK(length_cname < 256);
  auto sdes = std::make_unique<rtcp::Sdes>();
  sdes->AddCName(ssrc_, cname_);
  for (const auto& it : csrc_cnames_) RTC_CHECK(sdes->AddCName(it.first, it.second));
  return sdes;
}

// Asks the remote media source for a new picture. The count goes up when the packet is built,
// whether or not the send succeeds.
std::unique_ptr<rtcp::RtcpPacket> RTCPSender::BuildPLI(const RtcpContext&) {
  auto pli = std::make_unique<rtcp::Pli>();
  pli->SetSenderSsrc(ssrc_);
  pli->SetMediaSsrc(remote_ssrc_);
  rtcore::tracing::TraceInstant(kRtcpTraceCategory, "RTCPSender::PLI", nullptr, 0);
  ++packet_type_counter_.pli_packets;
  rtcore::tracing::TraceCounter(kRtcpTraceCategory, "RTCP_PLICount", ssrc_,
                                packet_type_counter_.pli_packets);
  return pli;
}

std::unique_ptr<rtcp::RtcpPacket> RTCPSender::BuildFIR(const RtcpContext&) {
  // A new number for each FIR lets the receiver tell a new request from a repeat of the last one.
  ++sequence_number_fir_;  // wraps at 256
  auto fir = std::make_unique<rtcp::Fir>();
  fir->SetSenderSsrc(ssrc_);
  fir->AddRequest(remote_ssrc_, sequence_number_fir_);
  rtcore::tracing::TraceInstant(kRtcpTraceCategory, "RTCPSender::FIR", nullptr, 0);
  ++packet_type_counter_.fir_packets;
  rtcore::tracing::TraceCounter(kRtcpTraceCategory, "RTCP_FIRCount", ssrc_,
                                packet_type_counter_.fir_packets);
  return fir;
}

std::unique_ptr<rtcp::RtcpPacket> RTCPSender::BuildNACK(const RtcpContext& ctx) {
  ++nack_marker_;  // wraps at 65536
  const bool marker =
      shared_state_ != nullptr && shared_state_->hwl_nack_sn.load(std::memory_order_relaxed);
  // A missing list counts as empty, so the loops below do not read through a null pointer.
  const size_t count = ctx.nack_size > 0 && ctx.nack_list != nullptr ? ctx.nack_size : 0;
  auto nack = std::make_unique<rtcp::Nack>();
  nack->SetSenderSsrc(ssrc_);
  nack->SetMediaSsrc(remote_ssrc_);
  // The packet is built once and sent several times, so the extra copies from NackCopies carry the
  // same marker, while the next NACK gets a new one.
  if (marker) {
    nack->SetPacketIds(ctx.nack_list, count, nack_marker_);
  } else {
    nack->SetPacketIds(ctx.nack_list, count);
  }
  std::string list = "[";
  for (size_t i = 0; i < count; ++i) {
    nack_stats_.ReportRequest(ctx.nack_list[i]);
    list += std::to_string(ctx.nack_list[i]) + ",";
  }
  list += "]";
  // These two are totals kept by nack_stats_ and are copied, not added; nack_packets is counted
  // here, once per packet.
  packet_type_counter_.nack_requests = nack_stats_.requests();
  packet_type_counter_.unique_nack_requests = nack_stats_.unique_requests();
  ++packet_type_counter_.nack_packets;

  int32_t loss = 0;
  int32_t bandwidth = 0;
  if (shared_state_ != nullptr) {
    loss = shared_state_->g_twcc_loss_rate().load(std::memory_order_relaxed);
    bandwidth = shared_state_->uplink_bandwidth_bps.load(std::memory_order_relaxed);
  }
  ZAMO_LOG(kLogVerbose) << "BuildNACK senderssrc:" << ssrc_ << " remote_ssrc:" << remote_ssrc_
                        << " nacksize:" << count << list << " is audio:" << audio_
                        << " loss rate:" << loss << " up bwe:" << bandwidth
                        << " hwl_nack_sn:" << marker << " this:" << static_cast<void*>(this);
  const std::string ranges = NackRanges(ctx.nack_list, static_cast<int32_t>(count));
  rtcore::tracing::TraceInstantText(kRtcpTraceCategory, "RTCPSender::NACK", "nacks",
                                    ranges.c_str());
  rtcore::tracing::TraceCounter(kRtcpTraceCategory, "RTCP_NACKCount", ssrc_,
                                packet_type_counter_.nack_packets);
  return nack;
}

std::unique_ptr<rtcp::RtcpPacket> RTCPSender::BuildRPSI(const RtcpContext& ctx) {
  if (ctx.feedback_state.send_payload_type == kPayloadTypeUnset) return nullptr;
  auto rpsi = std::make_unique<rtcp::Rpsi>();
  rpsi->SetSenderSsrc(ssrc_);
  rpsi->SetMediaSsrc(remote_ssrc_);
  rpsi->SetPayloadType(ctx.feedback_state.send_payload_type);
  // The generic value argument of SendRTCP carries the picture id.
  rpsi->SetPictureId(ctx.value);
  ZAMO_LOG(kLogVerbose) << "ctx.feedback_state_.send_payload_type="
                        << int{ctx.feedback_state.send_payload_type};
  // Splits the low 48 bits for the log: 0x800100020003 prints first bit 1, then 1, 2 and 3.
  ZAMO_LOG(kLogVerbose) << "BuildRPSI(), pid_id(rtcp_nat_str_)= " << ctx.value
                        << ". 1st bit=" << ((ctx.value >> 47) & 1)
                        << ",15bits=" << ((ctx.value >> 32) & 0x7FFF)
                        << ", 16bits(idrnr)=" << ((ctx.value >> 16) & 0xFFFF)
                        << ", last16bits=" << (ctx.value & 0xFFFF);
  return rpsi;
}

std::unique_ptr<rtcp::RtcpPacket> RTCPSender::BuildVBCM(const RtcpContext& ctx) {
  if (ctx.feedback_state.send_payload_type == kPayloadTypeUnset) return nullptr;
  auto vbcm = std::make_unique<rtcp::Vbcm>();
  vbcm->SetSenderSsrc(ssrc_);
  vbcm->SetMediaSsrc(remote_ssrc_);
  vbcm->SetVbcmString(ctx.value);
  // The log reads the value as 16 bits payload type, 16 bits length and 32 bits string:
  // 0x0060000400000001 prints 96, 4 and 1.
  ZAMO_LOG(kLogVerbose) << "BuildVBCM string=" << ctx.value << ", pt=" << (ctx.value >> 48)
                        << ", len=" << ((ctx.value >> 32) & 0xFFFF)
                        << ", str=" << (ctx.value & 0xFFFFFFFF);
  return vbcm;
}

std::unique_ptr<rtcp::RtcpPacket> RTCPSender::BuildREMB(const RtcpContext&) {
  auto remb = std::make_unique<rtcp::Remb>();
  remb->SetSenderSsrc(ssrc_);
  // Uses whatever SetREMBData stored last; with the persistent flag the same bitrate is repeated
  // until it changes.
  remb->SetBitrateBps(remb_bitrate_);
  remb->SetSsrcs(remb_ssrcs_);
  rtcore::tracing::TraceInstant(kRtcpTraceCategory, "RTCPSender::REMB", nullptr, 0);
  return remb;
}

std::unique_ptr<rtcp::RtcpPacket> RTCPSender::BuildBYE(const RtcpContext&) {
  auto bye = std::make_unique<rtcp::Bye>();
  bye->SetSenderSsrc(ssrc_);
  bye->SetCsrcs(csrcs_);
  return bye;
}

std::unique_ptr<rtcp::RtcpPacket> RTCPSender::BuildAPP(const RtcpContext&) {
  auto app = std::make_unique<rtcp::App>();
  app->SetSsrc(ssrc_);
  app->SetSubType(app_sub_type_);
  app->SetName(app_name_);
  // SetApplicationSpecificData has already ensured a size that is a multiple of 4.
  app->SetData(app_data_.data(), app_data_.size());
  return app;
}

// Returns a request only when it could change something. Null covers a missing module, a limit
// already in force, a request that would stay outside the bounding set, and a bitrate of 0.
std::unique_ptr<rtcp::RtcpPacket> RTCPSender::BuildTMMBR(const RtcpContext& ctx) {
  if (ctx.feedback_state.module == nullptr) return nullptr;
  bool tmmbr_owner = false;
  std::vector<rtcp::TmmbItem> candidates = ctx.feedback_state.module->BoundingSet(&tmmbr_owner);
  if (!candidates.empty()) {
    for (const rtcp::TmmbItem& candidate : candidates) {
      // The same request is already in force.
      if (candidate.bitrate_bps() == tmmbr_send_bps_ &&
          candidate.packet_overhead() == packet_oh_send_) {
        return nullptr;
      }
    }
    // An owner of an entry in the set skips this test, so it can replace its own earlier limit.
    if (!tmmbr_owner) {
      // Only a request that would enter the bounding set is worth sending.
      candidates.emplace_back(ssrc_, tmmbr_send_bps_, packet_oh_send_);
      const std::vector<rtcp::TmmbItem> bounding =
          TMMBRHelp::FindBoundingSet(std::move(candidates));
      if (!TMMBRHelp::IsOwner(bounding, ssrc_)) return nullptr;
    }
  }
  if (tmmbr_send_bps_ == 0) return nullptr;
  auto tmmbr = std::make_unique<rtcp::Tmmbr>();
  tmmbr->SetSenderSsrc(ssrc_);
  // The item names the remote stream to be limited, whereas the candidate above used the local
  // SSRC because there it identifies the requester.
  tmmbr->AddTmmbr(rtcp::TmmbItem(remote_ssrc_, tmmbr_send_bps_, packet_oh_send_));
  return tmmbr;
}

std::unique_ptr<rtcp::RtcpPacket> RTCPSender::BuildTMMBN(const RtcpContext&) {
  auto tmmbn = std::make_unique<rtcp::Tmmbn>();
  tmmbn->SetSenderSsrc(ssrc_);
  for (const rtcp::TmmbItem& item : tmmbn_to_send_) {
    // Entries without a bitrate are left out; the packet is sent even if none remain.
    if (item.bitrate_bps() > 0) tmmbn->AddTmmbr(item);
  }
  return tmmbn;
}

// Puts the XR blocks that currently apply into one packet. The allocation and the VoIP metric are
// cleared once written, while the other two depend on the state at each send.
std::unique_ptr<rtcp::RtcpPacket> RTCPSender::BuildExtendedReports(const RtcpContext& ctx) {
  auto xr = std::make_unique<rtcp::ExtendedReports>();
  xr->SetSenderSsrc(ssrc_);
  // The reference time is for a side that sends no media; a sender gives its NTP time in the SR.
  if (!sending_ && xr_send_receiver_reference_time_enabled_) {
    rtcp::Rrtr rrtr;
    rrtr.SetNtp(ctx.now);
    xr->SetRrtr(rrtr);
  }
  if (ctx.feedback_state.has_last_xr_rr) {
    const FeedbackState::XrReceiveTimeInfo& info = ctx.feedback_state.last_xr_rr;
    xr->AddDlrrItem(rtcp::DlrrItem{info.ssrc, info.last_rr, info.delay_since_last_rr});
  }
  if (video_bitrate_allocation_) {
    rtcp::TargetBitrate target_bitrate;
    for (size_t sl = 0; sl < BitrateAllocation::kMaxSpatialLayers; ++sl) {
      for (size_t tl = 0; tl < BitrateAllocation::kMaxTemporalStreams; ++tl) {
        const uint32_t layer_bps = video_bitrate_allocation_->GetBitrate(sl, tl);
        // Layers at 0 are left out. The rest are given in whole kbps, so 150500 bps becomes 150.
        if (layer_bps > 0) {
          target_bitrate.AddTargetBitrate(static_cast<uint8_t>(sl), static_cast<uint8_t>(tl),
                                          layer_bps / 1000);
        }
      }
    }
    xr->SetTargetBitrate(target_bitrate);
    video_bitrate_allocation_.reset();
  }
  if (xr_voip_metric_) {
    rtcp::VoipMetric voip;
    voip.SetMediaSsrc(remote_ssrc_);
    voip.SetVoipMetric(*xr_voip_metric_);
    xr->SetVoipMetric(voip);
    xr_voip_metric_.reset();
  }
  return xr;
}

// Sends one packet at once, outside the compound and without touching flags or counters. It
// succeeds only if the packet could be built and the transport took each datagram, unlike a
// compound, where one accepted datagram is enough.
bool RTCPSender::SendStandalone(const rtcp::RtcpPacket& packet) {
  class Sender : public rtcp::RtcpPacket::PacketReadyCallback {
   public:
    explicit Sender(Transport* transport) : transport_(transport) {}
    void OnPacketReady(uint8_t* data, size_t length) override {
      // Once set, the failure stays, even if later datagrams of the same packet go through.
      if (transport_ == nullptr || !transport_->SendRtcp(data, length)) send_failure = true;
    }
    bool send_failure = false;

   private:
    Transport* const transport_;
  };
  size_t max_packet_size;
  {
    rtc::ScopedCriticalSection lock(&critical_section_rtcp_sender_);
    if (method_ == RtcpMode::kOff) return false;
    max_packet_size = max_packet_size_;
  }
  Sender sender(transport_);
  uint8_t buffer[kWriteBufferSize];
  // SetMaxRtpPacketSize refuses limits above the size of this buffer. The build comes first in the
  // condition because it is what triggers the sends that set send_failure.
  return packet.BuildExternalBuffer(buffer, max_packet_size, &sender) && !sender.send_failure;
}

bool RTCPSender::SendFeedbackPacket(const rtcp::TransportFeedback& packet) {
  return SendStandalone(packet);
}

bool RTCPSender::SendSnfsPacket(const rtcp::Snfs& packet) { return SendStandalone(packet); }

bool RTCPSender::SendSnfsAck(const SnfsAck& ack) {
  rtcp::Snfs snfs;
  snfs.SetMsgType(rtcp::Snfs::kMsgTypeAck);
  snfs.SetMsgId(ack.msg_id);
  snfs.SetValue(ack.value);
  snfs.SetMediaSsrc(ack.media_ssrc);
  // SSRC() takes the lock and releases it again before SendSnfsPacket takes it for its own reads.
  const uint32_t local_ssrc = SSRC();
  snfs.SetSenderSsrc(local_ssrc);
  ZAMO_LOG(kLogVerbose) << "Snfs acknowledged m_ssrc " << ack.media_ssrc << " s_ssrc " << local_ssrc
                        << " msgid " << ack.msg_id;
  return SendSnfsPacket(snfs);
}

void RTCPSender::SetFlag(uint32_t type, bool is_volatile) {
  // The kinds of extended report share one flag, because a single builder writes them into one
  // packet.
  if (type & kRtcpAnyExtendedReports) type = kRtcpAnyExtendedReports;
  // emplace leaves an existing entry as it is, so the first setting wins: a one-time request for
  // REMB does not turn its persistent flag into a volatile one.
  report_flags_.emplace(type, is_volatile);
}

bool RTCPSender::IsFlagPresent(uint32_t type) const { return report_flags_.count(type) > 0; }

// Returns true only if a flag was removed. A persistent flag gives false and stays, unless forced
// is set.
bool RTCPSender::ConsumeFlag(uint32_t type, bool forced) {
  auto it = report_flags_.find(type);
  if (it == report_flags_.end() || !(it->second || forced)) return false;
  report_flags_.erase(it);
  return true;
}

// Persistent flags do not count, so this can be true while report_flags_ still has entries.
bool RTCPSender::AllVolatileFlagsConsumed() const {
  return std::none_of(report_flags_.begin(), report_flags_.end(),
                      [](const auto& flag) { return flag.second; });
}

}  // namespace rtcore_qos
