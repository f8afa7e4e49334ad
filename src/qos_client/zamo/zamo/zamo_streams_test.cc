// Publish and subscribe lists, the track table, padding preference, the RTP input rules and
// the NACK answers of published audio of the QoS engine, driven through its functions on a real
// handle.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/rtcore/rtc_base/log_capture_for_test.h"
#include "qos_client/zamo/rtcore/call/audio_send_stream.h"
#include "qos_client/zamo/rtcore/video_send_stream/video_send_stream.h"
#include "qos_client/zamo/zamo/zamo_api.h"
#include "qos_client/zamo/zamo/zamo_handle.h"
#include "qos_client/zamo/zamo/zamo_test_support.h"

namespace {

using zamo_test::PubStream;
using zamo_test::SubStream;

// Gives every test a new handle and destroys it afterwards, so streams never leak from one test
// into the next. The tests call the public functions and then read the handle's maps and
// call_config straight away, without waiting. They therefore rely on a list update being applied
// by the time the call returns.
class ZamoStreamsTest : public ::testing::Test {
 protected:
  void SetUp() override { handle_ = zamo_create(); }
  void TearDown() override { zamo_destroy(handle_); }

  // Takes the list by pointer because the engine writes corrected values back into the records,
  // and a test may want to read them. The count is narrowed to int16_t, so a list must stay below
  // 32768 entries.
  void Pub(std::vector<zamo_pub_stream_t>* list, int32_t op) {
    zamo_update_pub_streams(handle_, list->data(), static_cast<int16_t>(list->size()), op);
  }
  // Works on a copy of the record, so anything the engine writes back is lost here. Use the list
  // overload to see it.
  void Pub(zamo_pub_stream_t record, int32_t op) {
    std::vector<zamo_pub_stream_t> list{record};
    Pub(&list, op);
  }
  // Uses find rather than operator[], so asking for a missing SSRC gives nullptr and does not
  // insert an entry that would upset later size checks. The stream stays owned by the handle.
  rtcore_qos::VideoSendStream* Video(uint32_t ssrc) {
    auto it = handle_->send_video_map.find(ssrc);
    return it == handle_->send_video_map.end() ? nullptr : it->second;
  }
  uint32_t PaddingSsrc() { return handle_->call_config.padding_prefer_ssrc_v; }

