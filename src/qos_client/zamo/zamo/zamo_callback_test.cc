/*
 * Checks the bridge that turns the engine's internal notifications, stat events and strategy
 * results into calls of plain C callbacks. A test registers a recorder, raises something on a
 * bridge object from its own thread, and the callback, which is expected to run on the call's
 * worker queue, copies what it gets under a mutex and then raises a counter. The test waits on
 * that counter before it takes the same mutex and reads the copies. Results are compared by index,
 * so they depend on the worker queue delivering in posting order. Where nothing should arrive, an
 * extra task is run on the queue first, so that a zero count is not just a matter of timing.
 */
#include "qos_client/zamo/zamo/zamo_callback.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/rtc_records/video_dynamic_records.h"
#include "common/rtcore/rtc_base/simulated_clock.h"
#include "qos_client/zamo/rtcore/call/call_object/call.h"
#include "qos_client/zamo/rtcore/call/rtp_transport_controller_send.h"
#include "qos_client/zamo/zamo/zamo_test_support.h"

namespace {

using zamo_test::Counter;
using zamo_test::HandleOnSimulatedClock;
using zamo_test::RunOnWorker;

// The values of one network event.
struct EventValues {
  // Plain copies of the event's fields, so the checks never touch the event object after the
  // callback has returned.
  uint32_t ssrc;
  int32_t type, time_ms, time_cost_ms, key_time_ms, value;
};

// What the bridge's callbacks saw, and on which queue.
struct Seen {
  // Raised after a record is stored, so a test that has waited for n finds at least n records in
  // the vectors.
  Counter count;
  std::mutex mutex;
  std::vector<zamo_outgoing_notify> notifies;
  // Holds one element per notification, empty for the other types, so entries[i] always belongs to
  // notifies[i].
  std::vector<std::vector<zamo_notify_stream_info>> entries;
  std::vector<EventValues> events;
  std::vector<rtcore_qos::UpdateStatusResult> statuses;
  bool all_on_worker = true;
  // While this is null the queue check is skipped and all_on_worker stays true.
  rtc::TaskQueue* worker = nullptr;

  // Call with the mutex held, since all_on_worker is a plain bool. One call from a wrong queue
  // clears it for good.
  void Note() {
    if (worker && !worker->IsCurrent()) all_on_worker = false;
  }
};

void OnNotify(void* user, const zamo_outgoing_notify* notify) {
  auto* seen = static_cast<Seen*>(user);
  {
    std::lock_guard<std::mutex> lock(seen->mutex);
    seen->Note();
    // This copies the streams pointer but not the array behind it, so the entries are copied
    // separately below. Afterwards tests may compare the stored pointer with null but not follow
    // it.
    seen->notifies.push_back(*notify);
    const zamo_notify_upstream& upstream = notify->record.upstream;
    // Added before the type is checked, otherwise the indices of entries and notifies would drift
    // apart.
    seen->entries.emplace_back();
    if (notify->type == kZamoNotifyRealSn && upstream.streams) {
      seen->entries.back().assign(upstream.streams, upstream.streams + upstream.stream_count);
    }
  }
  // Raised outside the lock, so a woken test does not have to wait for this callback to let go of
  // the mutex.
  seen->count.Add();
}

void OnQosEvent(void* user, uint32_t /*ssrc*/, network_event_t* event) {
  auto* seen = static_cast<Seen*>(user);
  {
    std::lock_guard<std::mutex> lock(seen->mutex);
    seen->Note();
    seen->events.push_back({event->ssrc, event->type, event->time_ms, event->time_cost_ms,
                            event->key_time_ms, event->value});
  }
  seen->count.Add();
}

void OnStatus(void* user, uint32_t, const rtcore_qos::UpdateStatusResult* status) {
  auto* seen = static_cast<Seen*>(user);
  {
    std::lock_guard<std::mutex> lock(seen->mutex);
    seen->Note();
    seen->statuses.push_back(*status);
  }
  seen->count.Add();
}

class ZamoCallbackTest : public ::testing::Test {
 protected:
  // handle_ is built before this body runs, so the worker queue already exists. It is recorded
  // before any test registers a callback.
  ZamoCallbackTest() { seen_.worker = handle_.get()->call->worker_queue(); }

  zamo_handle_s* handle() { return handle_.get(); }

