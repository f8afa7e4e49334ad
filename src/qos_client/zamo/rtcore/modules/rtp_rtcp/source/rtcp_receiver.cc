/*
 * Parses compound RTCP packets block by block and turns them into stored receiver state and
 * observer callbacks. IncomingPacket works in two phases: ParseCompoundPacket, holding
 * rtcp_receiver_lock_, hands blocks to handlers that update members and fill a PacketInformation,
 * then TriggerCallbacksFromRtcpPacket acts on that record after the lock is released. The getters
 * take the same lock and read what the handlers left behind. feedbacks_lock_ covers the statistics
 * callback and ltr_lock_ the recovery counters; where locks nest, feedbacks_lock_ is taken inside
 * rtcp_receiver_lock_. No timer runs here: stale reports and limits expire only when
 * RtcpRrTimeout, RtcpRrSequenceNumberTimeout, TmmbrReceived or UpdateTmmbrTimers is called.
 */
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtcp_receiver.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "common/rtc_records/qiv_global_config.h"
#include "common/rtcore/rtc_base/clock.h"
#include "common/rtcore/rtc_base/trace_event.h"
#include "qos_client/zamo/rtcore/common_types/engine_config.h"
#include "qos_client/zamo/rtcore/common_types/zamo_log.h"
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
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/tmmbr_help.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/vbcm.h"