  zamo_handle_s* handle_ = nullptr;
};

TEST_F(ZamoStreamsTest, OpAllWithAnEmptyListDeletesEveryPublishStreamAndResetsTheCall) {
  std::vector<zamo_pub_stream_t> list{PubStream(1, true, "varesh_audio"),
                                      PubStream(2, false, "varesh_video_camera_small"),
                                      PubStream(3, false, "varesh_video_camera_large")};
  Pub(&list, kZamoStreamOpAdd);
  ASSERT_EQ(handle_->send_audio_map.size(), 1u);
  ASSERT_EQ(handle_->send_video_map.size(), 2u);
  EXPECT_EQ(handle_->call_config.publish_audio_ssrc, 1u);

  // Starts after the add, so the counted deletion lines can come only from the op under test.
  rtc::LogCaptureForTest log;
  // A null list is accepted together with a count of 0. For this op an empty list means that
  // nothing is to be kept.
  zamo_update_pub_streams(handle_, nullptr, 0, kZamoStreamOpAll);
  EXPECT_TRUE(handle_->send_audio_map.empty());
  EXPECT_TRUE(handle_->send_video_map.empty());
  EXPECT_TRUE(handle_->call_config.track_table.empty());
  EXPECT_TRUE(handle_->call_config.label_map.empty());
  EXPECT_EQ(handle_->call_config.publish_audio_ssrc, 0u);
  EXPECT_EQ(log.Count("del video pub ssrc == "), 2);
  EXPECT_TRUE(log.Contains("del audio pub ssrc == 1"));
  EXPECT_TRUE(log.Contains("call do reset."));
  EXPECT_TRUE(log.Contains("zamo_streams END [pub] cnt=0 op=0"));
}

TEST_F(ZamoStreamsTest, OpAllKeepsListedStreamsAndUpdatesTheirProfile) {
  std::vector<zamo_pub_stream_t> list{PubStream(2, false, "varesh_video_camera_small"),
                                      PubStream(3, false, "varesh_video_camera_large")};
  Pub(&list, kZamoStreamOpAdd);
  zamo_pub_stream_t changed = PubStream(3, false, "varesh_video_camera_large");
  changed.def_bw = 900000;
  changed.W = 1280;
  // Stream 2 is not in this one-entry list and is deleted. Stream 3 is kept and takes the new
  // values: def_bw becomes max_bitrate_bps and W becomes width.
  Pub(changed, kZamoStreamOpAll);
  ASSERT_EQ(handle_->send_video_map.size(), 1u);
  ASSERT_NE(Video(3), nullptr);
  EXPECT_EQ(Video(3)->config().max_bitrate_bps, 900000);
  EXPECT_EQ(Video(3)->config().width, 1280);
}

TEST_F(ZamoStreamsTest, AddingAnExistingSsrcChangesNothing) {
  Pub(PubStream(5, false, "varesh_video_camera_large"), kZamoStreamOpAdd);
  rtcore_qos::VideoSendStream* first = Video(5);
  zamo_pub_stream_t again = PubStream(5, false, "varesh_video_camera_large");
  again.def_bw = 900000;
  Pub(again, kZamoStreamOpAdd);
  // Comparing pointers shows that the existing stream object was kept, not replaced by an equal
  // one. The limit of 500000 below is that of the first record, so the 900000 in the second add
  // was ignored.
  EXPECT_EQ(Video(5), first);
  EXPECT_EQ(first->config().max_bitrate_bps, 500000);
  // A profile change goes through op 5.
  Pub(again, kZamoStreamOpUpdate);
  EXPECT_EQ(first->config().max_bitrate_bps, 900000);
}

TEST_F(ZamoStreamsTest, SuspendAndResumeTouchOnlyTheFirstExistingListedStream) {
  std::vector<zamo_pub_stream_t> list{PubStream(7, false, "varesh_video_camera_small"),
                                      PubStream(8, false, "varesh_video_camera_large")};
  Pub(&list, kZamoStreamOpAdd);
  // The order matters: 99 does not exist and is passed over, 8 is the first match and is
  // suspended, and 7 is left running although it is listed too.
  std::vector<zamo_pub_stream_t> suspend{PubStream(99, false, "x"),
                                         PubStream(8, false, "varesh_video_camera_large"),
                                         PubStream(7, false, "varesh_video_camera_small")};
  Pub(&suspend, kZamoStreamOpSuspend);
  EXPECT_TRUE(Video(8)->suspended());
  EXPECT_FALSE(Video(7)->suspended());
  {
    // The track table is read under its mutex. The inner block releases the lock before the next
    // call into the engine, so that call never runs with it held by this thread.
    std::lock_guard<std::mutex> lock(handle_->call_config.track_mutex);
    EXPECT_EQ(handle_->call_config.track_table[8].suspended, 1);
    EXPECT_EQ(handle_->call_config.track_table[8].excluded, 1);
  }
  // The suspended large stream no longer takes the padding.
  EXPECT_EQ(PaddingSsrc(), 7u);
  // Resume picks its stream by the same rule, so the same list reaches stream 8 again, which then
  // takes the padding back from 7.
  Pub(&suspend, kZamoStreamOpResume);
  EXPECT_FALSE(Video(8)->suspended());
  EXPECT_EQ(PaddingSsrc(), 8u);
}

// The stored minimum is the requested one raised to the floor for its kind, then cut to the
// default bitrate. For video, 15000 is raised to 20000, but with a default of 18000 it ends at
// 18000. For audio, 1000 is raised to 16000, or ends at 12000 when that is the default.
TEST_F(ZamoStreamsTest, MinimumBitrateIsClampedAndWrittenBack) {
  struct Case {
    bool audio;
    uint32_t min_bw;
    uint32_t def_bw;
    uint32_t stored;
  };
  const Case cases[] = {
      {false, 15000, 500000, 20000},                                // video floor
      {false, 15000, 18000, 18000},                                 // never above the default
      {false, 300000, 500000, 300000}, {true, 1000, 64000, 16000},  // audio floor
      {true, 1000, 12000, 12000},
  };
  uint32_t ssrc = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(ssrc);
    std::vector<zamo_pub_stream_t> list{c.audio
                                            ? PubStream(ssrc, true, "varesh_audio")
                                            : PubStream(ssrc, false, "varesh_video_camera_large")};
    list[0].min_bw = c.min_bw;
    list[0].def_bw = c.def_bw;
    Pub(&list, kZamoStreamOpAdd);
    // The caller's own record must show the corrected value, not just the stream's config.
    EXPECT_EQ(list[0].min_bw, c.stored);
    const int stored = c.audio ? handle_->send_audio_map.at(ssrc)->config().min_bitrate_bps
                               : Video(ssrc)->config().min_bitrate_bps;
    EXPECT_EQ(stored, static_cast<int>(c.stored));
    // Deleting the stream before the next case keeps the two audio cases apart, since a second
    // audio stream would be refused.
    Pub(&list, kZamoStreamOpDel);
    ++ssrc;
  }
}