  HandleOnSimulatedClock handle_;
  Seen seen_;
};

TEST_F(ZamoCallbackTest, SccAndRccNotificationsCarryTheirTextCutTo127Characters) {
  zamo_set_notify_callback(handle(), &OnNotify, &seen_);
  // 200 characters exceed the 127 that are kept, so the cut really happens, while "cam" below has
  // to come through whole.
  const std::string long_text(200, 'x');
  handle()->notify_callback->NotifyCallbackScc(long_text, '1', 77);
  handle()->notify_callback->NotifyCallbackRcc("cam", 0, 78);
  ASSERT_TRUE(seen_.count.WaitFor(2));

  std::lock_guard<std::mutex> lock(seen_.mutex);
  EXPECT_TRUE(seen_.all_on_worker);
  const zamo_outgoing_notify& scc = seen_.notifies[0];
  EXPECT_EQ(scc.type, kZamoNotifySccRcc);
  EXPECT_EQ(scc.ssrc, 77u);
  // The flag is passed through as the character given, '1', and not turned into the number 1.
  EXPECT_EQ(scc.need_ack, '1');
  EXPECT_EQ(std::string(scc.record.scc_rcc.msid), long_text.substr(0, 127));
  EXPECT_EQ(scc.record.scc_rcc.scc, 1);
  EXPECT_EQ(scc.record.scc_rcc.rcc, 0);
  const zamo_outgoing_notify& rcc = seen_.notifies[1];
  EXPECT_EQ(std::string(rcc.record.scc_rcc.msid), "cam");
  EXPECT_EQ(rcc.record.scc_rcc.scc, 0);
  EXPECT_EQ(rcc.record.scc_rcc.rcc, 1);
}

TEST_F(ZamoCallbackTest, RealSnNotificationsListOneEntryPerElement) {
  zamo_set_notify_callback(handle(), &OnNotify, &seen_);
  handle()->notify_callback->NotifyCallbackRealSn("ignored", 1, 5, {});
  // Each pair is a count and a packed range with the first number in the high 16 bits and the last
  // in the low 16. 0x00050007 gives 5 to 7; 0xfffe0002 gives 65534 to 2, a range that wraps past
  // 65535.
  handle()->notify_callback->NotifyCallbackRealSn("ignored", 0, 6,
                                                  {{3, 0x00050007u}, {9, 0xfffe0002u}});
  ASSERT_TRUE(seen_.count.WaitFor(2));

  std::lock_guard<std::mutex> lock(seen_.mutex);
  const zamo_outgoing_notify& empty = seen_.notifies[0];
  EXPECT_EQ(empty.type, kZamoNotifyRealSn);
  EXPECT_EQ(empty.ssrc, 5u);
  EXPECT_EQ(empty.record.upstream.msg_code, 3);
  // An empty list has to arrive as a null pointer with count 0, so a callback must not read
  // streams without checking.
  EXPECT_EQ(empty.record.upstream.streams, nullptr);
  EXPECT_EQ(empty.record.upstream.stream_count, 0u);

  const std::vector<zamo_notify_stream_info>& entries = seen_.entries[1];
  EXPECT_EQ(seen_.notifies[1].record.upstream.stream_count, 2u);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].ssrc, 6u);
  EXPECT_EQ(entries[0].begin_real_sn, 5);
  EXPECT_EQ(entries[0].end_real_sn, 7);
  EXPECT_EQ(entries[0].recv_real_sn_cnt, 3);
  EXPECT_EQ(entries[1].begin_real_sn, 0xfffe);
  EXPECT_EQ(entries[1].end_real_sn, 2);
  // The count is handed on as given and not worked out from the range: 65534 to 2 spans five
  // numbers, yet 9 is expected.
  EXPECT_EQ(entries[1].recv_real_sn_cnt, 9);
}

TEST_F(ZamoCallbackTest, NotificationsWithoutACallbackAreDropped) {
  handle()->notify_callback->NotifyCallbackScc("cam", 0, 1);
  handle()->notify_callback->NotifyCallbackRealSn("", 0, 1, {{1, 1}});
  zamo_set_notify_callback(handle(), &OnNotify, &seen_);
  // The empty task runs behind anything the two notifications may have posted, so a delivery to
  // the callback registered late would be counted by now.
  RunOnWorker(handle(), [] {});
  EXPECT_EQ(seen_.count.count(), 0);
}

