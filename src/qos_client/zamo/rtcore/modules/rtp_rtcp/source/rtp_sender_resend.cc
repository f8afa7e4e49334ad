// The RTP sender's packets that no media sender asked for (retransmissions answering a NACK,
// padding that the pacer requests) and its control of the pacer's video queue: cleaning when
// the queue grows too long, dropping enhancement layers on a poor network, making room for a
// key frame, and the one-shot long-term-reference recovery request that a clean raises.
#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "common/rtc_records/qiv_global_config.h"
#include "common/rtcore/rtc_base/clock.h"
#include "common/rtcore/rtc_base/rate_limiter.h"
#include "common/rtcore/rtc_base/trace_event.h"
#include "qos_client/zamo/rtcore/common_types/engine_config.h"
#include "qos_client/zamo/rtcore/common_types/zamo_log.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_header_extensions.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_sender.h"

namespace rtcore_qos {
namespace {

// Returns a reference to the process-wide switches, so a change made at run time is seen at the
// next read.
QosConfig& Switches() { return QivGlobalConfig::qos_config; }

// Added to the round-trip time to give the minimum resend time passed to the packet history: a
// round trip of 80 ms gives 85 ms.
constexpr int64_t kResendMarginMs = 5;
constexpr int64_t kFailedResendLogIntervalMs = 60000;
constexpr int64_t kLtrRecoveryIntervalMs = 500;
constexpr int64_t kScreenCleanLevelMs = 5000;
// A cut of the estimate to what the link delivered leaves a backlog measured at the new rate: the
// repairs of what the onset dropped and the frames encoded before the encoder followed. Cleaning
// it drops the repairs the receiver waits for and loses the group; the video clean waits this long
// after a cut while the backlog drains. It drains at what the audio and the encoder's floor leave
// of the link: at 150-200 kbit/s, four to five seconds.
constexpr int64_t kNoCleanAfterCutMs = 6000;
// A backlog that still drains when that wait ends is left to drain (a clean then would drop what
// is nearly across, and five seconds of video with it) if, at the pace its level fell over the
// last sample period, it is empty by this long after the cut. At 150 kbit/s the audio leaves the
// video about 65 kbit/s, the encoder's floor takes 25 of them, and the 50-60 KB queued at the cut
// take 11-14 s. The level falls in steps (key frames and bursts of repairs between them): over
// one second it often stands.
constexpr int64_t kMaxNoCleanAfterCutMs = 16000;
constexpr int64_t kDrainSampleMs = 2000;
// Stands for a queue that is not draining. The after-cut check subtracts the cut time from it,
// which cannot overflow because that time is positive there.
constexpr int64_t kNeverMs = std::numeric_limits<int64_t>::max();
constexpr int64_t kScreenLayerDropLevelMs = 500;
constexpr int kVyxModePlain = 2;
// Padding from stored packets may stop short of the request by this much (padding-opt mode).
constexpr int64_t kBestFitSlackBytes = 200;
constexpr int64_t kMaxMediaPaddingOvershootBytes = 250;
constexpr uint32_t kMaxPaddingPacketRate = 250;  // per second
constexpr size_t kPaddingPacketCapacity = 1500;
constexpr uint8_t kGccPaddingPayloadType = 63;
constexpr size_t kSmallPaddingRequest = 50;

// The shared state is optional, so callers pass null when there is none and get the fallback.
// Relaxed loads are enough, as the value is used by itself and orders no other memory access.
int32_t LoadOr(const std::atomic<int32_t>* value, int32_t fallback) {
  return value != nullptr ? value->load(std::memory_order_relaxed) : fallback;
}

}  // namespace

// ---- Retransmission ----

void RTPSender::OnReceivedNACK(const std::vector<uint16_t>& sequence_numbers, int64_t avg_rtt_ms) {
  // The texts live in named locals so that the character pointers given to the trace event stay
  // valid until the end of the scope.
  const std::string count_text = std::to_string(sequence_numbers.size());
  const std::string rtt_text = std::to_string(avg_rtt_ms);
  rtcore::tracing::ScopedTraceEvent trace(kRtcpTraceCategory, "RTPSender::OnReceivedNACK",
                                          "num_seqnum", count_text.c_str(), "avg_rtt",
                                          rtt_text.c_str());
  const int32_t twcc_rtt = LoadOr(shared_state_ ? &shared_state_->g_twcc_rtt() : nullptr, 0);
  // The larger of the two round-trip times counts: 120 ms from the shared state and 80 ms from the
  // caller give 120 ms, and a minimum resend time of 125 ms. The stored value is read again when
  // stored packets are chosen as padding.
  const int64_t nack_rtt = std::max<int64_t>(twcc_rtt, avg_rtt_ms);
  nack_rtt_ms_.store(static_cast<int32_t>(nack_rtt), std::memory_order_relaxed);
  const int64_t min_resend_time_ms = nack_rtt + kResendMarginMs;
  // The list of numbers is built under this check because joining it for each NACK would cost time
  // even when nobody logs it.
  if (rtc::LogLine::IsEnabled(rtc::kLogVerbose)) {
    std::string numbers;
    for (uint16_t number : sequence_numbers) numbers += std::to_string(number) + ",";
    ZAMO_LOG(kLogVerbose) << "[padding]nack req: "
                          << "req_count:" << sequence_numbers.size() << " :" << numbers;
  }

  AudioRedSender::PacketList packets = GetPacketsForResend(sequence_numbers, min_resend_time_ms);
  if (!packets.empty() && rtc::LogLine::IsEnabled(rtc::kLogVerbose)) {
    const int64_t now_ms = clock_->NowMillis();
    std::string list;
    for (const auto& packet : packets) {
      list += "[sn:" + std::to_string(packet->SequenceNumber()) + "," +
              "diff:" + std::to_string(now_ms - packet->capture_time_ms()) + "," +
              "size:" + std::to_string(packet->payload_size()) + "],";
    }
    ZAMO_LOG(kLogVerbose) << "[padding]nack ack: "
                          << "ack_count:" << packets.size() << " :" << list;
  }
  // Counted even if no packet was found. The pacer gets this number with the resends, so those of
  // one NACK share it.
  const uint64_t nack_count = ++nack_request_count_;

  const int32_t vyx_mode = LoadOr(shared_state_ ? &shared_state_->vyx_mode : nullptr, 0);
  // Audio outside the plain mode is rebuilt as RED before it is resent. The early return also
  // protects packets.back(), which needs a non-empty list.
  if (audio_configured_ && vyx_mode != kVyxModePlain && !sequence_numbers.empty()) {
    if (packets.empty()) return;
    // The redundancy count of the last packet found sets how often the repacked list is sent. A
    // count of 6 gives 7 rounds by default, 6 / 2 + 1 = 4 with parameter 1 and 6 / 3 + 1 = 3 with
    // parameter 2; a count of 0 still gives one.
    int copies = packets.back()->red_count_in_packet();
    const int32_t ncopy_param =
        Switches().enable_audio_nack_ncopy_param.load(std::memory_order_relaxed);
    if (ncopy_param == 1) copies /= 2;
    if (ncopy_param == 2) copies /= 3;
    const AudioRedSender::PacketList repacked = audio_->RepackResendPackets(packets);
    ResendCollected(repacked, min_resend_time_ms, nack_count, copies + 1, false);
    return;
  }
  ResendCollected(packets, min_resend_time_ms, nack_count, 1, true);
}

// Keeps the order of the request. A number for which the history hands out no packet is logged and
// skipped, so the result may be shorter than the request, or empty.
AudioRedSender::PacketList RTPSender::GetPacketsForResend(
    const std::vector<uint16_t>& sequence_numbers, int64_t min_resend_time_ms) {
  AudioRedSender::PacketList packets;
  for (uint16_t number : sequence_numbers) {
    auto packet = packet_history_.GetPacketAndSetSendTime(number, min_resend_time_ms, true,
                                                          audio_configured_);
    if (!packet) {
      ZAMO_LOG(kLogVerbose) << "ResendPacket packet not found "
                            << " pktid " << number << " min_resend_time " << min_resend_time_ms;
      continue;
    }
    packets.push_back(std::move(packet));
  }
  return packets;
}

// Sends the whole list `times` times, round by round: packets A and B with three rounds go out as
// A B A B A B, which keeps the copies of one packet apart. ReSendPacket takes ownership, so it
// gets a fresh copy and the list stays usable for the next round.
void RTPSender::ResendCollected(const AudioRedSender::PacketList& packets,
                                int64_t min_resend_time_ms, uint64_t nack_count, int times,
                                bool count_failures) {
  for (int round = 0; round < times; ++round) {
    for (const auto& packet : packets) {
      const uint16_t sequence_number = packet->SequenceNumber();
      const size_t size = packet->size();
      if (ReSendPacket(std::make_unique<RtpPacketToSend>(*packet), min_resend_time_ms,
                       nack_count) >= 0) {
        continue;
      }
      // Repacked audio ends here on failure: it is logged, but neither taken back in the history
      // nor counted.
      if (!count_failures) {
        ZAMO_LOG(kLogVerbose) << "PrepareAndSendPacket returns false"
                              << " pktid " << sequence_number << " min_resend_time "
                              << min_resend_time_ms << " is_rtx "
                              << (RtxStatus() & kRtxModeRetransmitted) << " pktsize " << size;
        continue;
      }
      // The packet was fetched from the history as a resend that then did not happen, so the
      // history is told to take it back. This is done before send_critsect_ is entered, and that
      // lock covers just the failure counters.
      packet_history_.TakeBackResend(sequence_number);
      const int64_t now_ms = clock_->NowMillis();
      rtc::ScopedCriticalSection lock(&send_critsect_);
      ++failed_resend_count_;
      last_failed_resend_sequence_number_ = sequence_number;
      // At most one warning a minute. Failures in between are added up and reported with the next
      // one, after which the count starts again from 0.
      if (now_ms - last_failed_resend_log_ms_ >= kFailedResendLogIntervalMs) {
        ZAMO_LOG(kLogWarning) << "Failed resending RTP packet sn "
                              << last_failed_resend_sequence_number_ << " av_rtt "
                              << nack_rtt_ms_.load(std::memory_order_relaxed)
                              << "Failed resending RTP count" << failed_resend_count_;
        failed_resend_count_ = 0;
        last_failed_resend_log_ms_ = now_ms;
      }
    }
  }
}

// Returns the packet size if the packet was sent or queued, and -1 if the rate limiter refused it
// or the direct send failed. Size and number are read first because the packet is moved away
// further down and the log lines still need them.
int32_t RTPSender::ReSendPacket(std::unique_ptr<RtpPacketToSend> packet, int64_t min_resend_time_ms,
                                uint64_t nack_count) {
  const size_t size = packet->size();
  const uint16_t sequence_number = packet->SequenceNumber();
  // The limiter is asked before the pacer, so a refused resend takes no place in the queue.
  // Without a limiter there is no limit.
  if (retransmission_rate_limiter_ != nullptr && !retransmission_rate_limiter_->TryUseRate(size)) {
    packet_history_.NoteResendRateLimited();
    ZAMO_LOG(kLogVerbose) << "ReSendPacket  can not TryUseRate "
                          << " pktid " << sequence_number << " min_resend_time "
                          << min_resend_time_ms << " pktsize " << size;
    return -1;
  }
  const uint8_t bypass =
      shared_state_ ? shared_state_->bypass_bitrate_control.load(std::memory_order_relaxed) : 0;
  if (paced_sender_ != nullptr && bypass == 0) {
    // The pacer is given the capture time shifted by clock_delta_ms_, not the raw value stored in
    // the packet.
    const int64_t corrected_time_ms = clock_delta_ms_ + packet->capture_time_ms();
    // The queue is cleaned and thinned before the insertion, so these two calls cannot drop the
    // packet that is about to be queued.
    DropVideoFrameIfNeed();
    if (Switches().enable_pace_sender_drop_t.load(std::memory_order_relaxed)) {
      DropPacedTemporalLayers(screen_configured_);
    }
    // These values are copied out now because the audio branch gives the packet away before
    // InsertPacket needs them.
    const uint32_t ssrc = packet->Ssrc();
    const size_t payload_size = packet->payload_size();
    const int frame_type = static_cast<int>(packet->frame_type());
    const FrameLayerInfo layer{packet->temporal_layer_id(), packet->is_ltr_recovery()};
    // Listed before the pacer knows it: its turn may come at once, on the pacer thread.
    if (audio_configured_) {
      // The pacer receives a description of the packet, not its bytes. The audio packet, which may
      // have been rebuilt as RED, is therefore kept in its own list, whereas for other streams the
      // history is told by number that a resend is queued.
      AddToAudioResendList(std::move(packet));
    } else {
      packet_history_.MarkResendQueued(sequence_number);
    }
    paced_sender_->InsertPacket(kRetransmissionPriority, ssrc, sequence_number, corrected_time_ms,
                                payload_size, true, static_cast<int64_t>(nack_count), frame_type,
                                layer, screen_configured_, false);
    ZAMO_LOG(kLogVerbose) << "ReSendPacket insert to paced_sender "
                          << " priori " << kRetransmissionPriority << " ssrc " << ssrc << " sn "
                          << sequence_number << " pktsize " << size;
    // Queued counts as success here; whether the packet really leaves is decided at its turn in
    // the pacer.
    return static_cast<int32_t>(size);
  }
  const bool over_rtx = (RtxStatus() & kRtxModeRetransmitted) != 0;
  if (!PrepareAndSendPacket(std::move(packet), over_rtx, true, PacedPacketInfo(), false)) {
    ZAMO_LOG(kLogVerbose) << "PrepareAndSendPacket returns false"
                          << " pktid " << sequence_number << " min_resend_time "
                          << min_resend_time_ms << " is_rtx " << over_rtx << " pktsize " << size;
    return -1;
  }
  return static_cast<int32_t>(size);
}

// The counterpart of MarkResendQueued: a queued resend that was dropped is reported to the history
// under the same number.
void RTPSender::OnRetransmissionDropped(uint16_t sequence_number) {
  packet_history_.ResendDropped(sequence_number);
}

// ---- Padding ----

size_t RTPSender::TimeToSendPadding(size_t bytes, const PacedPacketInfo& pacing_info) {
  // Stored packets are tried first, since their bytes can be of use to the receiver, and pure
  // padding fills what they leave open.
  if (bytes == 0) return 0;
  size_t sent;
  bool enough;
  if (Switches().enable_padding_opt_mode.load(std::memory_order_relaxed) != 0) {
    sent = TrySendBestFittingPayloads(bytes, pacing_info);
    // 850 of 1000 requested bytes are enough in this mode, as 850 + 200 reaches 1000. With 700
    // sent, SendPadData is asked for the missing 300.
    enough = static_cast<int64_t>(sent) + kBestFitSlackBytes >= static_cast<int64_t>(bytes);
  } else {
    sent = TrySendRedundantPayloads(bytes, pacing_info);
    enough = sent >= bytes;
  }
  // Signed because the stored packets may exceed the request. The cast back to size_t below is
  // reached when too little was sent, and then the value is positive.
  const int64_t left = static_cast<int64_t>(bytes) - static_cast<int64_t>(sent);
  ZAMO_LOG(kLogVerbose) << " BBRBW  padding_needed " << bytes << " TrySendRedundantPayloads "
                        << " first bytes_sent " << sent << " first padding left " << left;
  if (!enough) {
    const size_t padding = SendPadData(static_cast<size_t>(left), pacing_info);
    ZAMO_LOG(kLogVerbose) << " BBRBW  padding_needed " << bytes << " SendPadData "
                          << " secondbytes bytes_sent " << left
                          << " secondbytes padding bytes_sent " << padding;
    sent += padding;
  }
  return sent;
}

// Sends stored packets over RTX until the request is met, the history has nothing suitable or a
// send fails. The last packet may overshoot: 600 and 500 bytes for a request of 1000 leave -100,
// and 1100 is returned.
size_t RTPSender::TrySendRedundantPayloads(size_t bytes, const PacedPacketInfo& pacing_info) {
  if (!SendingMedia() || (RtxStatus() & kRtxModeRedundantPayloads) == 0) return 0;
  int64_t left = static_cast<int64_t>(bytes);
  while (left > 0) {
    auto packet = packet_history_.GetBestFittingPacket(static_cast<size_t>(left));
    // An empty payload would never shrink what is left.
    if (!packet || packet->payload_size() == 0) break;
    const size_t payload_size = packet->payload_size();
    if (!PrepareAndSendPacket(std::move(packet), true, false, pacing_info, true)) break;
    left -= static_cast<int64_t>(payload_size);
  }
  return static_cast<size_t>(static_cast<int64_t>(bytes) - left);
}

// Fills the request in three passes over stored packets: the history's retransmission candidates,
// then media packets while the padding rate permits, then best-fitting packets stretched with
// padding. `left` runs through them all; once it is negative the later passes are skipped. The
// result may exceed the request.
size_t RTPSender::TrySendBestFittingPayloads(size_t bytes, const PacedPacketInfo& pacing_info) {
  if (!SendingMedia()) return 0;
  const int64_t now_ms = clock_->NowMillis();
  const int64_t nack_rtt = nack_rtt_ms_.load(std::memory_order_relaxed);
  int64_t left = static_cast<int64_t>(bytes);
  int64_t re_size = 0;
  int64_t media_size = 0;
  int64_t fit_size = 0;
  int padding_counter = 0;
  // These packets go out without RTX, unlike those of TrySendRedundantPayloads.
  const auto send_stored = [&](std::unique_ptr<RtpPacketToSend> packet) {
    return PrepareAndSendPacket(std::move(packet), false, false, pacing_info, true);
  };
  const auto fetch = [&](uint16_t number) {
    // A minimum resend time of 0 is passed here, where a NACK passes the round-trip time plus a
    // margin.
    auto packet = packet_history_.GetPacketAndSetSendTime(number, 0, false, audio_configured_);
    if (!packet)
      ZAMO_LOG(kLogVerbose) << "ResendPacket packet not found "
                            << " pktid " << number;
    return packet;
  };

  if (left >= 0) {
    std::vector<uint16_t> numbers;
    // The history picks the numbers to suit `left`, so the loop works through them without
    // checking what remains. A packet that is gone or cannot be sent is skipped and leaves the
    // sums unchanged.
    packet_history_.GetBestRetranPaddingSN(&numbers, left, nack_rtt);
    for (uint16_t number : numbers) {
      auto packet = fetch(number);
      if (!packet) continue;
      const int64_t payload_size = static_cast<int64_t>(packet->payload_size());
      if (!send_stored(std::move(packet))) continue;
      ++padding_counter;
      re_size += payload_size;
      left -= payload_size;
    }
  }

  uint32_t padding_rate;
  {
    // The lock covers reading the rate and is released before any packet is sent.
    rtc::ScopedCriticalSection lock(&statistics_crit_);
    padding_rate = padding_packet_rate_.Rate(now_ms).value_or(0);
  }
  if (left >= 0 && padding_rate <= kMaxPaddingPacketRate) {
    std::vector<uint16_t> numbers;
    packet_history_.GetBestMediaPaddingSN(&numbers, left, nack_rtt);
    for (uint16_t number : numbers) {
      auto packet = fetch(number);
      if (!packet) continue;
      const int64_t payload_size = static_cast<int64_t>(packet->payload_size());
      // With 300 bytes left, a 500-byte packet exceeds the need by 200 and is sent, while one of
      // 600 exceeds it by 300 and ends the pass.
      if (payload_size - left > kMaxMediaPaddingOvershootBytes) break;
      if (!send_stored(std::move(packet))) continue;
      media_size += payload_size;
      left -= payload_size;
    }
  }

  std::vector<std::unique_ptr<RtpPacketToSend>> fitting;
  if (left >= 201 && packet_history_.GetBestFittingPackets(left, &fitting) == 0) {
    for (auto& listed : fitting) {
      // A rest below 200 bytes is not worth another packet, in line with the slack that
      // TimeToSendPadding allows.
      if (left <= 199) break;
      std::unique_ptr<RtpPacketToSend> packet = std::move(listed);
      // The list was made for the original rest, which has shrunk since. With 300 bytes left a
      // payload of 350 still passes, but one of 400 would overshoot by 100, so the history is
      // asked for a packet that suits 300.
      if (left - static_cast<int64_t>(packet->payload_size()) <= -51) {
        packet = packet_history_.GetBestFittingPacket(static_cast<size_t>(left));
        if (!packet) break;
      }
      const int64_t payload_size = static_cast<int64_t>(packet->payload_size());
      int64_t padding = 0;
      // Small packets are stretched to at most 1000 bytes of payload and padding. With 1200 left
      // and a payload of 700 the padding is the smallest of 500, 300 and kMaxPaddingLength.
      if (left - payload_size > 0 && payload_size <= 949) {
        padding = std::min(
            {left - payload_size, 1000 - payload_size, static_cast<int64_t>(kMaxPaddingLength)});
        // send_critsect_ guards the random state that fills the padding. If the padding cannot be
        // set, it counts as 0 and the packet goes out unpadded, so the sums match what was sent.
        rtc::ScopedCriticalSection lock(&send_critsect_);
        if (!packet->SetPadding(static_cast<size_t>(padding), &padding_random_state_)) padding = 0;
      }
      if (!send_stored(std::move(packet))) continue;
      ++padding_counter;
      fit_size += payload_size + padding;
      left -= payload_size + padding;
    }
  }
  ZAMO_LOG(kLogVerbose) << "[PADDING] TrySendBestFittingPayloads bytes_to_send " << bytes
                        << " bytes_left " << left << " re_size " << re_size << " media_size "
                        << media_size << " fit_size " << fit_size << " padding_counter "
                        << padding_counter << " padding_count_rate " << padding_rate
                        << " padding_mode_ " << 0;
  return static_cast<size_t>(static_cast<int64_t>(bytes) - left);
}

// Makes the header of a padding packet; SendPadData adds the padding. The number is read and
// advanced under one lock, so no media packet can take it in between. Null means that padding is
// not possible now and ends the caller's loop; with the flag set as well, the stream has no SSRC
// and the caller returns 0.
std::unique_ptr<RtpPacketToSend> RTPSender::BuildPaddingPacket(int64_t now_ms, bool* ssrc_unset) {
  const bool gcc_padding = Switches().enable_gcc_padding.load(std::memory_order_relaxed);
  const bool extended_fec = IsExtendedFecMode(fec_mode_);
  rtc::ScopedCriticalSection lock(&send_critsect_);
  if (!sending_media_) return nullptr;
  uint16_t sequence_number;
  uint32_t timestamp = last_rtp_timestamp_;
  int64_t capture_time_ms = capture_time_ms_;
  int8_t payload_type;
  uint32_t ssrc;
  if (rtx_ == 0) {
    // Without RTX the padding shares the media stream's sequence numbers. For video it therefore
    // waits until the last packet had the marker bit, the end of a frame, so that it does not land
    // between the packets of one frame.
    if (payload_type_ < 0 || !(audio_configured_ || last_packet_marker_bit_)) return nullptr;
    if (!ssrc_) {
      ZAMO_LOG(kLogError) << "SSRC unset.";
      *ssrc_unset = true;
      return nullptr;
    }
    sequence_number = sequence_number_;
    // Padding under the GCC rules, or in the extended FEC mode, shares the next media number.
    if (!gcc_padding && !extended_fec) ++sequence_number_;
    payload_type = payload_type_;
    ssrc = *ssrc_;
  } else {
    const bool send_time_ext = rtp_header_extension_map_.GetId(kRtpExtensionAbsoluteSendTime) != 0;
    const bool transport_ext =
        rtp_header_extension_map_.GetId(kRtpExtensionTransportSequenceNumber) != 0 &&
        transport_sequence_number_allocator_ != nullptr;
    // Before any media was sent, padding on the RTX stream needs the send-time extension or a
    // usable transport-wide number.
    if (!media_has_been_sent_ && !send_time_ext && !transport_ext) return nullptr;
    if (!ssrc_rtx_) {
      ZAMO_LOG(kLogError) << "RTX SSRC unset.";
      *ssrc_unset = true;
      return nullptr;
    }
    if (rtx_payload_type_map_.empty()) return nullptr;
    sequence_number = sequence_number_rtx_;
    if (!gcc_padding) ++sequence_number_rtx_;
    // Carries the last timestamp forward to now in 90 kHz units: 20 ms later adds 1800 ticks. The
    // capture time moves by the same 20 ms, so the two stay in step.
    if (last_timestamp_time_ms_ > 0) {
      const int64_t elapsed_ms = now_ms - last_timestamp_time_ms_;
      timestamp += static_cast<uint32_t>(90 * elapsed_ms);
      capture_time_ms += elapsed_ms;
    }
    payload_type = rtx_payload_type_map_.begin()->second;  // of the lowest associated type
    ssrc = *ssrc_rtx_;
  }
  auto packet = std::make_unique<RtpPacketToSend>(&rtp_header_extension_map_,
                                                  kPaddingPacketCapacity, fec_mode_);
  // The GCC padding type is used when that switch is on and the FEC mode is not extended;
  // otherwise the packet has the media or RTX type chosen above.
  packet->SetPayloadType(gcc_padding && !extended_fec ? kGccPaddingPayloadType
                                                      : static_cast<uint8_t>(payload_type));
  packet->SetMarker(false);
  packet->SetSequenceNumber(sequence_number);
  packet->SetTimestamp(timestamp);
  packet->SetSsrc(ssrc);
  packet->set_capture_time_ms(capture_time_ms);
  // The offset is the time since capture in 90 kHz ticks. Without a capture time it would be
  // computed from zero and mean nothing, so it is left out.
  if (capture_time_ms > 0) {
    packet->SetExtension<TransmissionOffset>(static_cast<int32_t>(90 * (now_ms - capture_time_ms)));
  }
  // Seconds as a 24-bit fixed-point number with 18 fraction bits: 1000 ms gives 262144, which is 1
  // << 18. Adding 500 rounds the division, and the mask makes the value wrap every 64 seconds.
  packet->SetExtension<AbsoluteSendTime>(static_cast<uint32_t>(((now_ms << 18) + 500) / 1000) &
                                         0x00ffffff);
  packet->SetExtension<TransportSequenceNumber>(uint16_t{0});  // numbered when sent
  return packet;
}

// Sends packets that consist of padding until the request is met or a step fails, and returns the
// padding bytes sent, headers not counted. With bitrate control bypassed it sends nothing.
size_t RTPSender::SendPadData(size_t bytes, const PacedPacketInfo& pacing_info) {
  if (shared_state_ && shared_state_->bypass_bitrate_control.load(std::memory_order_relaxed)) {
    return 0;
  }
  const size_t header_length = RtpHeaderLength();
  // Both lengths are unsigned, so a header as long as the packet limit must give 0 here rather
  // than a huge number.
  const size_t max_payload =
      MaxRtpPacketSize() > header_length ? MaxRtpPacketSize() - header_length : 0;
  size_t per_packet = std::min(max_payload, kMaxPaddingLength);
  if (audio_configured_) {
    // An audio request of up to 50 bytes starts from 50 per packet; a larger one is fitted into a
    // single packet if the limits allow.
    per_packet = bytes <= kSmallPaddingRequest ? kSmallPaddingRequest
                                               : std::min({bytes, max_payload, kMaxPaddingLength});
  }
  ZAMO_LOG(kLogVerbose) << " BBRBW SendPadData padding_bytes_in_packet " << per_packet
                        << " max_payload_size " << max_payload << " kMaxPaddingLength "
                        << kMaxPaddingLength;
  const bool is_rtx = RtxStatus() != 0;
  size_t bytes_sent = 0;
  while (bytes_sent < bytes) {
    ZAMO_LOG(kLogVerbose) << " BBRBW SendPadData "
                          << " bytes_sent " << bytes_sent << " bytes " << bytes;
    const int64_t now_ms = clock_->NowMillis();
    bool ssrc_unset = false;
    std::unique_ptr<RtpPacketToSend> packet = BuildPaddingPacket(now_ms, &ssrc_unset);
    if (ssrc_unset) return 0;
    if (!packet) break;
    const size_t remainder = bytes - bytes_sent;
    size_t padding = per_packet;
    // A request below 50 bytes goes out in one packet of exactly that size. Otherwise a rest
    // shorter than kMaxPaddingLength becomes the size of this packet, so the total ends at the
    // request instead of past it.
    if (bytes < kSmallPaddingRequest) {
      padding = bytes;
    } else if (remainder >= 1 && remainder < kMaxPaddingLength) {
      padding = remainder;
    }
    {
      // BuildPaddingPacket has released the lock, so it is taken again for the random state. It is
      // not held while the packet goes to the network.
      rtc::ScopedCriticalSection lock(&send_critsect_);
      if (!packet->SetPadding(padding, &padding_random_state_)) break;
    }
    PacketOptions options;
    int packet_id = -1;
    // The transport-wide number is assigned just before sending. The packet is listed for feedback
    // first, so that a report about it cannot arrive before it is known. Without such a number the
    // id stays -1.
    if (UpdateTransportSequenceNumber(packet.get(), &packet_id)) {
      AddPacketToTransportFeedback(static_cast<uint16_t>(packet_id), *packet, pacing_info);
    }
    options.packet_id = packet_id;
    if (!SendPacketToNetwork(*packet, options)) break;
    bytes_sent += padding;
    ZAMO_LOG(kLogVerbose) << " BBRBW SendPadData "
                          << " bytes_sent " << bytes_sent << " padding_bytes_in_packet " << padding;
    // Reached after a successful send, so a failed packet does not enter the statistics.
    UpdateRtpStats(*packet, is_rtx, false, true);
  }
  return bytes_sent;
}

// ---- Pacer queue control ----

void RTPSender::DropVideoFrameIfNeed() {
  // Cleans the pacer's video queue when it is too long, then checks whether the pacer has cleaned
  // since the last call and, if so, raises the recovery request. The second part relies on the
  // pacer's clean time, so it also notices a clean that was not started here.
  if (paced_sender_ == nullptr) return;
  // Level 0 gives 1000 ms, level 2 gives 2000 ms, and level 4 or more stays at 3000 ms.
  const int64_t threshold_ms = std::clamp<int64_t>(
      500 * Switches().video_clean_level.load(std::memory_order_relaxed) + 1000, 1000, 3000);
  const int64_t level_ms =
      LoadOr(shared_state_ ? &shared_state_->pacer_queue_level_ms : nullptr, 0);
  const int64_t screen_level_ms =
      LoadOr(shared_state_ ? &shared_state_->screen_pacer_queue_level_ms : nullptr, 0);
  const int64_t cut_ms =
      shared_state_ ? shared_state_->delivery_cut_ms.load(std::memory_order_relaxed) : 0;
  const int64_t now_ms = clock_->NowMillis();
  // Called whether or not there was a cut, so that a drain sample already exists when a cut comes.
  const int64_t empties_at_ms = VideoQueueEmptiesAtMs(now_ms, level_ms);
  const int64_t since_cut_ms = now_ms - cut_ms;
  // A cut time of 0 means there was none. Seven seconds after a cut, a level of 4000 ms that fell
  // by 1000 in the last 2000 ms empties in another 8 seconds; that is 15 seconds after the cut, so
  // the queue is left alone. A level of 5000 ms with the same fall would need 17 and may be
  // cleaned.
  const bool after_cut =
      cut_ms > 0 &&
      (since_cut_ms < kNoCleanAfterCutMs ||
       (since_cut_ms < kMaxNoCleanAfterCutMs && empties_at_ms - cut_ms <= kMaxNoCleanAfterCutMs));
  // With this switch on, the oldest queued packet must also be older than the threshold, not just
  // the level above it. A screen queue over 5 seconds triggers the clean in both branches, even
  // shortly after a cut.
  if (Switches().enable_low_bw_for_min_pacing.load(std::memory_order_relaxed)) {
    if ((!after_cut && threshold_ms < paced_sender_->VideoQueueOldestAgeMs() &&
         threshold_ms < level_ms) ||
        screen_level_ms > kScreenCleanLevelMs) {
      paced_sender_->CleanPacedAllVideoBuffer();
      ZAMO_LOG(kLogInfo)
          << " #audio_first CleanPacedAllVideoBuffer Becase  VideoBufferTime big than 1000ms ";
    }
  } else if ((!after_cut && threshold_ms < level_ms) || screen_level_ms > kScreenCleanLevelMs) {
    paced_sender_->CleanPacedAllVideoBuffer();
  }

  int64_t clean_time_ms = -1;
  paced_sender_->GetLastCleanTimeMs(&clean_time_ms);
  // The exchange makes sure that, of several threads seeing the same new clean time, one goes on
  // to handle it; the others get that time back as the previous one and return. A previous value
  // of -1 means there was nothing to compare with, so the time is merely recorded.
  const int64_t previous_ms = last_pacesend_queue_delete_time_.exchange(clean_time_ms);
  if (previous_ms == -1 || previous_ms == clean_time_ms) return;
  // A new clean: the dropped frames break the reference chain of the next ones.
  packet_history_.SetLastQueueDeleteTime(clean_time_ms);
  // Limits how often a recovery is asked for: a clean 501 ms after the last request raises a new
  // one, while one after 400 ms leaves the flag cleared.
  if (now_ms - last_ltr_recovery_request_ms_.load() > kLtrRecoveryIntervalMs) {
    ltr_recovery_request_.store(true);
    last_ltr_recovery_request_ms_.store(now_ms);
  } else {
    ltr_recovery_request_.store(false);
  }
  ZAMO_LOG(kLogVerbose) << " drop_video_frame_if_need  last_pacesend_queue_delete_time_"
                        << previous_ms << " current_pacesend_queue_delete_time " << clean_time_ms
                        << " audio_configured_ " << audio_configured_ << " screen_configured_ "
                        << screen_configured_ << " handle " << this;
}

// Estimates when the queue runs empty by extending its fall over the last sample period. A level
// that went from 6000 to 5000 ms in 2000 ms needs another 5000 * 2000 / 1000 = 10000 ms. The first
// sample, or a level that stands or rises, gives kNeverMs, which also avoids dividing by zero.
int64_t RTPSender::VideoQueueEmptiesAtMs(int64_t now_ms, int64_t level_ms) {
  int64_t sample_ms = drain_sample_ms_.load();
  // The compare-exchange lets one thread take a due sample while the others use the stored
  // estimate. When it succeeds, sample_ms still holds the time of the previous sample, which the
  // calculation below needs.
  if ((sample_ms < 0 || now_ms - sample_ms >= kDrainSampleMs) &&
      drain_sample_ms_.compare_exchange_strong(sample_ms, now_ms)) {
    const int64_t fall_ms = drain_sample_level_ms_.exchange(level_ms) - level_ms;
    video_queue_empties_at_ms_.store(sample_ms >= 0 && fall_ms > 0
                                         ? now_ms + level_ms * (now_ms - sample_ms) / fall_ms
                                         : kNeverMs);
  }
  return video_queue_empties_at_ms_.load();
}

// Thins the queue by temporal layer instead of emptying it. The screen queue is judged by its
// level whatever the network state; the video queue is touched when the network is reported as
// poor.
void RTPSender::DropPacedTemporalLayers(bool is_screen) {
  if (paced_sender_ == nullptr) return;
  const int32_t screen_level_ms =
      LoadOr(shared_state_ ? &shared_state_->screen_pacer_queue_level_ms : nullptr, 0);
  if (is_screen && screen_level_ms > kScreenLayerDropLevelMs) {
    paced_sender_->DropTemporalLayer(true, 1);
    ZAMO_LOG(kLogInfo) << "rtp sender drop pace sender screen t1 and t2 frame  screen_buffer_ms"
                       << screen_level_ms;
  }
  // No shared state counts as a good network, so the reads through shared_state_ further down are
  // reached with a valid pointer.
  const bool network_ok = shared_state_ == nullptr || shared_state_->g_is_network_ok().load();
  if (is_screen || network_ok) return;
  // Scales both limits: drop level 0 gives 250 and 350 ms, level 3 or more gives 1000 and 1400 ms.
  const int64_t k =
      std::min<int64_t>(Switches().layer_drop_level.load(std::memory_order_relaxed) + 1, 4);
  const int32_t queue_ms = shared_state_->pacer_queue_ms.load(std::memory_order_relaxed);
  const int32_t level_ms = shared_state_->pacer_queue_level_ms.load(std::memory_order_relaxed);
  if (250 * k < queue_ms) {
    paced_sender_->DropTemporalLayer(false, 2);
    ZAMO_LOG(kLogInfo) << "rtp sender drop pace sender video t2  Video_buffer_ms" << level_ms;
  }
  // The second, higher limit also gives up layer 1. Layer 2 goes first because the frames of a
  // higher layer may depend on the lower ones, not the other way round.
  if (350 * k < level_ms) {
    paced_sender_->DropTemporalLayer(false, 2);
    paced_sender_->DropTemporalLayer(false, 1);
    ZAMO_LOG(kLogInfo) << "rtp sender drop pace sender video t1 t2 Video_buffer_ms" << level_ms;
  }
}

// Drops the queued frames of layers 2, 1 and 0 when the queue is longer than a limit set by the
// switch. A key frame can be decoded without the frames before it, so they can make way for it. A
// switch value of 0 turns this off.
void RTPSender::CleanPacedBufferOnKeyFrame(bool is_screen) {
  if (paced_sender_ == nullptr) return;
  const int32_t param = Switches().key_and_ltr_clean_param.load(std::memory_order_relaxed);
  if (param == 0) return;
  // Values 1 to 4 give 100 to 400 ms, and 5, 6 and 7 give 600, 800 and 1000 ms. The screen queue
  // is allowed three times that, so 7 means 3000 ms there.
  int64_t limit_ms = 100 * param;
  if (param == 5) limit_ms = 600;
  if (param == 6) limit_ms = 800;
  if (param == 7) limit_ms = 1000;
  int64_t level_ms;
  int64_t age_ms;
  if (is_screen) {
    limit_ms *= 3;
    level_ms = LoadOr(shared_state_ ? &shared_state_->screen_pacer_queue_level_ms : nullptr, 0);
    age_ms = paced_sender_->ScreenQueueOldestAgeMs();
  } else {
    level_ms = LoadOr(shared_state_ ? &shared_state_->pacer_queue_level_ms : nullptr, 0);
    age_ms = paced_sender_->VideoQueueOldestAgeMs();
  }
  // The level alone decides; the age of the oldest packet is read for the log line.
  if (level_ms <= limit_ms) return;
  for (int tid = 2; tid >= 0; --tid) paced_sender_->DropTemporalLayer(is_screen, tid);
  ZAMO_LOG(kLogInfo) << (is_screen ? " #audio_first CleanPacedAllSceenBuffer Becase  "
                                     "screenBufferTime big buffer_pacing_ms:"
                                   : " #audio_first CleanPacedAllVideoBuffer Becase  "
                                     "VideoBufferTime big buffer_pacing_ms:")
                     << level_ms << " the:" << limit_ms << " buffer_ms:" << age_ms;
}

bool RTPSender::TakeLtrRecoveryRequest() {
  // A stale NACK keeps the sender's own request for a later call.
  if (packet_history_.TakeStaleNackFlag()) return true;
  // Reads and clears the request in one step, so it is handed out once even if several threads
  // ask.
  return ltr_recovery_request_.exchange(false);
}

}  // namespace rtcore_qos