TEST_F(ZamoStreamsTest, PaddingGoesToTheLargestStreamAndAScreenTakesIt) {
  // The large stream is listed before the small one, so winning the padding cannot come from being
  // added last.
  std::vector<zamo_pub_stream_t> list{PubStream(20, false, "varesh_video_camera_large"),
                                      PubStream(10, false, "varesh_video_camera_small")};
  Pub(&list, kZamoStreamOpAdd);
  EXPECT_EQ(PaddingSsrc(), 20u);
  Pub(PubStream(30, false, "varesh_video_screen_share"), kZamoStreamOpAdd);
  EXPECT_EQ(PaddingSsrc(), 30u);
  EXPECT_TRUE(handle_->call_config.is_pub_stream_have_screen);
  // Once the screen stream is gone the choice is made again among the remaining streams, and the
  // large camera stream gets the padding back.
  Pub(PubStream(30, false, "varesh_video_screen_share"), kZamoStreamOpDel);
  EXPECT_EQ(PaddingSsrc(), 20u);
}

TEST_F(ZamoStreamsTest, ASecondAudioOrAFifthVideoPublishStreamIsRefusedWithAnErrorLine) {
  rtc::LogCaptureForTest log;
  std::vector<zamo_pub_stream_t> list{PubStream(1, true, "varesh_audio"),
                                      PubStream(2, true, "varesh_audio")};
  // Five video streams, 10 to 14, follow the two audio ones. The refusal of audio 2 does not stop
  // the rest of the list: 10 to 13 are added and only 14 meets the limit of four.
  for (uint32_t ssrc = 10; ssrc < 15; ++ssrc) {
    list.push_back(PubStream(ssrc, false, "varesh_video_camera_large"));
  }
  Pub(&list, kZamoStreamOpAdd);
  EXPECT_EQ(handle_->send_audio_map.size(), 1u);
  EXPECT_EQ(handle_->send_audio_map.count(1), 1u);
  EXPECT_EQ(handle_->send_video_map.size(), 4u);
  EXPECT_EQ(Video(14), nullptr);
  EXPECT_TRUE(log.Contains("pub too many audio stream: ssrc:2"));
  EXPECT_TRUE(log.Contains("pub too many video stream: ssrc:14, size:4"));
  // Once a place is free the stream can be added.
  Pub(PubStream(10, false, "varesh_video_camera_large"), kZamoStreamOpDel);
  Pub(PubStream(14, false, "varesh_video_camera_large"), kZamoStreamOpAdd);
  EXPECT_NE(Video(14), nullptr);
}

// SSRC 0 is an ordinary key here, not a mark for "no stream": the zeroed record can be added,
// found and deleted like others. Its stream kind comes out as large.
TEST_F(ZamoStreamsTest, AnAllZeroRecordIsAVideoStreamWithSsrcZero) {
  zamo_pub_stream_t record{};
  Pub(record, kZamoStreamOpAdd);
  ASSERT_NE(Video(0), nullptr);
  EXPECT_EQ(Video(0)->config().stream_kind, kZamoStreamLarge);
  Pub(record, kZamoStreamOpDel);
  EXPECT_EQ(Video(0), nullptr);
}

