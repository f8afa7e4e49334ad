// Splits the QoS engine's target send bitrate over the streams it publishes (one audio stream,
// up to four video streams): per stream a bitrate, its split into media and protection
// (RED/FEC), and whether the stream reached its ceiling. The switch
// `enable_new_bandwidth_allocator` selects the newer algorithm (`bw_alloc`), else the older one
// (`bw_alloc_legacy`). A summary line is logged when the set of streams with media bitrate
// changes.
//
// Every call takes the allocator's recursive lock, so any thread may call.
//
//   qos_bandwidth_allocator* allocator = qos_bandwidth_allocator_create();
//   qos_bandwidth_allocator_alloc(allocator, streams, count, target_bps);
//   qos_bandwidth_allocator_get_result(allocator, &audio, 0);
//   qos_bandwidth_allocator_destroy(allocator);
#ifndef QOS_CLIENT_ZAMO_COMPONENTS_CONGESTION_CONTROL_QOS_BANDWIDTH_ALLOCATOR_H_
#define QOS_CLIENT_ZAMO_COMPONENTS_CONGESTION_CONTROL_QOS_BANDWIDTH_ALLOCATOR_H_

#include <cstdint>

// Stream types: 0 audio, 1 small video, 2 large video, 3 super video, 4 screen share.

// One stream's input. The engine fills `stream_type` and `type`, `profile_bps` and
// `prfile_bps` alike.
struct bw_alloc_stream {
  int32_t stream_type = 0;
  uint32_t profile_bps = 0;  // the stream's profile (maximum) bitrate
  uint32_t in_sent_media = 0;
  uint32_t in_sent_red = 0;
  uint32_t in_sent_arq = 0;
  int32_t type = 0;            // logged; the older algorithm's screen test reads it
  uint32_t prfile_bps = 0;     // the newer algorithm's profile
  uint32_t min_bps = 0;        // not used
  int32_t in_push_reason = 0;  // 0: not pushed, takes no part
  uint32_t down_limit = 0;     // ceiling from the server's downlink report; 0 = none
  uint32_t in_red_cnt = 0;
  uint32_t in_red_br = 0;  // audio RED bitrate
  double carried = 0.0;    // copied unchanged into the result
};

// One result per input record, in the same order.
struct bw_alloc_result {
  int32_t type = 0;  // the input's `stream_type`
  uint32_t out_stream_bps = 0;
  double out_steam_ratio = 0.0;  // out_stream_bps / total
  double out_media_ratio = 0.0;
  uint32_t out_alloc_media = 0;
  uint32_t out_alloc_red = 0;
  uint32_t out_alloc_arq = 0;  // always 0
  double carried = 0.0;
  bool is_max_bitrate = false;  // reached its ceiling (newer algorithm)
};

struct qos_bandwidth_allocator;

// Before the first allocation the getters return presets: types 0, 2, 1, 3, 4 with media
// bitrates 80000, 250000, 100000, 400000 and 400000 bps.
qos_bandwidth_allocator* qos_bandwidth_allocator_create();
// Nothing for null.
void qos_bandwidth_allocator_destroy(qos_bandwidth_allocator* allocator);
// Replaces the results with one per record. Nothing for a null handle or records, or a count
// below 1.
void qos_bandwidth_allocator_alloc(qos_bandwidth_allocator* allocator,
                                   const bw_alloc_stream* streams, int32_t count,
                                   uint32_t total_bps);
// Copies up to `*count` results and sets `*count` to the number copied; 0 for a null handle or
// output, or a count below 1.
void qos_bandwidth_allocator_get_results(qos_bandwidth_allocator* allocator,
                                         bw_alloc_result* results, int32_t* count);
// Copies the first result of `stream_type`; `result` is untouched when there is none.
void qos_bandwidth_allocator_get_result(qos_bandwidth_allocator* allocator, bw_alloc_result* result,
                                        int32_t stream_type);

#endif  // QOS_CLIENT_ZAMO_COMPONENTS_CONGESTION_CONTROL_QOS_BANDWIDTH_ALLOCATOR_H_