namespace rtcore_qos {
namespace {

constexpr int64_t kSkippedWarningPeriodMs = 10000;
// A TMMBR peer goes stale after five regular audio report intervals.
constexpr int64_t kTmmbrTimeoutMs = 5 * 5000;
// A FIR repeated within this time of the previous one asks for the same key frame.
constexpr int64_t kMinFirIntervalMs = 17;
// Number of report intervals that may pass before RtcpRrTimeout and RtcpRrSequenceNumberTimeout
// report a timeout.
constexpr int kRrTimeoutIntervals = 3;
// Splits RPSI picture ids in two: ids at or above this value are recovery requests, smaller ones
// carry an IDR number in bits 16 to 31.
constexpr uint64_t kLtrRequestBit = uint64_t{1} << 47;
constexpr int64_t kLtrSummaryPeriodMs = 2000;
constexpr uint8_t kVbcmStreamControl = 6;
constexpr uint8_t kVbcmQualityMode = 5;

// The synthesised RPSI that asks the local encoder to recover from a long-term reference.
uint64_t LtrRecoveryRequest(uint16_t idr_number) {
  // The IDR number goes into bits 16 to 31, where HandleRpsi also looks for it, and the low 16
  // bits hold 1, or 0xFFFF when the IDR number is 0xFFFF. For example 5 gives 0x800000050001 and
  // 0xFFFF gives 0x8000FFFFFFFF. Widening to 64 bits first matters, since 65535 * 65536 does not
  // fit in a 32-bit int.
  return kLtrRequestBit + uint64_t{idr_number} * 65536 + (idr_number == 0xFFFF ? 0xFFFF : 1);
}

}  // namespace

// The observers, owner and shared_state may be null, as their uses are guarded by null checks, but
// clock must be valid because it is read right here. Starting the warning time at construction
// holds back the first skipped-block warning for a full period.
RTCPReceiver::RTCPReceiver(rtcore::Clock* clock, bool receiver_only,
                           RtcpPacketTypeCounterObserver* packet_type_counter_observer,
                           RtcpBandwidthObserver* rtcp_bandwidth_observer,
                           RtcpIntraFrameObserver* rtcp_intra_frame_observer,
                           TransportFeedbackObserver* transport_feedback_observer,
                           BitrateAllocationObserver* bitrate_allocation_observer,
                           ModuleRtpRtcp* owner, EngineConfig* shared_state)
    : clock_(clock),
      receiver_only_(receiver_only),
      rtp_rtcp_(owner),
      shared_state_(shared_state),
      packet_type_counter_observer_(packet_type_counter_observer),
      rtcp_bandwidth_observer_(rtcp_bandwidth_observer),
      rtcp_intra_frame_observer_(rtcp_intra_frame_observer),
      transport_feedback_observer_(transport_feedback_observer),
      bitrate_allocation_observer_(bitrate_allocation_observer),
      last_skipped_packets_warning_ms_(clock->NowMillis()) {}

RTCPReceiver::~RTCPReceiver() = default;

// Returns false for an empty packet or one whose first block has no valid header; no callbacks run
// then. A packet that goes bad further on still returns true and is acted on with the blocks read
// up to that point.
bool RTCPReceiver::IncomingPacket(const uint8_t* packet, size_t packet_size) {
  if (packet_size == 0) {
    ZAMO_LOG(kLogWarning) << "Incoming empty RTCP packet";
    return false;
  }
  // Lives on the stack for this one packet, so the callback phase can read it without a lock.
  PacketInformation packet_information;
  if (!ParseCompoundPacket(packet, packet + packet_size, &packet_information)) return false;
  TriggerCallbacksFromRtcpPacket(packet_information);
  return true;
}

bool RTCPReceiver::ParseCompoundPacket(const uint8_t* begin, const uint8_t* end,
                                       PacketInformation* info) {
  // Held for the whole parse, so a getter on another thread sees the state before or after a
  // compound packet and not halfway through it. The handlers rely on this lock and do not take it
  // themselves.
  rtc::ScopedCriticalSection lock(&rtcp_receiver_lock_);
  rtcp::CommonHeader block;
  // The loop ends on equality, so it depends on NextPacket landing exactly on end after the last
  // block.
  for (const uint8_t* next = begin; next != end; next = block.NextPacket()) {
    if (!block.Parse(next, static_cast<size_t>(end - next))) {
      // Without a first valid header nothing has been handled, so the packet is rejected. After a
      // later bad header the position of the next block is unknown, so parsing stops, but the
      // effects of earlier blocks stay.
      if (next == begin) {
        ZAMO_LOG(kLogWarning) << "Incoming invalid RTCP packet";
        return false;
      }
      ++num_skipped_packets_;
      break;
    }
    // -1 means that no packet has been counted yet, so the time is set once, by the first block
    // with a valid header.
    if (packet_type_counter_.first_packet_time_ms == -1) {
      packet_type_counter_.first_packet_time_ms = clock_->NowMillis();
    }
    switch (block.type()) {
      case rtcp::SenderReport::kPacketType:
        HandleSenderReport(block, info);
        break;
      case rtcp::ReceiverReport::kPacketType:
        HandleReceiverReport(block, info);
        break;
      case rtcp::Sdes::kPacketType:
        HandleSdes(block, info);
        break;
      case rtcp::Bye::kPacketType:
        HandleBye(block);
        break;
      case rtcp::ExtendedReports::kPacketType:
        HandleXr(block, info);
        break;
      case rtcp::Rtpfb::kPacketType:
        switch (block.fmt()) {
          case rtcp::Nack::kFeedbackMessageType:
            HandleNack(block, info);
            break;
          case rtcp::Tmmbr::kFeedbackMessageType:
            HandleTmmbr(block, info);
            break;
          case rtcp::Tmmbn::kFeedbackMessageType:
            HandleTmmbn(block, info);
            break;
          case rtcp::RapidResyncRequest::kFeedbackMessageType:
            HandleSrReq(block, info);
            break;
          case rtcp::TransportFeedback::kFeedbackMessageType:
            HandleTransportFeedback(block, info);
            break;
          default:
            ++num_skipped_packets_;
            break;
        }
        break;
      case rtcp::Psfb::kPacketType:
        switch (block.fmt()) {
          case rtcp::Pli::kFeedbackMessageType:
            HandlePli(block, info);
            break;
          case rtcp::Rpsi::kFeedbackMessageType:
            HandleRpsi(block, info);
            break;
          case rtcp::Fir::kFeedbackMessageType:
            HandleFir(block, info);
            break;
          case rtcp::Vbcm::kFeedbackMessageType:
            HandleVbcm(block, info);
            break;
          case rtcp::Remb::kFeedbackMessageType:
            HandleRemb(block, info);
            break;
          case rtcp::Snfs::kFeedbackMessageType:
            HandleSnfs(block, info);
            break;
          default:
            ++num_skipped_packets_;
            break;
        }
        break;
      default:  // APP and unknown types
        ++num_skipped_packets_;
        break;
    }
  }

  if (packet_type_counter_observer_ != nullptr) {
    packet_type_counter_observer_->RtcpPacketTypesCounterUpdated(main_ssrc_, packet_type_counter_);
  }
  const int64_t now_ms = clock_->NowMillis();
  if (num_skipped_packets_ > 0 &&
      now_ms - last_skipped_packets_warning_ms_ >= kSkippedWarningPeriodMs) {
    last_skipped_packets_warning_ms_ = now_ms;
    ZAMO_LOG(kLogWarning) << num_skipped_packets_
                          << " RTCP blocks were skipped due to being malformed or of "
                             "unrecognized/unsupported type, during the past "
                          << kSkippedWarningPeriodMs / 1000 << " second period.";
  }
  return true;
}

// Counts a report from a peer as a sign of life for its TMMBR record, so UpdateTmmbrTimers does
// not expire it. It creates no record, because a peer that has sent neither TMMBR nor TMMBN has
// nothing to keep alive.
void RTCPReceiver::TouchTmmbrInformation(uint32_t remote_ssrc) {
  auto it = tmmbr_infos_.find(remote_ssrc);
  if (it != tmmbr_infos_.end()) it->second.last_time_received_ms = clock_->NowMillis();
}

void RTCPReceiver::HandleSenderReport(const rtcp::CommonHeader& block, PacketInformation* info) {
  rtcp::SenderReport sender_report;
  if (!sender_report.Parse(block)) {
    ++num_skipped_packets_;
    return;
  }
  const uint32_t remote_ssrc = sender_report.sender_ssrc();
  info->remote_ssrc = remote_ssrc;
  TouchTmmbrInformation(remote_ssrc);
  rtcore::tracing::TraceInstant(kRtcpTraceCategory, "SR", "remote_ssrc", remote_ssrc, "ssrc",
                                main_ssrc_);
  // Sender info is kept just for the configured remote SSRC, so an SR from another source cannot
  // overwrite what NTP and SenderInfoReceived return.
  if (remote_ssrc == remote_ssrc_) {
    info->packet_type_flags |= kRtcpSr;
    remote_sender_info_.ntp_seconds = sender_report.ntp().seconds();
    remote_sender_info_.ntp_fraction = sender_report.ntp().fractions();
    remote_sender_info_.rtp_timestamp = sender_report.rtp_timestamp();
    remote_sender_info_.send_packet_count = sender_report.sender_packet_count();
    remote_sender_info_.send_octet_count = sender_report.sender_octet_count();
    // Local arrival time as a 64-bit NTP value. Being nonzero also tells NTP and
    // SenderInfoReceived that an SR has been received.
    last_received_sr_ntp_ = clock_->NowNtp().value();
  } else {
    // An SR of another source counts as an RR here.
    info->packet_type_flags |= kRtcpRr;
  }
  // Report blocks are processed whoever sent the SR, since they describe our streams and not the
  // sender's.
  for (const rtcp::ReportBlock& report_block : sender_report.report_blocks()) {
    HandleReportBlock(report_block, info, remote_ssrc);
  }
}

void RTCPReceiver::HandleReceiverReport(const rtcp::CommonHeader& block, PacketInformation* info) {
  rtcp::ReceiverReport receiver_report;
  if (!receiver_report.Parse(block)) {
    ++num_skipped_packets_;
    return;
  }
  // Refreshed by RR blocks but not by report blocks inside an SR, which matters to RtcpRrTimeout.
  last_received_rr_ms_ = clock_->NowMillis();
  const uint32_t remote_ssrc = receiver_report.sender_ssrc();
  info->remote_ssrc = remote_ssrc;
  TouchTmmbrInformation(remote_ssrc);
  rtcore::tracing::TraceInstant(kRtcpTraceCategory, "RR", "remote_ssrc", remote_ssrc, "ssrc",
                                main_ssrc_);
  info->packet_type_flags |= kRtcpRr;
  for (const rtcp::ReportBlock& report_block : receiver_report.report_blocks()) {
    HandleReportBlock(report_block, info, remote_ssrc);
  }
}

void RTCPReceiver::HandleReportBlock(const rtcp::ReportBlock& report_block, PacketInformation* info,
                                     uint32_t remote_ssrc) {
  // Blocks about other sources are not ours to act on.
  if (registered_ssrcs_.count(report_block.source_ssrc()) == 0) return;

  // Indexed first by the stream reported on and then by the reporter, so two receivers of one
  // stream keep separate loss and RTT figures. The entry is created at the first report and
  // dropped by a BYE from that reporter.
  ReportBlockWithRtt* entry = &received_report_blocks_[report_block.source_ssrc()][remote_ssrc];
  RTCPReportBlock& stored = entry->report_block;
  stored.sender_ssrc = remote_ssrc;
  stored.source_ssrc = report_block.source_ssrc();
  stored.fraction_lost = report_block.fraction_lost();
  stored.packets_lost = report_block.cumulative_lost();
  // Must run before the stored number is overwritten below. Only a strict increase counts as
  // progress, so a peer that keeps reporting the same highest number lets
  // RtcpRrSequenceNumberTimeout fire although its reports still arrive.
  if (report_block.extended_high_seq_num() > stored.extended_highest_sequence_number) {
    last_increased_sequence_number_ms_ = clock_->NowMillis();
  }
  stored.extended_highest_sequence_number = report_block.extended_high_seq_num();
  stored.jitter = report_block.jitter();
  stored.last_sender_report_timestamp = report_block.last_sr();
  stored.delay_since_last_sender_report = report_block.delay_since_last_sr();

  int64_t rtt_ms = 0;
  const uint32_t send_time = report_block.last_sr();
  // A last_sr of zero means the reporter has not yet received an SR from us, so there is no send
  // time to measure from. The RTT then stays 0 and the statistics are left alone.
  if (!receiver_only_ && send_time != 0) {
    const uint32_t delay = report_block.delay_since_last_sr();
    const uint32_t receive_time = CompactNtp(clock_->NowNtp().value());
    // The times are compact NTP, in units of 1/65536 second. With receive_time 0x00030000, delay
    // 0x00010000 and send_time 0x00018000 the result is 0x8000, half a second. Unsigned
    // subtraction keeps this right when the 32-bit clock wraps between sending and receiving.
    rtt_ms = CompactNtpRttToMs(receive_time - delay - send_time);
    entry->max_rtt_ms = std::max(rtt_ms, entry->max_rtt_ms);
    // The first sample has to seed the minimum, or the initial value could win over real samples.
    // That is why num_rtts is incremented after this line.
    entry->min_rtt_ms = entry->num_rtts == 0 ? rtt_ms : std::min(rtt_ms, entry->min_rtt_ms);
    entry->last_rtt_ms = rtt_ms;
    entry->sum_rtt_ms += rtt_ms;
    ++entry->num_rtts;
  }
  rtcore::tracing::TraceCounter(kRtcpTraceCategory, "RR_RTT", report_block.source_ssrc(), rtt_ms);
  // Each accepted block overwrites this, so the packet ends up with the RTT of its last accepted
  // block, or 0 if that block had no usable send time.
  info->rtt_ms = rtt_ms;
  info->report_blocks.push_back(stored);
}

void RTCPReceiver::HandleSdes(const rtcp::CommonHeader& block, PacketInformation* info) {
  rtcp::Sdes sdes;
  if (!sdes.Parse(block)) {
    ++num_skipped_packets_;
    return;
  }
  for (const rtcp::Sdes::Chunk& chunk : sdes.chunks()) {
    received_cnames_[chunk.ssrc] = chunk.cname;
    // Taken while ParseCompoundPacket holds rtcp_receiver_lock_. Code holding feedbacks_lock_ must
    // therefore not go on to take rtcp_receiver_lock_, or two threads could deadlock. The callback
    // itself runs with both locks held.
    rtc::ScopedCriticalSection lock(&feedbacks_lock_);
    if (stats_callback_ != nullptr) stats_callback_->CNameChanged(chunk.cname.c_str(), chunk.ssrc);
  }
  info->packet_type_flags |= kRtcpSdes;
}

// Forgets the departing peer as a reporter, FIR sender and CNAME owner. The map keys are SSRCs, so
// erasing one that was not stored does nothing.
void RTCPReceiver::HandleBye(const rtcp::CommonHeader& block) {
  rtcp::Bye bye;
  if (!bye.Parse(block)) {
    ++num_skipped_packets_;
    return;
  }
  const uint32_t sender = bye.sender_ssrc();
  for (auto& [source, blocks] : received_report_blocks_) blocks.erase(sender);
  auto tmmbr = tmmbr_infos_.find(sender);
  // The record is only marked here. UpdateTmmbrTimers erases it once its time has run out, so the
  // peer's limits still go through the expiry path that tells the caller about the change.
  if (tmmbr != tmmbr_infos_.end()) tmmbr->second.ready_for_delete = true;
  last_fir_.erase(sender);
  received_cnames_.erase(sender);
  // Zero means no value, so GetAndResetXrRrRtt returns false until another DLRR item gives a new
  // RTT.
  xr_rr_rtt_ms_ = 0;
}

void RTCPReceiver::HandleXr(const rtcp::CommonHeader& block, PacketInformation* info) {
  rtcp::ExtendedReports xr;
  if (!xr.Parse(block)) {
    ++num_skipped_packets_;
    return;
  }
  // Keeps the peer's reference time together with its local arrival time.
  // LastReceivedXrReferenceTimeInfo needs both to work out how long ago the report came in.
  if (xr.rrtr()) {
    remote_time_info_.ssrc = xr.sender_ssrc();
    remote_time_info_.last_rr = CompactNtp(xr.rrtr()->ntp().value());
    last_received_xr_ntp_ = clock_->NowNtp().value();
  }
  for (const rtcp::DlrrItem& item : xr.dlrr().sub_blocks()) {
    if (registered_ssrcs_.count(item.ssrc) == 0) continue;
    // An RTT is computed only if SetXrRrtrStatus has enabled it. A last_rr of zero means the peer
    // has received no reference time from us, so there is nothing to subtract.
    if (!xr_rrtr_status_ || item.last_rr == 0) continue;
    const uint32_t now = CompactNtp(clock_->NowNtp().value());
    // Same arithmetic as in HandleReportBlock, but based on our reference time report, so it also
    // gives an RTT to a side that sends no media. If several items qualify, the last one wins.
    xr_rr_rtt_ms_ = CompactNtpRttToMs(now - item.delay_since_last_rr - item.last_rr);
  }
  if (xr.target_bitrate()) {
    BitrateAllocation allocation;
    for (const auto& item : xr.target_bitrate()->GetTargetBitrates()) {
      // The layer indices come straight from the packet, so they are checked before they reach
      // SetBitrate. A bad item is dropped on its own and the remaining ones still count.
      if (item.spatial_layer >= BitrateAllocation::kMaxSpatialLayers ||
          item.temporal_layer >= BitrateAllocation::kMaxTemporalStreams) {
        ZAMO_LOG(kLogWarning) << "Invalid layer in XR target bitrate pack: spatial index "
                              << int{item.spatial_layer} << ", temporal index "
                              << int{item.temporal_layer} << ", dropping.";
        continue;
      }
      allocation.SetBitrate(item.spatial_layer, item.temporal_layer,
                            item.target_bitrate_kbps * 1000);
    }
    // Set even if no item was accepted, so the presence of a target bitrate block is enough to
    // make the observer run.
    info->target_bitrate_allocation = allocation;
  }
}

void RTCPReceiver::HandleNack(const rtcp::CommonHeader& block, PacketInformation* info) {
  rtcp::Nack nack;
  if (!nack.Parse(block)) {
    ++num_skipped_packets_;
    return;
  }
  // A NACK asks for packets we sent, so it means nothing to a receive-only instance or for another
  // stream.
  if (receiver_only_ || nack.media_ssrc() != main_ssrc_) return;
  // Appends, so several NACK blocks in one compound packet reach OnReceivedNack as a single list.
  info->nack_sequence_numbers.insert(info->nack_sequence_numbers.end(), nack.packet_ids().begin(),
                                     nack.packet_ids().end());
  for (uint16_t sequence_number : nack.packet_ids()) nack_stats_.ReportRequest(sequence_number);
  if (!nack.packet_ids().empty()) {
    info->packet_type_flags |= kRtcpNack;
    ++packet_type_counter_.nack_packets;
    packet_type_counter_.nack_requests = nack_stats_.requests();
    packet_type_counter_.unique_nack_requests = nack_stats_.unique_requests();
  }
}

// Creates the record on first contact and refreshes its time, so both TMMBR and TMMBN keep a
// peer's limits from expiring.
RTCPReceiver::TmmbrInformation* RTCPReceiver::GetOrCreateTmmbrInfo(uint32_t remote_ssrc) {
  TmmbrInformation* tmmbr_info = &tmmbr_infos_[remote_ssrc];
  tmmbr_info->last_time_received_ms = clock_->NowMillis();
  return tmmbr_info;
}

void RTCPReceiver::HandleTmmbr(const rtcp::CommonHeader& block, PacketInformation* info) {
  rtcp::Tmmbr tmmbr;
  if (!tmmbr.Parse(block)) {
    ++num_skipped_packets_;
    return;
  }
  const uint32_t sender_ssrc = tmmbr.sender_ssrc();
  // A nonzero media SSRC names the requester; otherwise it is the packet sender. One sender can
  // thus hold limits for several requesters without them overwriting each other.
  const uint32_t requester = tmmbr.media_ssrc() != 0 ? tmmbr.media_ssrc() : sender_ssrc;
  for (const rtcp::TmmbItem& request : tmmbr.items()) {
    // Skips items meant for other streams, and a zero bitrate, which is not stored as a limit.
    if (request.ssrc() != main_ssrc_ || request.bitrate_bps() == 0) continue;
    TmmbrInformation* tmmbr_info = GetOrCreateTmmbrInfo(sender_ssrc);
    TimedTmmbrItem* entry = &tmmbr_info->tmmbr[requester];
    // The item arrives carrying our SSRC as its target and is stored with the requester's SSRC
    // instead, so the bounding set built from it shows whose limit applies.
    entry->tmmbr_item = rtcp::TmmbItem(requester, request.bitrate_bps(), request.packet_overhead());
    entry->last_updated_ms = clock_->NowMillis();
    info->packet_type_flags |= kRtcpTmmbr;
    // Only the first matching item of a block is used.
    break;
  }
}

void RTCPReceiver::HandleTmmbn(const rtcp::CommonHeader& block, PacketInformation* info) {
  rtcp::Tmmbn tmmbn;
  if (!tmmbn.Parse(block)) {
    ++num_skipped_packets_;
    return;
  }
  // Replaces the peer's previous list as a whole, so an empty TMMBN clears it. BoundingSet reads
  // this list back.
  GetOrCreateTmmbrInfo(tmmbn.sender_ssrc())->tmmbn = tmmbn.items();
  info->packet_type_flags |= kRtcpTmmbn;
}

void RTCPReceiver::HandleSrReq(const rtcp::CommonHeader& block, PacketInformation* info) {
  rtcp::RapidResyncRequest sr_req;
  if (!sr_req.Parse(block)) {
    ++num_skipped_packets_;
    return;
  }
  info->packet_type_flags |= kRtcpSrReq;
}

void RTCPReceiver::HandleTransportFeedback(const rtcp::CommonHeader& block,
                                           PacketInformation* info) {
  auto feedback = std::make_unique<rtcp::TransportFeedback>();
  if (!feedback->Parse(block)) {
    ++num_skipped_packets_;
    return;
  }
  info->packet_type_flags |= kRtcpTransportFeedback;
  // Ownership moves to the packet record; a second feedback block in the same compound packet
  // replaces the first.
  info->transport_feedback = std::move(feedback);
}

void RTCPReceiver::HandlePli(const rtcp::CommonHeader& block, PacketInformation* info) {
  rtcp::Pli pli;
  if (!pli.Parse(block)) {
    ++num_skipped_packets_;
    return;
  }
  if (pli.media_ssrc() != main_ssrc_) return;
  rtcore::tracing::TraceInstant(kRtcpTraceCategory, "PLI", nullptr, 0);
  ++packet_type_counter_.pli_packets;
  info->packet_type_flags |= kRtcpPli;
}

void RTCPReceiver::HandleRpsi(const rtcp::CommonHeader& block, PacketInformation* info) {
  rtcp::Rpsi rpsi;
  if (!rpsi.Parse(block)) {
    ++num_skipped_packets_;
    return;
  }
  ZAMO_LOG(kLogVerbose) << "RTCPReceiver::HandleRpsi(), rpsi.media_ssrc=" << rpsi.media_ssrc()
                        << ", main_ssrc_=" << main_ssrc_;
  if (rpsi.media_ssrc() != main_ssrc_) return;
  const uint64_t picture_id = rpsi.picture_id();
  info->rpsi_picture_id = picture_id;
  // Ids from 2^47 up are recovery requests and hold a frame number in the low 16 bits. Smaller ids
  // update the IDR number that later synthesised requests use: 0x00050003, for example, sets it to
  // 5. Both kinds set the same flag, and TriggerCallbacksFromRtcpPacket tells them apart by the
  // same comparison.
  if (picture_id >= kLtrRequestBit) {
    // A recovery request from the remote receiver: the last frame it decoded correctly.
    last_correct_frame_number_ = static_cast<uint16_t>(picture_id);
  } else {
    idr_number_ = static_cast<uint16_t>(picture_id >> 16);
  }
  info->packet_type_flags |= kRtcpRpsi;
  ZAMO_LOG(kLogVerbose) << "Received rpsi feedback.";
}

void RTCPReceiver::HandleFir(const rtcp::CommonHeader& block, PacketInformation* info) {
  rtcp::Fir fir;
  if (!fir.Parse(block)) {
    ++num_skipped_packets_;
    return;
  }
  const int64_t now_ms = clock_->NowMillis();
  for (const rtcp::Fir::Request& request : fir.requests()) {
    if (request.ssrc != main_ssrc_) continue;
    // Counts each FIR entry for our stream, including repeats that lead to no key frame request.
    ++packet_type_counter_.fir_packets;
    // emplace leaves an existing entry untouched, so the checks below compare with the last
    // accepted request. If number 7 was accepted at 1000 ms, number 8 at 1010 ms is ignored for
    // coming within 17 ms, while number 8 at 1020 ms is accepted and stored.
    auto [it, inserted] =
        last_fir_.emplace(fir.sender_ssrc(), LastFirStatus{now_ms, request.seq_nr});
    if (!inserted) {
      // A repeated sequence number, or a request right after the last, asks for the same key
      // frame.
      if (it->second.sequence_number == request.seq_nr) continue;
      if (now_ms - it->second.request_ms < kMinFirIntervalMs) continue;
      it->second = LastFirStatus{now_ms, request.seq_nr};
    }
    info->packet_type_flags |= kRtcpFir;
  }
}

void RTCPReceiver::HandleVbcm(const rtcp::CommonHeader& block, PacketInformation* info) {
  rtcp::Vbcm vbcm;
  if (!vbcm.Parse(block)) {
    ++num_skipped_packets_;
    return;
  }
  ZAMO_LOG(kLogVerbose) << "RTCPReceiver::HandleVbcm(), vbcm.media_ssrc=" << vbcm.media_ssrc()
                        << ", main_ssrc_=" << main_ssrc_ << "vbcm pt=" << int{vbcm.payload_type()}
                        << ", len=" << vbcm.length() << ", octstr=" << vbcm.octet_string();
  if (vbcm.media_ssrc() != main_ssrc_) return;
  // Zero stands for no recognised mode. The flag is set below even then, so the observer can be
  // called with 0.
  info->vbcm_value = 0;
  if (vbcm.payload_type() == kVbcmStreamControl && vbcm.length() == 1 && vbcm.octet_string() == 0) {
    info->vbcm_stop_three_streams = true;
  } else if (vbcm.payload_type() == kVbcmQualityMode && vbcm.length() == 1 &&
             vbcm.octet_string() <= 1) {
    // Shifts the received 0 or 1 to 1 or 2, which keeps 0 free for the unrecognised case.
    info->vbcm_value = static_cast<uint8_t>(vbcm.octet_string() + 1);
  }
  info->packet_type_flags |= kRtcpVbcm;
  ZAMO_LOG(kLogVerbose) << "Received vbcm feedback.";
}

void RTCPReceiver::HandleRemb(const rtcp::CommonHeader& block, PacketInformation* info) {
  rtcp::Remb remb;
  if (!remb.Parse(block)) {
    ++num_skipped_packets_;
    return;
  }
  info->packet_type_flags |= kRtcpRemb;
  // Clamps before narrowing. An estimate of 5000000000 bps becomes 4294967295, whereas a bare cast
  // would wrap it to 705032704 and report far too little bandwidth.
  info->receiver_estimated_max_bitrate_bps = static_cast<uint32_t>(
      std::min<uint64_t>(remb.bitrate_bps(), std::numeric_limits<uint32_t>::max()));
}

void RTCPReceiver::HandleSnfs(const rtcp::CommonHeader& block, PacketInformation* info) {
  rtcp::Snfs snfs;
  if (!snfs.Parse(block)) {
    ++num_skipped_packets_;
    return;
  }
  info->packet_type_flags |= kRtcpSnfs;
  // Has to be read before snfs is moved from on the next line.
  info->remote_ssrc = snfs.sender_ssrc();
  info->snfs = std::move(snfs);
}

void RTCPReceiver::SetName(const std::string& name) {
  rtc::ScopedCriticalSection lock(&rtcp_receiver_lock_);
  name_ = name;
}

// Returns 0 again after RtcpRrTimeout has reported a timeout, until the next RR arrives.
int64_t RTCPReceiver::LastReceivedReceiverReport() const {
  rtc::ScopedCriticalSection lock(&rtcp_receiver_lock_);
  return last_received_rr_ms_;
}

// Drops the stored sender info even if the SSRC is unchanged, so NTP and SenderInfoReceived report
// failure until an SR from the given source arrives. Otherwise they would return the old source's
// timing under the new SSRC.
void RTCPReceiver::SetRemoteSSRC(uint32_t ssrc) {
  rtc::ScopedCriticalSection lock(&rtcp_receiver_lock_);
  remote_sender_info_ = SenderInfo();
  last_received_sr_ntp_ = 0;
  remote_ssrc_ = ssrc;
}

uint32_t RTCPReceiver::RemoteSSRC() const {
  rtc::ScopedCriticalSection lock(&rtcp_receiver_lock_);
  return remote_ssrc_;
}

// main_ssrc selects which feedback messages are ours, while registered_ssrcs selects the report
// blocks and DLRR items. Nothing here adds main_ssrc to the set, so a caller that wants reports
// and RTT for it must include it.
void RTCPReceiver::SetSsrcs(uint32_t main_ssrc, const std::set<uint32_t>& registered_ssrcs) {
  rtc::ScopedCriticalSection lock(&rtcp_receiver_lock_);
  main_ssrc_ = main_ssrc;
  registered_ssrcs_ = registered_ssrcs;
}

int32_t RTCPReceiver::CNAME(uint32_t remote_ssrc, char cname[256]) const {
  rtc::ScopedCriticalSection lock(&rtcp_receiver_lock_);
  auto it = received_cnames_.find(remote_ssrc);
  if (it == received_cnames_.end()) return -1;
  // Leaves room for the terminator in the 256-byte buffer: a name of 300 characters is cut to 255.
  // The buffer is not written when -1 is returned.
  const size_t length = std::min<size_t>(it->second.size(), 255);
  memcpy(cname, it->second.data(), length);
  cname[length] = '\0';
  return 0;
}

bool RTCPReceiver::NTP(uint32_t* received_ntp_secs, uint32_t* received_ntp_frac,
                       uint32_t* rtcp_arrival_secs, uint32_t* rtcp_arrival_frac,
                       uint32_t* rtcp_timestamp) const {
  rtc::ScopedCriticalSection lock(&rtcp_receiver_lock_);
  if (last_received_sr_ntp_ == 0) return false;
  if (received_ntp_secs) *received_ntp_secs = remote_sender_info_.ntp_seconds;
  if (received_ntp_frac) *received_ntp_frac = remote_sender_info_.ntp_fraction;
  // The upper 32 bits of an NTP value are seconds and the lower 32 bits the fraction. Null output
  // pointers are skipped.
  if (rtcp_arrival_secs) *rtcp_arrival_secs = static_cast<uint32_t>(last_received_sr_ntp_ >> 32);
  if (rtcp_arrival_frac) *rtcp_arrival_frac = static_cast<uint32_t>(last_received_sr_ntp_);
  if (rtcp_timestamp) *rtcp_timestamp = remote_sender_info_.rtp_timestamp;
  return true;
}

int32_t RTCPReceiver::SenderInfoReceived(SenderInfo* sender_info) const {
  rtc::ScopedCriticalSection lock(&rtcp_receiver_lock_);
  if (last_received_sr_ntp_ == 0) return -1;
  *sender_info = remote_sender_info_;
  return 0;
}

bool RTCPReceiver::LastReceivedXrReferenceTimeInfo(ReceiveTimeInfo* info) const {
  rtc::ScopedCriticalSection lock(&rtcp_receiver_lock_);
  if (last_received_xr_ntp_ == 0) return false;
  *info = remote_time_info_;
  // Computed at the time of the call, not on arrival, because the peer subtracts this delay to get
  // its RTT. Arrival at 0x00020000 and a call at 0x00028000 give 0x8000, half a second, so the
  // result should be sent without much delay.
  info->delay_since_last_rr =
      CompactNtp(clock_->NowNtp().value()) - CompactNtp(last_received_xr_ntp_);
  return true;
}

int32_t RTCPReceiver::RTT(uint32_t remote_ssrc, int64_t* last_rtt_ms, int64_t* avg_rtt_ms,
                          int64_t* min_rtt_ms, int64_t* max_rtt_ms) const {
  rtc::ScopedCriticalSection lock(&rtcp_receiver_lock_);
  auto source = received_report_blocks_.find(main_ssrc_);
  if (source == received_report_blocks_.end()) return -1;
  auto it = source->second.find(remote_ssrc);
  // The sample count can be zero although reports exist, when none had a usable send time.
  // Returning here also protects the division below.
  if (it == source->second.end() || it->second.num_rtts == 0) return -1;
  const ReportBlockWithRtt& entry = it->second;
  if (last_rtt_ms) *last_rtt_ms = entry.last_rtt_ms;
  // Integer division drops the fraction: samples of 90 and 95 ms average to 92. The cast keeps the
  // division signed.
  if (avg_rtt_ms) *avg_rtt_ms = entry.sum_rtt_ms / static_cast<int64_t>(entry.num_rtts);
  if (min_rtt_ms) *min_rtt_ms = entry.min_rtt_ms;
  if (max_rtt_ms) *max_rtt_ms = entry.max_rtt_ms;
  return 0;
}

void RTCPReceiver::SetXrRrtrStatus(bool enable) {
  rtc::ScopedCriticalSection lock(&rtcp_receiver_lock_);
  xr_rrtr_status_ = enable;
}

// Hands out each measurement once; a second call returns false until HandleXr stores a new value.
bool RTCPReceiver::GetAndResetXrRrRtt(int64_t* rtt_ms) {
  rtc::ScopedCriticalSection lock(&rtcp_receiver_lock_);
  if (xr_rr_rtt_ms_ == 0) return false;
  *rtt_ms = xr_rr_rtt_ms_;
  xr_rr_rtt_ms_ = 0;
  return true;
}

int32_t RTCPReceiver::StatisticsReceived(std::vector<RTCPReportBlock>* receive_blocks) const {
  rtc::ScopedCriticalSection lock(&rtcp_receiver_lock_);
  for (const auto& [source, blocks] : received_report_blocks_) {
    // Appends to the caller's vector without clearing it, one entry for each pair of stream and
    // reporter.
    for (const auto& [sender, entry] : blocks) receive_blocks->push_back(entry.report_block);
  }
  return 0;
}

// With an interval of 5000 ms this returns true once more than 15000 ms have passed since the last
// RR. Zero means not armed, so silence before the first RR is not a timeout.
bool RTCPReceiver::RtcpRrTimeout(int64_t rtcp_interval_ms) {
  rtc::ScopedCriticalSection lock(&rtcp_receiver_lock_);
  if (last_received_rr_ms_ == 0) return false;
  if (clock_->NowMillis() > last_received_rr_ms_ + kRrTimeoutIntervals * rtcp_interval_ms) {
    // Disarms the check so that one silence is reported once; the next RR arms it again.
    last_received_rr_ms_ = 0;
    return true;
  }
  return false;
}

// Works like RtcpRrTimeout but watches for progress in the reported sequence numbers, so it
// catches a peer that still sends reports while no new media reaches it.
bool RTCPReceiver::RtcpRrSequenceNumberTimeout(int64_t rtcp_interval_ms) {
  rtc::ScopedCriticalSection lock(&rtcp_receiver_lock_);
  if (last_increased_sequence_number_ms_ == 0) return false;
  if (clock_->NowMillis() >
      last_increased_sequence_number_ms_ + kRrTimeoutIntervals * rtcp_interval_ms) {
    last_increased_sequence_number_ms_ = 0;
    return true;
  }
  return false;
}

std::vector<rtcp::TmmbItem> RTCPReceiver::TmmbrReceived() {
  rtc::ScopedCriticalSection lock(&rtcp_receiver_lock_);
  std::vector<rtcp::TmmbItem> candidates;
  const int64_t timeout_ms = clock_->NowMillis() - kTmmbrTimeoutMs;
  for (auto& [ssrc, tmmbr_info] : tmmbr_infos_) {
    for (auto it = tmmbr_info.tmmbr.begin(); it != tmmbr_info.tmmbr.end();) {
      // Each requester's limit ages on its own, so it can expire here while SR or RR traffic keeps
      // the sender's record alive. A limit exactly 25000 ms old is still kept.
      if (it->second.last_updated_ms < timeout_ms) {
        it = tmmbr_info.tmmbr.erase(it);
      } else {
        candidates.push_back(it->second.tmmbr_item);
        ++it;
      }
    }
  }
  return candidates;
}

// Returns true when at least one peer's limits were dropped, which tells the caller that the
// bounding set has to be computed again.
bool RTCPReceiver::UpdateTmmbrTimers() {
  rtc::ScopedCriticalSection lock(&rtcp_receiver_lock_);
  const int64_t timeout_ms = clock_->NowMillis() - kTmmbrTimeoutMs;
  // If even the oldest known record is recent enough, none can have expired, so the scan is
  // skipped. Times only move forward, so a cached value that is out of date causes at most an
  // extra scan.
  if (oldest_tmmbr_info_ms_ >= timeout_ms) return false;

  bool update_bounding_set = false;
  // Rebuilt during the scan from the records that are still alive; -1 means none found so far.
  oldest_tmmbr_info_ms_ = -1;
  for (auto it = tmmbr_infos_.begin(); it != tmmbr_infos_.end();) {
    TmmbrInformation* tmmbr_info = &it->second;
    if (tmmbr_info->last_time_received_ms > 0) {
      if (tmmbr_info->last_time_received_ms < timeout_ms) {
        tmmbr_info->tmmbr.clear();
        // Zero marks the record as expired, so the next scans do not report it again. Traffic from
        // the peer sets a time and revives it.
        tmmbr_info->last_time_received_ms = 0;
        update_bounding_set = true;
      } else if (oldest_tmmbr_info_ms_ == -1 ||
                 tmmbr_info->last_time_received_ms < oldest_tmmbr_info_ms_) {
        oldest_tmmbr_info_ms_ = tmmbr_info->last_time_received_ms;
      }
    }
    // Checked after the expiry step, so a peer that said BYE can expire and be erased in the same
    // pass.
    if (tmmbr_info->last_time_received_ms == 0 && tmmbr_info->ready_for_delete) {
      it = tmmbr_infos_.erase(it);
    } else {
      ++it;
    }
  }
  return update_bounding_set;
}

std::vector<rtcp::TmmbItem> RTCPReceiver::BoundingSet(bool* tmmbr_owner) {
  rtc::ScopedCriticalSection lock(&rtcp_receiver_lock_);
  auto it = tmmbr_infos_.find(remote_ssrc_);
  // tmmbr_owner is left unwritten in this case, so the caller must initialise it.
  if (it == tmmbr_infos_.end()) return {};
  *tmmbr_owner = TMMBRHelp::IsOwner(it->second.tmmbn, main_ssrc_);
  return it->second.tmmbn;
}

// Call without rtcp_receiver_lock_, since TmmbrReceived takes it. The lock is free again by the
// time the observer and the owner are called.
void RTCPReceiver::NotifyTmmbrUpdated() {
  std::vector<rtcp::TmmbItem> bounding = TMMBRHelp::FindBoundingSet(TmmbrReceived());
  if (!bounding.empty() && rtcp_bandwidth_observer_ != nullptr) {
    const uint64_t bitrate_bps = TMMBRHelp::CalcMinBitrate(bounding);
    // A limit beyond 32 bits is not reported, as narrowing it would turn a very high limit into a
    // low one.
    if (bitrate_bps <= std::numeric_limits<uint32_t>::max()) {
      rtcp_bandwidth_observer_->OnReceivedEstimatedBitrate(static_cast<uint32_t>(bitrate_bps));
    }
  }
  // Passed on even when empty, so that the owner learns that no limits remain.
  if (rtp_rtcp_ != nullptr) rtp_rtcp_->SetTmmbn(std::move(bounding));
}

void RTCPReceiver::RegisterRtcpStatisticsCallback(RtcpStatisticsCallback* callback) {
  rtc::ScopedCriticalSection lock(&feedbacks_lock_);
  stats_callback_ = callback;
}

RtcpStatisticsCallback* RTCPReceiver::StatisticsCallback() {
  rtc::ScopedCriticalSection lock(&feedbacks_lock_);
  return stats_callback_;
}

void RTCPReceiver::TriggerCallbacksFromRtcpPacket(const PacketInformation& info) {
  uint32_t main_ssrc;
  std::set<uint32_t> registered_ssrcs;
  uint16_t idr_number;
  uint16_t last_correct_frame_number;
  {
    // Copies what the callbacks need and lets go of the lock. Calling observers with it held would
    // block the getters for that time and risk deadlock if an observer takes locks of its own.
    rtc::ScopedCriticalSection lock(&rtcp_receiver_lock_);
    main_ssrc = main_ssrc_;
    registered_ssrcs = registered_ssrcs_;
    idr_number = idr_number_;
    last_correct_frame_number = last_correct_frame_number_;
  }
  const int64_t now_ms = clock_->NowMillis();
  const uint32_t flags = info.packet_type_flags;

  if (flags & kRtcpTmmbr) NotifyTmmbrUpdated();

  // These reactions concern media we send, so a receive-only instance skips them.
  if (!receiver_only_ && rtp_rtcp_ != nullptr) {
    if (flags & kRtcpSrReq) rtp_rtcp_->OnRequestSendReport();
    if ((flags & kRtcpNack) && !info.nack_sequence_numbers.empty()) {
      for (uint16_t sequence_number : info.nack_sequence_numbers) {
        ZAMO_LOG(kLogVerbose) << "#arq_request Incoming NACK detail  sn " << sequence_number;
      }
      rtp_rtcp_->OnReceivedNack(info.nack_sequence_numbers);
      if (rtcp_intra_frame_observer_ != nullptr && rtp_rtcp_->TakeNackResponseTimeout()) {
        // When retransmission has not answered in time, recovery is forced locally: through a
        // long-term reference if that is enabled, otherwise through a key frame. The final
        // argument is true for requests raised here and false for those that came in a packet.
        if (ltr.load(std::memory_order_relaxed)) {
          rtcp_intra_frame_observer_->OnReceivedRPSI(main_ssrc, LtrRecoveryRequest(idr_number),
                                                     true);
          ZAMO_LOG(kLogVerbose) << "#audio_first nack_res_time_out_force LTR recovery, local_ssrc="
                                << main_ssrc << ", idr_nr=" << idr_number;
          // Hardware encoders cannot follow the recovery request, so a key frame request is sent
          // as well and counted separately.
          const bool hardware = rtp_rtcp_->IsHardwareEncoder();
          if (hardware) {
            ZAMO_LOG(kLogVerbose)
                << "hardware encoder does not support ltr recovery request, convert to FIR!";
            rtcp_intra_frame_observer_->OnReceivedIntraFrameRequest(main_ssrc, true);
          }
          rtc::ScopedCriticalSection lock(&ltr_lock_);
          ++ltr_by_no_rpsi_count_;
          if (hardware) ++iframe_by_ltr_count_;
        } else {
          rtcp_intra_frame_observer_->OnReceivedIntraFrameRequest(main_ssrc, true);
          {
            rtc::ScopedCriticalSection lock(&ltr_lock_);
            ++iframe_by_ltr_count_;
          }
          ZAMO_LOG(kLogVerbose) << "#audio_first  nack_res_time_out_force_key_frame handle "
                                << static_cast<const void*>(this);
        }
      }
    }
  }

  if (rtcp_intra_frame_observer_ != nullptr) {
    std::string summary = "f_req ssrc:" + std::to_string(main_ssrc);
    bool log_summary = false;
    // PLI and FIR in one compound packet lead to a single key frame request, logged as PLI.
    if (flags & (kRtcpPli | kRtcpFir)) {
      const char* name = (flags & kRtcpPli) ? "PLI" : "FIR";
      ZAMO_LOG(kLogVerbose) << "Incoming " << name << " from SSRC=" << main_ssrc;
      rtcp_intra_frame_observer_->OnReceivedIntraFrameRequest(main_ssrc, false);
      summary += std::string(", Incoming::") + name + ".";
      log_summary = true;
    }
    if (flags & kRtcpRpsi) {
      ZAMO_LOG(kLogVerbose) << "Incoming RPSI from SSRC=" << main_ssrc;
      // Plain picture ids and recovery requests are both passed on; only the latter may also be
      // turned into a key frame request below.
      rtcp_intra_frame_observer_->OnReceivedRPSI(main_ssrc, info.rpsi_picture_id, false);
      const bool hardware = rtp_rtcp_ != nullptr && rtp_rtcp_->IsHardwareEncoder();
      if (info.rpsi_picture_id >= kLtrRequestBit) {
        ZAMO_LOG(kLogVerbose) << "Incoming RPSI rquest from SSRC=" << main_ssrc;
        summary += " Incoming RPSI rquest.";
        log_summary = true;
        if (hardware) {
          ZAMO_LOG(kLogVerbose)
              << "hardware encoder does not support ltr recovery request, convert to FIR "
                 "local_ssrc="
              << main_ssrc;
          rtcp_intra_frame_observer_->OnReceivedIntraFrameRequest(main_ssrc, false);
          {
            rtc::ScopedCriticalSection lock(&ltr_lock_);
            ++iframe_by_ltr_count_;
          }
          summary += " (hw encoder) ltr rq convert to FIR.";
        }
      }
    }
    if (flags & kRtcpVbcm) {
      ZAMO_LOG(kLogVerbose) << "Incoming VBCM from SSRC=" << main_ssrc;
      // A stop notice is only logged here; the observer receives just the quality mode value.
      if (info.vbcm_stop_three_streams) {
        ZAMO_LOG(kLogVerbose) << "sdp3stream recv sfu notify stop 3stream local_ssrc=" << main_ssrc;
        summary += " recv sfu notify stop 3stream.";
        log_summary = true;
      } else {
        rtcp_intra_frame_observer_->OnReceivedVBCM(main_ssrc, info.vbcm_value);
      }
    }
    if (log_summary) ZAMO_LOG(kLogInfo) << summary;
  }

  if (rtcp_bandwidth_observer_ != nullptr) {
    if (flags & kRtcpRemb) {
      ZAMO_LOG(kLogVerbose) << "Incoming REMB: " << info.receiver_estimated_max_bitrate_bps;
      rtcp_bandwidth_observer_->OnReceivedEstimatedBitrate(info.receiver_estimated_max_bitrate_bps);
    }
    // The flags are set by the report itself, so report_blocks may be empty if its blocks were
    // about streams that are not registered.
    if (flags & (kRtcpSr | kRtcpRr)) {
      rtcp_bandwidth_observer_->OnReceivedRtcpReceiverReport(info.report_blocks, info.rtt_ms,
                                                             now_ms);
    }
  }
  if ((flags & (kRtcpSr | kRtcpRr)) && rtp_rtcp_ != nullptr) {
    rtp_rtcp_->OnReceivedRtcpReportBlocks(info.report_blocks);
  }

  if (transport_feedback_observer_ != nullptr && (flags & kRtcpTransportFeedback) &&
      info.transport_feedback) {
    const uint32_t media_ssrc = info.transport_feedback->media_ssrc();
    // Feedback about streams that are not ours is dropped, as it would distort the observer's view
    // of our own sending.
    if (media_ssrc == main_ssrc || registered_ssrcs.count(media_ssrc) > 0) {
      transport_feedback_observer_->OnTransportFeedback(*info.transport_feedback);
    }
  }

  if (bitrate_allocation_observer_ != nullptr && info.target_bitrate_allocation) {
    bitrate_allocation_observer_->OnBitrateAllocationUpdated(*info.target_bitrate_allocation);
  }

  if (!receiver_only_) {
    // Holding the lock during the calls means that, once RegisterRtcpStatisticsCallback has
    // returned, no call to the previous callback from here is still running on another thread.
    rtc::ScopedCriticalSection lock(&feedbacks_lock_);
    if (stats_callback_ != nullptr) {
      for (const RTCPReportBlock& block : info.report_blocks) {
        RtcpStatistics stats;
        stats.fraction_lost = block.fraction_lost;
        stats.cumulative_lost = block.packets_lost;
        stats.extended_highest_sequence_number = block.extended_highest_sequence_number;
        stats.jitter = block.jitter;
        stats_callback_->StatisticsUpdated(stats, block.source_ssrc);
      }
    }
  }

  // Both run for each parsed packet whatever its type, so incoming RTCP traffic sets the pace of
  // the recovery check and the summary.
  MaybePeriodLtrRecovery(main_ssrc, idr_number, last_correct_frame_number);
  MaybeLogLtrSummary(main_ssrc, idr_number, now_ms);
}

// Asks the encoder for a recovery frame under heavy loss without waiting for a request from the
// peer. It has no rate limit of its own, so while the conditions hold it fires once per parsed
// packet.
void RTCPReceiver::MaybePeriodLtrRecovery(uint32_t main_ssrc, uint16_t idr_number,
                                          uint16_t last_cor_fn) {
  if (!ltr.load(std::memory_order_relaxed) || shared_state_ == nullptr) return;
  if (shared_state_->mode_flag.load(std::memory_order_relaxed)) return;
  // Each shared value is read once: other threads write them without a lock.
  const int32_t twcc_rtt = shared_state_->g_twcc_rtt().load(std::memory_order_relaxed);
  const int32_t twcc_loss = shared_state_->g_twcc_loss_rate().load(std::memory_order_relaxed);
  const int32_t average_loss = shared_state_->average_loss_percent.load(std::memory_order_relaxed);
  // Takes the worse of the two loss figures, so one low reading cannot hide a high one.
  const int32_t loss = std::max(average_loss, twcc_loss);
  // A value of -1 gives no basis for a decision, so nothing is requested. The transport loss must
  // be present even if the average is known.
  if (twcc_rtt == -1 || loss == -1 || twcc_loss == -1) return;
  if (!QivGlobalConfig::qos_config.enable_period_ltr_for_large_lossrate.load(
          std::memory_order_relaxed)) {
    return;
  }
  // A loss of 45 or more is enough at any RTT; from 12 to 44 the RTT must also exceed 400. So a
  // loss of 20 triggers at an RTT of 401 but not at 400.
  const bool heavy_loss = loss > 44 || (loss > 11 && twcc_rtt > 400);
  if (!heavy_loss || rtcp_intra_frame_observer_ == nullptr) return;
  rtcp_intra_frame_observer_->OnReceivedRPSI(main_ssrc, LtrRecoveryRequest(idr_number), true);
  ZAMO_LOG(kLogVerbose) << "period LTR recovery, local_ssrc=" << main_ssrc
                        << ", idr_nr=" << idr_number << ", last_cor_fn=" << last_cor_fn
                        << ", g_twcc_rtt=" << twcc_rtt << ", g_twcc_loss_rate=" << twcc_loss
                        << ", g_download_and_up_loss_avg_Q100=" << average_loss
                        << ", loss_rate_tmp=" << loss;
  rtc::ScopedCriticalSection lock(&ltr_lock_);
  ++ltr_by_no_rpsi_count_;
}

void RTCPReceiver::MaybeLogLtrSummary(uint32_t main_ssrc, uint16_t idr_number, int64_t now_ms) {
  rtc::ScopedCriticalSection lock(&ltr_lock_);
  if (now_ms - last_ltr_summary_ms_ <= kLtrSummaryPeriodMs) return;
  // Leaves the time alone when there is nothing to log, so the first event after a quiet spell is
  // logged at once and not up to two seconds later.
  if (ltr_by_no_rpsi_count_ == 0 && iframe_by_ltr_count_ == 0) return;
  ZAMO_LOG(kLogInfo) << "rtcp_f_rq:: ssrc=" << main_ssrc << ", idr_nr=" << idr_number
                     << ", ltr_by_no_rpsi_cnts=" << ltr_by_no_rpsi_count_
                     << ", iframe_by_ltr_cnts=" << iframe_by_ltr_count_;
  last_ltr_summary_ms_ = now_ms;
  // Cleared only after logging, so events from calls that returned early carry over into the next
  // summary.
  ltr_by_no_rpsi_count_ = 0;
  iframe_by_ltr_count_ = 0;
}

}  // namespace rtcore_qos