TEST_F(ZamoStreamsTest, SubscribeListsAddAndDeleteReceiveStreams) {
  std::vector<zamo_sub_stream_t> list{SubStream(40, true, "varesh_audio"),
                                      SubStream(41, false, "varesh_video_camera_large")};
  zamo_update_sub_streams(handle_, list.data(), 2, kZamoStreamOpAdd);
  EXPECT_EQ(handle_->recv_audio_map.size(), 1u);
  EXPECT_EQ(handle_->recv_video_map.size(), 1u);
  // Op 0 keeps only what it lists; suspend means nothing on this side.
  zamo_update_sub_streams(handle_, list.data(), 1, kZamoStreamOpSuspend);
  EXPECT_EQ(handle_->recv_video_map.size(), 1u);
  // The count of 1 passes only the audio entry, so video stream 41 counts as unlisted and is
  // removed.
  zamo_update_sub_streams(handle_, list.data(), 1, kZamoStreamOpAll);
  EXPECT_EQ(handle_->recv_audio_map.size(), 1u);
  EXPECT_TRUE(handle_->recv_video_map.empty());
  zamo_update_sub_streams(handle_, list.data(), 1, kZamoStreamOpDel);
  EXPECT_TRUE(handle_->recv_audio_map.empty());
  // Pulling from a stream that has been deleted gives nullptr, for audio and video alike.
  EXPECT_EQ(zamo_pull_audio_frame(handle_, 40), nullptr);
  EXPECT_EQ(zamo_pull_video_frame(handle_, 41), nullptr);
}

TEST_F(ZamoStreamsTest, FramesForUnknownOrSuspendedStreamsAreDropped) {
  Pub(PubStream(9, false, "varesh_video_camera_large"), kZamoStreamOpAdd);
  Pub(PubStream(4, true, "varesh_audio"), kZamoStreamOpAdd);
  const uint8_t payload[] = {0, 0, 0, 1, 0x65, 0x88};
  zamo_video_frame_t frame{};
  frame.buffer = {payload, 0, sizeof(payload)};
  frame.key_frame = 1;
  zamo_audio_frame_t audio{};
  audio.payload = payload;
  audio.payload_size = sizeof(payload);
  // Nothing is published under 1234. The return value is 0 here and for the suspended streams
  // below, so a caller cannot tell from it why a frame went nowhere.
  EXPECT_EQ(zamo_add_video_frame(handle_, 1234, &frame), 0);
  EXPECT_EQ(zamo_add_audio_frame(handle_, 1234, audio), 0);
  Pub(PubStream(9, false, "varesh_video_camera_large"), kZamoStreamOpSuspend);
  Pub(PubStream(4, true, "varesh_audio"), kZamoStreamOpSuspend);
  rtc::LogCaptureForTest log;
  EXPECT_EQ(zamo_add_video_frame(handle_, 9, &frame), 0);
  EXPECT_EQ(zamo_add_audio_frame(handle_, 4, audio), 0);
  EXPECT_TRUE(log.Contains("stream suspended::  ssrc 9"));
}

// Sequence numbers of the RTP packets a handle sends, counted per number; waits are capped.
class SentSequences {
 public:
  // Static so that it can serve as a plain callback; the object comes back through `user`. It runs
  // on the engine's threads, hence the lock around the count.
  static void OnRtp(void* user, const uint8_t* packet, size_t length, const zamo_rtp_info*,
                    uint16_t) {
    auto* self = static_cast<SentSequences*>(user);
    // The fixed RTP header is 12 bytes, and anything shorter is left out of the count.
    if (length < 12) return;
    std::lock_guard<std::mutex> lock(self->mutex_);
    // The sequence number is big-endian in bytes 2 and 3: 0x01 and 0x02 give 258. A resent packet
    // with the same number raises its count and adds no new entry.
    ++self->count_[static_cast<uint16_t>(packet[2] << 8 | packet[3])];
    self->cv_.notify_all();
  }
  // The highest number once `packets` numbers were sent (a new stream starts at 0).
  bool Highest(size_t packets, uint16_t* sequence) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Counts distinct numbers, so resent copies do not help to reach `packets`, which must be at
    // least 1. On false, `sequence` is left as it was. The highest key is the newest packet only
    // while the numbers have not wrapped, which holds for the few hundred frames sent here.
    if (count_.size() < packets) return false;
    *sequence = count_.rbegin()->first;
    return true;
  }
  bool WaitForCopies(uint16_t sequence, int copies) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The condition is tested before the first wait, so copies that arrived earlier count as well.
    // After 10 seconds without enough copies the result is false and the test fails instead of
    // hanging.
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] {
      const auto it = count_.find(sequence);
      return it != count_.end() && it->second >= copies;
    });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<uint16_t, int> count_;
};

