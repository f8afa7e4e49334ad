/*
 * Reduces a list of bitrate and overhead requests to those that limit the sender at some packet
 * rate. FindBoundingSet treats a request as a line that starts at its bitrate and falls by its
 * overhead per packet. It sorts by overhead, strikes out requests that cannot bound by zeroing
 * their bitrate, and sweeps the rest in ascending overhead, keeping the accepted lines as a stack.
 * The other two helpers answer questions about a finished set.
 */
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/tmmbr_help.h"

#include <algorithm>
#include <limits>

namespace rtcore_qos {
namespace {

using rtcp::TmmbItem;

// A bitrate of 0 marks a candidate as removed.
void Remove(TmmbItem* item) { *item = TmmbItem(item->ssrc(), 0, item->packet_overhead()); }

}  // namespace

std::vector<TmmbItem> TMMBRHelp::FindBoundingSet(std::vector<TmmbItem> candidates) {
  candidates.erase(std::remove_if(candidates.begin(), candidates.end(),
                                  [](const TmmbItem& c) { return c.bitrate_bps() == 0; }),
                   candidates.end());
  if (candidates.size() <= 1) return candidates;

  // The pass below compares neighbours only, so equal overheads must be adjacent; the sweep also
  // needs ascending overheads for a positive divisor.
  std::stable_sort(candidates.begin(), candidates.end(), [](const TmmbItem& a, const TmmbItem& b) {
    return a.packet_overhead() < b.packet_overhead();
  });

  // Of the candidates sharing an overhead only the lowest bitrate can bound.
  size_t count = candidates.size();
  size_t kept = 0;
  for (size_t i = 1; i < candidates.size(); ++i) {
    if (candidates[i].packet_overhead() != candidates[kept].packet_overhead()) {
      kept = i;
      continue;
    }
    if (candidates[i].bitrate_bps() < candidates[kept].bitrate_bps()) {
      Remove(&candidates[kept]);
      kept = i;
    } else {
      Remove(&candidates[i]);
    }
    --count;
  }

  // The lowest bitrate starts the envelope; on ties the larger overhead.
  size_t first = candidates.size();
  for (size_t i = 0; i < candidates.size(); ++i) {
    const uint64_t bitrate = candidates[i].bitrate_bps();
    if (bitrate > 0 && (first == candidates.size() || bitrate <= candidates[first].bitrate_bps()))
      first = i;
  }

  std::vector<TmmbItem> bounding;
  std::vector<float> intersection;
  std::vector<float> max_packet_rate;
  bounding.reserve(count);
  intersection.reserve(count);
  max_packet_rate.reserve(count);
  // A copy, because the slot is zeroed below while its overhead is still needed for the
  // comparison.
  const TmmbItem first_item = candidates[first];
  bounding.push_back(first_item);
  intersection.push_back(0.0f);
  max_packet_rate.push_back(first_item.packet_overhead() > 0
                                ? static_cast<float>(first_item.bitrate_bps()) /
                                      static_cast<float>(first_item.packet_overhead())
                                : std::numeric_limits<float>::max());
  Remove(&candidates[first]);
  --count;

  // A smaller overhead with a higher bitrate lies above the first line everywhere.
  for (TmmbItem& c : candidates) {
    if (c.bitrate_bps() > 0 && c.packet_overhead() < first_item.packet_overhead()) {
      Remove(&c);
      --count;
    }
  }

  size_t next = 0;
  bool take_new = true;
  TmmbItem candidate;
  // When take_new is set, count equals the live candidates left in the vector, so the search for
  // the next one stops before the end.
  while (count > 0) {
    if (take_new) {
      while (candidates[next].bitrate_bps() == 0) ++next;
      candidate = candidates[next];
      Remove(&candidates[next]);
      take_new = false;
    }
    const size_t k = bounding.size() - 1;
    const TmmbItem& last = bounding[k];
    // Unsigned on purpose: a candidate below the last line gives a huge intersection.
    const float intersect =
        static_cast<float>(candidate.bitrate_bps() - last.bitrate_bps()) /
        static_cast<float>(int{candidate.packet_overhead()} - int{last.packet_overhead()});
    // The first item is never dropped: without this an empty envelope would be indexed.
    if (k > 0 && intersection[k] >= intersect) {
      // The last line is undercut before it starts to bound, so the same candidate is tried again
      // against the one beneath. With (100000, 10), (150000, 20) and (160000, 40), the second
      // enters at 5000 packets/s; the third meets it at 500, so the second is popped, and the
      // third then meets the first at 2000.
      bounding.pop_back();
      intersection.pop_back();
      max_packet_rate.pop_back();
      continue;
    }
    // A line is spent where its bitrate reaches 0, so a later crossing cannot bound: (100000, 10)
    // ends at 10000 packets/s, and (300000, 20) would cross it only at 20000.
    if (max_packet_rate[k] > intersect) {
      bounding.push_back(candidate);
      intersection.push_back(intersect);
      max_packet_rate.push_back(static_cast<float>(candidate.bitrate_bps()) /
                                static_cast<float>(candidate.packet_overhead()));
    }
    --count;
    take_new = true;
  }
  return bounding;
}

bool TMMBRHelp::IsOwner(const std::vector<TmmbItem>& bounding_set, uint32_t ssrc) {
  return std::any_of(bounding_set.begin(), bounding_set.end(),
                     [ssrc](const TmmbItem& item) { return item.ssrc() == ssrc; });
}

// In a set from FindBoundingSet the first item already has this value.
uint64_t TMMBRHelp::CalcMinBitrate(const std::vector<TmmbItem>& bounding_set) {
  uint64_t min_bitrate = std::numeric_limits<uint64_t>::max();
  for (const TmmbItem& item : bounding_set) min_bitrate = std::min(min_bitrate, item.bitrate_bps());
  return min_bitrate;
}

}  // namespace rtcore_qos