TEST_F(ZamoCallbackTest, FirstPacketAndFrameEventsReachTheBridgeWithTheirTypes) {
  zamo_set_qos_event_callback(handle(), &OnQosEvent, &seen_);
  zamo_qos::StatEventCallbackImpl& events = *handle()->stat_event_callback;
  // The times 11 to 17 differ from each other and from the ssrcs, so swapped arguments or mixed-up
  // events show in the comparison.
  events.OnPubVideoFirstFrame(11, 1);
  events.OnPubVideoFirstPacket(12, 1);
  events.OnSubVideoFirstFrame(13, 2);
  events.OnPubAudioFirstPacket(14, 3);
  events.OnPubAudioFirstFrame(15, 3);
  events.OnSubAudioFirstPacket(16, 1600, 4);
  events.OnSubAudioFirstFrame(17, 4);
  events.OnStatEvent9(99, 5);
  // The first received video packet reaches the bridge only with a time; the key packet only
  // with both times.
  zamo_qos::VideoFirstPacketInfo info;
  info.elapsed_ms = 18;
  handle()->video_packet_callback->OnFirstPacket(2, info);
  info.first_packet_time_ms = 1800;
  handle()->video_packet_callback->OnFirstPacket(2, info);
  handle()->video_packet_callback->OnFirstKeyPacket(2, info);
  info.first_key_packet_time_ms = 1900;
  handle()->video_packet_callback->OnFirstKeyPacket(2, info);
  // Eight events come from the calls on events and two from the four packet calls, because the
  // first call of each kind lacks a time it needs.
  ASSERT_TRUE(seen_.count.WaitFor(10));
  // Lets an unexpected eleventh event arrive before the size is compared.
  RunOnWorker(handle(), [] {});

  std::lock_guard<std::mutex> lock(seen_.mutex);
  EXPECT_TRUE(seen_.all_on_worker);
  struct Expected {
    int32_t type;
    uint32_t ssrc;
    int32_t time_cost_ms, time_ms, key_time_ms, value;
  };
  // Rows follow the order of the calls above. For example, OnSubAudioFirstPacket(16, 1600, 4) must
  // give ssrc 4, cost 16 and time 1600.
  const Expected expected[] = {
      {kZamoEventFirstFramePubVideo, 1, 11, 0, 0, 0},
      {kZamoEventFirstPacketPubVideo, 1, 12, 0, 0, 0},
      {kZamoEventFirstFrameSubVideo, 2, 13, 0, 0, 0},
      {kZamoEventFirstPacketPubAudio, 3, 14, 0, 0, 0},
      {kZamoEventFirstFramePubAudio, 3, 15, 0, 0, 0},
      {kZamoEventFirstPacketSubAudio, 4, 16, 1600, 0, 0},
      {kZamoEventFirstFrameSubAudio, 4, 17, 0, 0, 0},
      {kZamoEvent9, 5, 0, 0, 0, 99},
      {kZamoEventFirstPacketSubVideo, 2, 18, 1800, 0, 0},
      {kZamoEventFirstKeyPacketSubVideo, 2, 18, 1800, 1900, 0},
  };
  ASSERT_EQ(seen_.events.size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen_.events[i].type, expected[i].type);
    EXPECT_EQ(seen_.events[i].ssrc, expected[i].ssrc);
    EXPECT_EQ(seen_.events[i].time_cost_ms, expected[i].time_cost_ms);
    EXPECT_EQ(seen_.events[i].time_ms, expected[i].time_ms);
    EXPECT_EQ(seen_.events[i].key_time_ms, expected[i].key_time_ms);
    EXPECT_EQ(seen_.events[i].value, expected[i].value);
  }
}

// An event that counts its destruction.
int g_events_destroyed = 0;
struct TrackedEvent : network_event_t {
  // Runs when the last reference goes, even if that happens through a network_event_t pointer, as
  // the base destructor is virtual.
  ~TrackedEvent() override { ++g_events_destroyed; }
};