// A NACK for a published audio packet is answered with the packet again, as RED (vyx mode 0)
// and plain (vyx mode 2): the audio stream's packet history keeps packets for NACKs as long
// as the video stream's does, 5 s after the send too (a receiver behind a narrow link's
// onset backlog still asks then).
TEST(ZamoPublishedAudioTest, IsResentOnNack) {
  constexpr uint32_t kSsrc = 0x0A0D10;
  const struct {
    int32_t vyx_mode;
    int nack_after_ms;
  } kCases[] = {{0, 5}, {2, 5}, {0, 5000}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.vyx_mode << " " << c.nack_after_ms);
    SentSequences sent;  // outlives the handle, whose threads call it
    // The deleter also runs when a failed ASSERT leaves the test early, so the handle is gone
    // before `sent` is destroyed.
    std::unique_ptr<zamo_handle_s, void (*)(zamo_handle_s*)> owner(zamo_create(), &zamo_destroy);
    zamo_handle_s* handle = owner.get();
    zamo_client_config_t vyx{};
    vyx.type = 3;
    vyx.vyx_mode = c.vyx_mode;
    zamo_set_client_config(handle, vyx);
    // Set before any frame is added, so that the count covers the stream from its first packet.
    zamo_set_send_rtp_callback(handle, &SentSequences::OnRtp, &sent);
    zamo_pub_stream_t record = PubStream(kSsrc, true, "varesh_audio");
    zamo_update_pub_streams(handle, &record, 1, kZamoStreamOpAdd);
    const uint8_t payload[40] = {0xFC};
    zamo_audio_frame_t frame{};
    frame.is_opus = 1;
    frame.frame_type = 1;
    frame.pt = record.pt;
    frame.ssrc = kSsrc;
    frame.payload = payload;
    frame.payload_size = sizeof(payload);
    // A frame every 20 ms until three packets left; the NACK names the last. (The history
    // resends nothing stored in the millisecond of its last queue clean-up, at first its
    // creation.)
    uint16_t sequence = 0;
    // At most 500 rounds of 20 ms, so a handle that sends nothing ends the loop after about 10
    // seconds and fails at the ASSERT below.
    for (int i = 0; i < 500 && !sent.Highest(3, &sequence); ++i) {
      // Opus uses a 48 kHz RTP clock, so 20 ms are 960 ticks.
      frame.rtp_timestamp = static_cast<uint32_t>(i * 960);
      zamo_add_audio_frame(handle, kSsrc, frame);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Reads the number again, as more packets may have left since the loop's last check.
    ASSERT_TRUE(sent.Highest(3, &sequence));
    std::this_thread::sleep_for(std::chrono::milliseconds(c.nack_after_ms));
    // An RTCP generic NACK: 0x81 is version 2 with format 1, 205 is transport feedback, and length
    // 3 means four 32-bit words, 16 bytes. Sender SSRC 0x55 is followed by the media SSRC, which
    // must match kSsrc byte for byte. The last word holds the lost sequence number and an empty
    // bitmask, so just one packet is asked for.
    uint8_t nack[] = {0x81, 205, 0, 3, 0, 0, 0, 0x55, 0, 0x0A, 0x0D, 0x10,
                      static_cast<uint8_t>(sequence >> 8), static_cast<uint8_t>(sequence), 0, 0};
    zamo_add_rtcp(handle, nack, sizeof(nack), nullptr);
    // Two copies are the first send and the resend under the same sequence number.
    EXPECT_TRUE(sent.WaitForCopies(sequence, 2));
  }
}

// A minimal RTP packet of `size` bytes with the given first byte and SSRC.
std::vector<uint8_t> Rtp(size_t size, uint8_t first = 0x80) {
  // The size must be at least 12, because the SSRC is written at index 11. Bytes not set here stay
  // zero.
  std::vector<uint8_t> packet(size, 0);
  // The top two bits are the version, 2. Then 0x20 announces padding, 0x10 a header extension, and
  // the low four bits count the CSRCs. So 0xB4 means padding, an extension and four CSRCs.
  packet[0] = first;
  packet[1] = 100;
  packet[3] = 7;      // sequence number
  packet[11] = 0x55;  // SSRC 0x55
  return packet;
}

// No stream is subscribed on the handle, so a packet that passes the input rules meets an unknown
// SSRC, and the resulting log line proves delivery.
class ZamoRtpInputTest : public ZamoStreamsTest {
 protected:
  // Whether the packet reached the call: an unknown SSRC is reported by the call itself.
  bool Delivered(std::vector<uint8_t>* packet, const zamo_packet_info_t* info = nullptr) {
    rtc::LogCaptureForTest log;
    // The packet is handed over as writable memory and may be changed in place, so callers can
    // inspect it afterwards.
    zamo_add_rtp(handle_, packet->data(), packet->size(), info);
    return log.Contains("rcv.config find failed") || log.Contains("send-side bwe missing") ||
           log.Contains("parse pkt");
  }
};

