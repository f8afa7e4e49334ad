// The QoS engine's functions as the bridge calls them. A default-constructed table holds the
// engine's own functions; tests replace entries with recording stand-ins.
#ifndef NETSDK_QOS_QIVRTC_QOS_ZAMO_API_TABLE_H_
#define NETSDK_QOS_QIVRTC_QOS_ZAMO_API_TABLE_H_

#include "qos_client/zamo/zamo/zamo_api.h"

namespace qivnet {

// Each member takes its type from the engine's own declaration, so a replacement with a different
// signature fails to compile instead of being called with the wrong arguments. Entries are
// independent: a test that assigns one leaves the others pointing at the engine. Assign by member
// name, since positional initialization would depend on the order below. Default construction
// refers to every function listed, so the engine must be linked even where a test replaces
// entries.
struct ZamoApiTable {
  // Replace create and destroy together, or a handle made by a test's function could reach the
  // engine's own destroy.
  decltype(&::zamo_create) create = &::zamo_create;
  decltype(&::zamo_destroy) destroy = &::zamo_destroy;
  decltype(&::zamo_update_gray_config) update_gray_config = &::zamo_update_gray_config;

  // A replacement setter can keep the callback it is given, which lets a test raise that callback
  // itself.
  decltype(&::zamo_set_audio_strategy_callback) set_audio_strategy_callback =
      &::zamo_set_audio_strategy_callback;
  decltype(&::zamo_set_video_status_strategy_callback) set_video_status_strategy_callback =
      &::zamo_set_video_status_strategy_callback;
  decltype(&::zamo_set_video_event_strategy_callback) set_video_event_strategy_callback =
      &::zamo_set_video_event_strategy_callback;
  decltype(&::zamo_set_qos_event_callback) set_qos_event_callback = &::zamo_set_qos_event_callback;
  decltype(&::zamo_set_notify_callback) set_notify_callback = &::zamo_set_notify_callback;
  decltype(&::zamo_set_send_rtp_callback) set_send_rtp_callback = &::zamo_set_send_rtp_callback;
  decltype(&::zamo_set_send_rtcp_callback) set_send_rtcp_callback = &::zamo_set_send_rtcp_callback;
  decltype(&::zamo_set_audio_decode_callback) set_audio_decode_callback =
      &::zamo_set_audio_decode_callback;
  decltype(&::zamo_set_net_change_callback) set_net_change_callback =
      &::zamo_set_net_change_callback;

  decltype(&::zamo_update_pub_streams) update_pub_streams = &::zamo_update_pub_streams;
  decltype(&::zamo_update_sub_streams) update_sub_streams = &::zamo_update_sub_streams;
  decltype(&::zamo_add_audio_frame) add_audio_frame = &::zamo_add_audio_frame;
  decltype(&::zamo_add_video_frame) add_video_frame = &::zamo_add_video_frame;
  decltype(&::zamo_add_rtp) add_rtp = &::zamo_add_rtp;
  decltype(&::zamo_add_rtcp) add_rtcp = &::zamo_add_rtcp;
  // The pull entries pair with the free entries below: a frame made by a test's pull function
  // needs a matching free function.
  decltype(&::zamo_pull_video_frame) pull_video_frame = &::zamo_pull_video_frame;
  decltype(&::zamo_pull_audio_frame) pull_audio_frame = &::zamo_pull_audio_frame;
  decltype(&::zamo_video_frame_out_free) video_frame_out_free = &::zamo_video_frame_out_free;
  decltype(&::zamo_audio_frame_out_free) audio_frame_out_free = &::zamo_audio_frame_out_free;
  decltype(&::zamo_add_video_decoded_result) add_video_decoded_result =
      &::zamo_add_video_decoded_result;

  decltype(&::zamo_on_notify) on_notify = &::zamo_on_notify;
  decltype(&::zamo_set_client_config) set_client_config = &::zamo_set_client_config;
  decltype(&::zamo_set_perf_config) set_perf_config = &::zamo_set_perf_config;
  decltype(&::zamo_on_api_event) on_api_event = &::zamo_on_api_event;
  decltype(&::zamo_print_status) print_status = &::zamo_print_status;
};

}  // namespace qivnet

#endif  // NETSDK_QOS_QIVRTC_QOS_ZAMO_API_TABLE_H_
