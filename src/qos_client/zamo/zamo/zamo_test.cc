/*
 * Drives the engine's C functions and checks them through return values, untouched output
 * variables, captured log lines and recording callbacks. One group of calls passes a null handle;
 * the other tests create a handle, act on it and destroy it, either directly or through
 * HandleOnSimulatedClock. The callbacks are plain functions, so they report through two file-level
 * objects: g_callbacks only grows and is compared with an earlier reading, while g_sent is reset
 * by the test that uses it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/rtc_records/qiv_global_config.h"
#include "common/rtcore/rtc_base/log_capture_for_test.h"
#include "qos_client/zamo/rtcore/call/call_object/call.h"
#include "qos_client/zamo/rtcore/common_types/stream_interfaces.h"
#include "qos_client/zamo/zamo/zamo_api.h"
#include "qos_client/zamo/zamo/zamo_callback.h"
#include "qos_client/zamo/zamo/zamo_handle.h"
#include "qos_client/zamo/zamo/zamo_test_support.h"

namespace {

using zamo_test::Counter;
using zamo_test::HandleOnSimulatedClock;
using zamo_test::PubStream;
using zamo_test::SubStream;

// Passing means that no call crashes, that results come back as -1, null, false or zeros, and that
// outputs keep the values set beforehand.
TEST(ZamoHandleTest, EveryFunctionIgnoresANullHandle) {
  int value = 7;
  uint8_t packet[32] = {0x80};
  zamo_audio_decode_input input{};
  zamo_audio_decode_output output{};
  zamo_status_t status{};
  // Set to a non-zero value so that a write by zamo_print_status, even one of zero, would show in
  // the last check.
  status.sub_count = 9;

  zamo_destroy(nullptr);
  zamo_set_audio_strategy_callback(nullptr, nullptr, nullptr);
  zamo_set_video_status_strategy_callback(nullptr, nullptr, nullptr);
  zamo_set_video_event_strategy_callback(nullptr, nullptr, nullptr);
  zamo_set_net_change_callback(nullptr, nullptr, nullptr);
  zamo_set_audio_decode_callback(nullptr, nullptr, nullptr);
  zamo_set_qos_event_callback(nullptr, nullptr, nullptr);
  zamo_set_notify_callback(nullptr, nullptr, nullptr);
  zamo_set_send_rtp_callback(nullptr, nullptr, nullptr);
  zamo_set_send_rtcp_callback(nullptr, nullptr, nullptr);
  zamo_set_encoded_frame_callback(nullptr, nullptr, nullptr);
  EXPECT_FALSE(zamo_get_audio_recv_option(nullptr, &value));
  EXPECT_FALSE(zamo_get_audio_send_option(nullptr, &value));
  // Both getters were given the same variable, so this one check covers them both: a failed read
  // leaves the output alone.
  EXPECT_EQ(value, 7);

  zamo_pub_stream_t pub = PubStream(1, true, "varesh_audio");
  zamo_sub_stream_t sub = SubStream(2, true, "varesh_audio");
  zamo_update_pub_streams(nullptr, &pub, 1, kZamoStreamOpAdd);
  zamo_update_sub_streams(nullptr, &sub, 1, kZamoStreamOpAdd);
  EXPECT_EQ(zamo_add_audio_frame(nullptr, 1, zamo_audio_frame_t{}), -1);
  zamo_video_frame_t frame{};
  EXPECT_EQ(zamo_add_video_frame(nullptr, 1, &frame), -1);
  zamo_add_rtp(nullptr, packet, sizeof(packet), nullptr);
  zamo_add_rtcp(nullptr, packet, sizeof(packet), nullptr);
  EXPECT_EQ(zamo_pull_video_frame(nullptr, 1), nullptr);
  zamo_video_decoded_result_t result{};
  zamo_add_video_decoded_result(nullptr, 1, &result);
  EXPECT_EQ(zamo_pull_audio_frame(nullptr, 1), nullptr);
  // The cast fixes the argument's type as a handle pointer; a bare nullptr would fit any pointer
  // type.
  EXPECT_EQ(zamo_on_audio_decode(static_cast<zamo_handle_s*>(nullptr), 1, &input, &output), -1);

  on_network_changed_process(nullptr);
  zamo_on_network_estimate(nullptr, 100000, 0.5f, 100);
  zamo_update_audio_strategy(nullptr);
  // The estimate is returned by value, so a null handle has to yield a filled struct; all three
  // fields are expected to be zero.
  const zamo_net_estimate_t estimate = zamo_get_net_estimate(nullptr);
  EXPECT_EQ(estimate.target_bitrate_bps, 0u);
  EXPECT_EQ(estimate.loss_fraction, 0.0f);
  EXPECT_EQ(estimate.rtt_ms, 0);
  zamo_notify_upstream upstream{};
  zamo_on_notify(nullptr, kNotifyEventUpstream, &upstream);

  zamo_update_gray_config(nullptr, 0, GrayConfig{});
  zamo_set_client_config(nullptr, zamo_client_config_t{1, 1, 1, 0, 0, 0, 0, 0, 0});
  zamo_set_perf_config(nullptr, 1);
  zamo_set_stream_mode(nullptr);
  // The device-info payload stays the caller's when there is no handle to take it.
  zamo_audio_device_info_t info{10, 20};
  // Here info lives on the stack, so freeing it would be undefined behaviour. With a real handle
  // the payload must come from new, as in the device delay test below.
  zamo_on_api_event(nullptr, kApiEventAudioDeviceInfo, &info);
  zamo_print_status(nullptr, &status);
  EXPECT_EQ(status.sub_count, 9);
}

// Counts every bridge callback; none may fire for a handle without streams.
Counter g_callbacks;
// One function per callback signature, all raising the same counter. Counter locks a mutex, so the
// engine may call these from its own threads.
void CountStrategy(void*, uint32_t, const zamo_audio_strategy_t*) { g_callbacks.Add(); }
void CountStatus(void*, uint32_t, const rtcore_qos::UpdateStatusResult*) { g_callbacks.Add(); }
void CountEvent(void*, uint32_t, const rtcore_qos::UpdateEventResult*) { g_callbacks.Add(); }
void CountNetChange(void*, int32_t) { g_callbacks.Add(); }
int CountDecode(void*, uint32_t, const zamo_audio_decode_input*, zamo_audio_decode_output*) {
  g_callbacks.Add();
  return 0;
}
void CountQosEvent(void*, uint32_t, network_event_t*) { g_callbacks.Add(); }
void CountNotify(void*, const zamo_outgoing_notify*) { g_callbacks.Add(); }
void CountRtp(void*, const uint8_t*, size_t, const zamo_rtp_info*, uint16_t) { g_callbacks.Add(); }
void CountRtcp(void*, const uint8_t*, size_t) { g_callbacks.Add(); }

TEST(ZamoHandleTest, CreateAndDestroyStartAndStopTheCallAndReachNoCallback) {
  // Capturing starts before zamo_create, otherwise its begin line would be missed.
  rtc::LogCaptureForTest log;
  // The counter is never reset, so the test compares against this reading instead of zero and
  // still holds when it is repeated in one process.
  const int before = g_callbacks.count();
  zamo_handle_s* handle = zamo_create();
  // Fatal on failure, because the next lines dereference the handle.
  ASSERT_NE(handle, nullptr);
  EXPECT_TRUE(handle->call->started());
  EXPECT_EQ(handle->call_config.engine, handle);
  zamo_set_audio_strategy_callback(handle, &CountStrategy, nullptr);
  zamo_set_video_status_strategy_callback(handle, &CountStatus, nullptr);
  zamo_set_video_event_strategy_callback(handle, &CountEvent, nullptr);
  zamo_set_qos_event_callback(handle, &CountQosEvent, nullptr);
  zamo_set_notify_callback(handle, &CountNotify, nullptr);
  zamo_set_send_rtp_callback(handle, &CountRtp, nullptr);
  zamo_set_send_rtcp_callback(handle, &CountRtcp, nullptr);
  zamo_set_audio_decode_callback(handle, &CountDecode, nullptr);
  zamo_set_net_change_callback(handle, &CountNetChange, nullptr);
  zamo_destroy(handle);

  // Read after zamo_destroy has returned, so a callback fired during teardown would be counted
  // too.
  EXPECT_EQ(g_callbacks.count(), before);
  EXPECT_EQ(log.Count("zamo_create begin"), 1);
  EXPECT_EQ(log.Count("zamo_create end, new handle="), 1);
  EXPECT_EQ(log.Count("call do start."), 1);
  EXPECT_EQ(log.Count("call do stopping"), 1);
  EXPECT_EQ(log.Count("zamo destroy handle="), 1);
}

// The index of the first captured line holding `text`, or -1.
int LineIndex(const std::vector<std::string>& lines, const std::string& text) {
  for (size_t i = 0; i < lines.size(); ++i) {
    // A substring match, so callers can pass a fixed part of a line whose remainder varies, such
    // as a handle value.
    if (lines[i].find(text) != std::string::npos) return static_cast<int>(i);
  }
  return -1;
}

TEST(ZamoHandleTest, DestroyRemovesEveryStreamThroughTheCallBeforeItStops) {
  zamo_handle_s* handle = zamo_create();
  // One audio and one video record in each direction, so that each of the four stream maps ends up
  // with exactly one entry.
  zamo_pub_stream_t pubs[] = {PubStream(11, true, "varesh_audio"),
                              PubStream(12, false, "varesh_video_camera_large")};
  zamo_sub_stream_t subs[] = {SubStream(21, true, "varesh_audio"),
                              SubStream(22, false, "varesh_video_camera_large")};
  zamo_update_pub_streams(handle, pubs, 2, kZamoStreamOpAdd);
  zamo_update_sub_streams(handle, subs, 2, kZamoStreamOpAdd);
  // The maps are read without waiting, so the test relies on the updates having filled them on
  // return. A failed add stops the test here instead of showing up later as a missing log line.
  ASSERT_EQ(handle->send_audio_map.size(), 1u);
  ASSERT_EQ(handle->send_video_map.size(), 1u);
  ASSERT_EQ(handle->recv_audio_map.size(), 1u);
  ASSERT_EQ(handle->recv_video_map.size(), 1u);

  // Started only after the streams were added, so the lines searched below come from the teardown.
  rtc::LogCaptureForTest log;
  zamo_destroy(handle);
  const std::vector<std::string> lines = log.lines();
  const int stop = LineIndex(lines, "call do stopping");
  ASSERT_GE(stop, 0);
  const int audio = LineIndex(lines, "Call::DestroyAudioReceiveStream");
  const int video = LineIndex(lines, "Call::DestroyVideoReceiveStream");
  // Without these two checks a missing line would give -1, which is less than any valid stop
  // index, and the order checks would pass wrongly.
  ASSERT_GE(audio, 0);
  ASSERT_GE(video, 0);
  EXPECT_LT(audio, stop);
  EXPECT_LT(video, stop);
}

TEST(ZamoHandleTest, DeviceDelaysAreUnknownUntilTheDeviceInfoEvent) {
  HandleOnSimulatedClock handle;
  // An arbitrary start value that shows whether a failed getter wrote to its output.
  int out = 123;
  EXPECT_FALSE(zamo_get_audio_recv_option(handle.get(), &out));
  EXPECT_FALSE(zamo_get_audio_send_option(handle.get(), &out));
  EXPECT_EQ(out, 123);

  // A negative delay stays unknown; the other is taken. The engine frees the payload.
  zamo_on_api_event(handle.get(), kApiEventAudioDeviceInfo, new zamo_audio_device_info_t{-1, 40});
  // The first field of the payload feeds the receive option and the second the send option, so
  // {-1, 40} makes only the send side known.
  EXPECT_FALSE(zamo_get_audio_recv_option(handle.get(), &out));
  EXPECT_EQ(out, 123);
  EXPECT_TRUE(zamo_get_audio_send_option(handle.get(), &out));
  EXPECT_EQ(out, 40);

  zamo_on_api_event(handle.get(), kApiEventAudioDeviceInfo, new zamo_audio_device_info_t{25, -3});
  EXPECT_TRUE(zamo_get_audio_recv_option(handle.get(), &out));
  EXPECT_EQ(out, 25);
  // The -3 in the second event does not erase what is known: the send delay stays at the 40 from
  // the first event.
  EXPECT_TRUE(zamo_get_audio_send_option(handle.get(), &out));
  EXPECT_EQ(out, 40);
  // Without a payload the event does nothing.
  zamo_on_api_event(handle.get(), kApiEventAudioDeviceInfo, nullptr);
  EXPECT_TRUE(zamo_get_audio_recv_option(handle.get(), &out));
}

// The vectors gain one entry per call, so their size also tells how often a callback ran; info and
// packet_id hold only the last RTP call.
struct SendRecord {
  std::vector<void*> rtp_users;
  std::vector<void*> rtcp_users;
  zamo_rtp_info info{};
  uint16_t packet_id = 0;
};
// File-level because the user pointer is itself under test and so cannot carry the record.
SendRecord g_sent;
void RecordRtp(void* user, const uint8_t*, size_t, const zamo_rtp_info* info, uint16_t id) {
  g_sent.rtp_users.push_back(user);
  // Copied, so the later checks do not depend on how long the engine keeps the struct alive.
  g_sent.info = *info;
  g_sent.packet_id = id;
}
void RecordRtcp(void* user, const uint8_t*, size_t) { g_sent.rtcp_users.push_back(user); }

TEST(ZamoHandleTest, TheSendCallbacksShareTheLaterUserPointer) {
  HandleOnSimulatedClock handle;
  // Clears what an earlier run in the same process may have left.
  g_sent = SendRecord();
  // Only the addresses of these two matter; their values are never read.
  int first = 0;
  int second = 0;
  zamo_set_send_rtp_callback(handle.get(), &RecordRtp, &first);
  // Set second on purpose: its user pointer replaces &first for the RTP callback as well.
  zamo_set_send_rtcp_callback(handle.get(), &RecordRtcp, &second);

  // The second byte, 0x60, has the RTP marker bit clear, while the options below set marker to 1.
  // The marker check can therefore pass only if the info is taken from the options and not parsed
  // from the packet.
  const uint8_t packet[20] = {0x80, 0x60};
  rtcore_qos::PacketOptions options;
  // Wider than 16 bits on purpose: the callback's id is a uint16_t, so 0x12345 arrives as 0x2345.
  options.packet_id = 0x12345;
  options.marker = 1;
  options.payload_type = 96;
  options.padding_size = 3;
  options.sequence_number = 777;
  options.timestamp = 90000;
  options.ssrc = 42;
  // Calls the transport directly, so no stream or encoder is needed to reach the callbacks.
  EXPECT_TRUE(handle.get()->transport->SendRtp(packet, sizeof(packet), options));
  EXPECT_TRUE(handle.get()->transport->SendRtcp(packet, sizeof(packet)));
  // No packet: the RTCP callback is not called.
  EXPECT_TRUE(handle.get()->transport->SendRtcp(nullptr, 0));

  EXPECT_EQ(g_sent.rtp_users, std::vector<void*>{&second});
  // A single entry also proves that the empty send made no call; otherwise &second would be listed
  // twice.
  EXPECT_EQ(g_sent.rtcp_users, std::vector<void*>{&second});
  EXPECT_EQ(g_sent.packet_id, 0x2345);
  EXPECT_EQ(g_sent.info.packet_id, 0x2345);
  EXPECT_EQ(g_sent.info.marker, 1);
  EXPECT_EQ(g_sent.info.payload_type, 96);
  EXPECT_EQ(g_sent.info.padding_size, 3);
  EXPECT_EQ(g_sent.info.sequence_number, 777);
  EXPECT_EQ(g_sent.info.timestamp, 90000u);
  EXPECT_EQ(g_sent.info.ssrc, 42u);
}

}  // namespace