TEST(ZamoCallbackUnstartedTest, EventsBeforeTheCallStartsAreDroppedAndReleased) {
  // A handle whose call exists but was never started.
  rtcore::SimulatedClock clock;
  // Declared after the clock and so destroyed before it, since the handle, the controller and the
  // call all hold the clock's address.
  zamo_handle_s handle;
  handle.clock = &clock;
  handle.transport_controller = std::make_shared<rtcore_qos::RtpTransportControllerSend>(
      &clock, nullptr, 1000000, 50000, 5000000, &handle.call_config, 4);
  rtcore_qos::Call::Config config;
  config.engine_config = &handle.call_config;
  config.clock = &clock;
  handle.call.reset(rtcore_qos::Call::Create(config, handle.transport_controller, nullptr));
  zamo_qos::StatEventCallbackImpl events(&handle);
  zamo_qos::NotifyCallbackImpl notify(&handle);
  Seen seen;
  events.SetCallback(&OnQosEvent, &seen);
  notify.SetCallback(&OnNotify, &seen);

  g_events_destroyed = 0;
  auto* event = new avbase::ReferCountedObject<TrackedEvent>();
  event->AddRef();
  events.OnCallBack(event);
  // A result of 0 means the test held the last reference, so the bridge kept none for the event it
  // dropped.
  EXPECT_EQ(event->Release(), 0);
  EXPECT_EQ(g_events_destroyed, 1);

  // The events the stack raises and the real-sn entries are freed as well (the leak checker
  // watches).
  events.OnPubVideoFirstFrame(1, 1);
  notify.NotifyCallbackRealSn("", 0, 1, {{1, 2}});
  rtc::Event flushed(false, false);
  // The worker queue runs tasks although the call was not started, so this flush would expose a
  // callback that had been posted.
  handle.call->worker_queue()->PostTask([&] { flushed.Set(); });
  ASSERT_TRUE(flushed.Wait(5000));
  EXPECT_EQ(seen.count.count(), 0);
}

TEST_F(ZamoCallbackTest, VideoStrategyResultsArePostedToTheWorkerQueue) {
  zamo_set_video_status_strategy_callback(handle(), &OnStatus, &seen_);
  rtcore_qos::UpdateStatusResult status;
  status.ssrc = 9;
  status.br = 300000;
  status.w = 640;
  handle()->vdc_observer->OnVideoStatusStrategy(9, status);
  ASSERT_TRUE(seen_.count.WaitFor(1));
  std::lock_guard<std::mutex> lock(seen_.mutex);
  EXPECT_TRUE(seen_.all_on_worker);
  EXPECT_EQ(seen_.statuses[0], status);
}

TEST_F(ZamoCallbackTest, AnIntraFrameRequestOnTheWorkerQueueRunsTheDistributionAtOnce) {
  uint32_t count_right_after = 99;
  RunOnWorker(handle(), [&] {
    // Cleared and read back within one task, so a pass that was only posted would still show 0
    // here.
    handle()->alloc_count = 0;
    handle()->vdc_observer->OnTriggerBWStragtegy(3);
    count_right_after = handle()->alloc_count;
  });
  // The pass copied the allocator's results (its presets while nothing was allocated).
  EXPECT_EQ(count_right_after, static_cast<uint32_t>(kZamoAllocResults));

  // From another thread the pass is posted and runs later on the worker queue.
  RunOnWorker(handle(), [&] { handle()->alloc_count = 0; });
  handle()->vdc_observer->OnTriggerBWStragtegy(3);
  // This read is queued behind the posted pass, so it sees the count that pass has set.
  RunOnWorker(handle(), [&] { count_right_after = handle()->alloc_count; });
  EXPECT_EQ(count_right_after, static_cast<uint32_t>(kZamoAllocResults));
}

TEST_F(ZamoCallbackTest, TheNetworkObserverHandsOnTheSummedLossFraction) {
  // The two loss parts are added before scaling: 64 + 32 = 96, and 96 / 256 = 0.375.
  RunOnWorker(handle(),
              [&] { handle()->network_observer->OnNetworkChanged(300000, 64, 32, false, 80, 0); });
  const zamo_net_estimate_t estimate = zamo_get_net_estimate(handle());
  EXPECT_EQ(estimate.target_bitrate_bps, 300000u);
  EXPECT_FLOAT_EQ(estimate.loss_fraction, 96.0f / 256.0f);
  EXPECT_EQ(estimate.rtt_ms, 80);
}

}  // namespace
