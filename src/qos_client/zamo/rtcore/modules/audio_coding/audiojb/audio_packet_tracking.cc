/*
 * Records packet arrivals and decodes as bits in per-block bitmaps and turns finished blocks into
 * log text. Arrivals fill the received, accounted and ranked maps, decodes fill the decoded map,
 * and a decode that finds the interval over also triggers the report. Destruction triggers a last
 * report with no window. The received, accounted and ranked maps must keep identical keys, since
 * the report erases their first entries together.
 */
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/audio_packet_tracking.h"

#include <bitset>
#include <cstdio>
#include <string>

#include "qos_client/zamo/rtcore/common_types/common_types.h"
#include "qos_client/zamo/rtcore/common_types/wrap_around.h"
#include "qos_client/zamo/rtcore/common_types/zamo_log.h"

namespace rtcore_qos {

namespace {

// Clears the low six bits to give the block's first number: 70 becomes 64, and is bit 6 of that
// block.
constexpr uint16_t kBlockMask = 0xFFC0;
constexpr uint16_t kBlockSize = 64;

int PopCount(uint64_t mask) { return static_cast<int>(std::bitset<64>(mask).count()); }

std::string Ratio(uint32_t count, uint32_t slots) {
  char text[32];
  std::snprintf(text, sizeof(text), "%f",
                static_cast<double>(static_cast<float>(count) / static_cast<float>(slots)));
  return text;
}

}  // namespace

AudioPacketTracking::AudioPacketTracking(uint32_t ssrc) : ssrc_(ssrc) {}

AudioPacketTracking::~AudioPacketTracking() { Report(0); }

// A false value still creates the block's entry but clears no bit already set, so it serves to add
// empty blocks.
void AudioPacketTracking::Mark(BitmapMap* map, uint16_t sequence_number, bool value) {
  const uint16_t base = sequence_number & kBlockMask;
  (*map)[base] |= static_cast<uint64_t>(value) << (sequence_number & 63);
}

void AudioPacketTracking::OnPacketReceived(const RTPHeader& header) {
  rtc::ScopedCriticalSection scope(&lock_);
  const uint16_t s = header.sequenceNumber;
  const uint16_t base = s & kBlockMask;

  // Give every block between the newest seen and this one an entry, so that wholly missing
  // blocks are counted.
  if (!received_.empty()) {
    uint16_t b = received_.rbegin()->first;
    while (IsNewerSequenceNumber(base, b)) {
      Mark(&received_, b, false);
      Mark(&accounted_, b, false);
      Mark(&ranked_, b, false);
      b = static_cast<uint16_t>(b + kBlockSize);
    }
  }

  if (first_packet_) {
    // What precedes the first packet in its block was never this stream's to lose.
    for (uint16_t n = base; n < s; ++n) {
      // Equal bits in received_, accounted_ and decoded_ cancel out in the report: for a first
      // packet 70, numbers 64 to 69 add nothing to lost, rank or discard.
      Mark(&received_, n, true);
      Mark(&accounted_, n, true);
      Mark(&ranked_, n, false);
      Mark(&decoded_, n, true);
    }
    first_packet_ = false;
    ZAMO_LOG(kLogInfo) << "AudioPacketTracking recv first packet [" << ssrc_ << "], seq:" << s
                       << ", base:" << base;
  }

  Mark(&received_, s, true);
  Mark(&accounted_, s, true);
  Mark(&ranked_, s, header.extension.hasAudioRankingLevel && header.extension.audioRankingFlag);
  if (header.gap_fill) GapFill(s);
}

// Walks down from the number before `s` and stops at the first one already accounted for: after 0,
// a gap-filling 5 sets 4 down to 1. It reaches back no further than the preceding block. The
// caller must hold the lock.
void AudioPacketTracking::GapFill(uint16_t s) {
  const uint16_t base = s & kBlockMask;
  uint64_t& mask = accounted_[base];
  for (int bit = (s & 63) - 1; bit >= 0; --bit) {
    if (mask & (uint64_t{1} << bit)) return;
    mask |= uint64_t{1} << bit;
  }
  // Using find() instead of [] keeps accounted_ from gaining a block that received_ lacks.
  auto previous = accounted_.find(static_cast<uint16_t>(base - kBlockSize));
  if (previous == accounted_.end()) return;
  for (int bit = 63; bit >= 0; --bit) {
    if (previous->second & (uint64_t{1} << bit)) return;
    previous->second |= uint64_t{1} << bit;
  }
}

void AudioPacketTracking::OnPacketDecoded(uint16_t sequence_number, int64_t now_ms) {
  rtc::ScopedCriticalSection scope(&lock_);
  Mark(&decoded_, sequence_number, true);
  last_decoded_sequence_number_ = sequence_number;
  if (last_report_ms_ == 0) last_report_ms_ = now_ms;
  if (now_ms - last_report_ms_ > static_cast<int64_t>(report_interval_ms_)) {
    // Report takes lock_ again while it is held here, so the lock has to be recursive.
    Report(report_window_);
    last_report_ms_ = now_ms;
  }
}

void AudioPacketTracking::Report(int window) {
  std::string text;
  {
    rtc::ScopedCriticalSection scope(&lock_);
    auto block = [&](uint16_t base, uint64_t r, uint64_t a, uint64_t k, uint64_t d) {
      const int lost = kBlockSize - PopCount(a);
      // Received numbers are also marked accounted, so this difference holds just those covered by
      // a gap fill alone.
      const int rank = PopCount(r ^ a);
      const int discard = PopCount(r ^ d);
      const int ranked = PopCount(k);
      total_slots_ += kBlockSize;
      total_lost_ += static_cast<uint32_t>(lost);
      total_rank_ += static_cast<uint32_t>(rank);
      total_discard_ += static_cast<uint32_t>(discard);
      if (lost != 0 || rank != 0 || discard != 0) {
        text += ", " + std::to_string(base) + ":" + std::to_string(lost) + ":" +
                std::to_string(rank) + ":" + std::to_string(discard) + ":" + std::to_string(ranked);
      }
    };
    while (!decoded_.empty() && !received_.empty()) {
      const uint16_t c = decoded_.begin()->first;
      // With a window of 128, block 0 is reported once the last decoded number is above 128. The
      // cast lets the sum wrap as sequence numbers do.
      if (!IsNewerSequenceNumber(last_decoded_sequence_number_,
                                 static_cast<uint16_t>(c + window))) {
        break;
      }
      const uint16_t r = received_.begin()->first;
      if (r < c) {
        // There is no decoded entry for this block, so zero stands in for it and its received
        // packets all count as discards.
        block(r, received_.begin()->second, accounted_.begin()->second, ranked_.begin()->second, 0);
        received_.erase(received_.begin());
        accounted_.erase(accounted_.begin());
        ranked_.erase(ranked_.begin());
      } else if (r == c) {
        block(r, received_.begin()->second, accounted_.begin()->second, ranked_.begin()->second,
              decoded_.begin()->second);
        received_.erase(received_.begin());
        accounted_.erase(accounted_.begin());
        ranked_.erase(ranked_.begin());
        decoded_.erase(decoded_.begin());
      } else {
        decoded_.erase(decoded_.begin());
      }
    }
    // Blocks without findings add slots but no text, so the ratios cover all blocks of this
    // report; the reset below starts the next one afresh.
    if (total_lost_ != 0 || total_rank_ != 0 || total_discard_ != 0) {
      text += ", loss " + Ratio(total_lost_, total_slots_) + ", rank " +
              Ratio(total_rank_, total_slots_) + ", discard " + Ratio(total_discard_, total_slots_);
    }
    total_slots_ = total_lost_ = total_rank_ = total_discard_ = 0;
  }
  if (!text.empty()) ZAMO_LOG(kLogInfo) << "AudioPacketTracking [" << ssrc_ << "]" << text;
}

}  // namespace rtcore_qos