TEST_F(ZamoRtpInputTest, LengthRules) {
  struct Case {
    size_t size;
    bool delivered;
    const char* warning;
  };
  // A bare 12-byte header is refused, and 13 to 10000 bytes are delivered. Above 1500 a warning is
  // logged but the packet still passes, until 10001 is refused. The ssrc:85 in the text is 0x55.
  const Case cases[] = {
      {12, false, "error rtp pkt len:12, for_bwe:0"},
      {13, true, nullptr},
      {1500, true, nullptr},
      {1501, true, "error rtp pkt len:1501, for_bwe:0, ssrc:85, seq:7"},
      {10000, true, "error rtp pkt len:10000"},
      {10001, false, "error rtp pkt len:10001"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    std::vector<uint8_t> packet = Rtp(c.size);
    rtc::LogCaptureForTest log;
    EXPECT_EQ(Delivered(&packet), c.delivered);
    // Without an expected warning, the common start of the message is searched for and must be
    // absent.
    EXPECT_EQ(log.Contains(c.warning ? c.warning : "error rtp pkt len:"), c.warning != nullptr);
  }
}

TEST_F(ZamoRtpInputTest, PaddingIsCheckedAgainstTheHeaderAndStripped) {
  struct Case {
    const char* name;
    std::vector<uint8_t> packet;
    bool delivered;
    const char* warning;
  };
  std::vector<uint8_t> fits = Rtp(40, 0xA0);
  fits.back() = 28;  // 12 header + 28 padding = 40
  std::vector<uint8_t> too_long = Rtp(40, 0xA0);
  // 12 header bytes and 29 of padding make 41, one more than the packet holds.
  too_long.back() = 29;
  std::vector<uint8_t> csrcs = Rtp(40, 0xA4);  // four CSRCs: 28 header bytes
  // Each CSRC takes 4 bytes, so the header is 12 + 16 = 28 and 13 bytes of padding would reach 41.
  // Against the fixed 12 bytes alone the padding would have fitted.
  csrcs.back() = 13;
  std::vector<uint8_t> ext_past_end = Rtp(20, 0xB0);
  // Bytes 14 and 15 hold the extension length in 32-bit words, after two profile bytes. The
  // extension's own header ends at byte 16, which leaves 4 of the 20 bytes.
  ext_past_end[14] = 0;
  ext_past_end[15] = 3;  // 12 more bytes announced, 4 present
  ext_past_end.back() = 1;
  std::vector<uint8_t> ext_profile_cut = Rtp(15, 0xB4);  // CSRCs leave no room for the profile
  ext_profile_cut.back() = 1;
  const Case cases[] = {
      {"fits", fits, true, nullptr},
      {"padding past the header", too_long, false,
       "error padding pkt pad_len:29, header_len:12, pkt_len:40, seq:7, ssrc:85, pt:100"},
      {"padding into the CSRCs", csrcs, false, "error padding pkt pad_len:13, header_len:28"},
      {"extension past the end", ext_past_end, false, "error pkt extension, len:20, ext_len:12"},
      {"no room for the extension profile", ext_profile_cut, false,
       "error pkt ext profile, len:15"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy, since delivery changes the first byte and the case table is const.
    std::vector<uint8_t> packet = c.packet;
    rtc::LogCaptureForTest log;
    EXPECT_EQ(Delivered(&packet), c.delivered);
    if (c.warning) {
      EXPECT_TRUE(log.Contains(c.warning)) << log.Text();
    }
    // The padding bit is cleared only on a packet that is delivered without its padding.
    EXPECT_EQ((packet[0] & 0x20) == 0, c.delivered);
  }
}

TEST_F(ZamoRtpInputTest, APaddedPacketForTheBandwidthEstimateIsDeliveredUnchanged) {
  std::vector<uint8_t> packet = Rtp(40, 0xA0);
  packet.back() = 200;  // would be refused on the media path
  const std::vector<uint8_t> original = packet;
  const zamo_packet_info_t info{2, 1, 0};
  EXPECT_TRUE(Delivered(&packet, &info));
  // Comparing the whole packet covers both the padding bit and the last byte: with packet info
  // passed along, neither the padding check nor the stripping takes place.
  EXPECT_EQ(packet, original);
}

}  // namespace
