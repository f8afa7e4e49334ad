/*
 * Drives StreamInfoManager through requests, status changes, answers and resets, and checks ids,
 * SSRC entries and record identity. Most tests publish through one helper, set the record's status
 * by hand to stand for the engine's progress, then repeat the request or look it up. Log captures
 * check messages and the masking of stream keys. The final tests cover look-ups during publishing
 * and a message that outlives the table's records.
 */
#include "netsdk/engine/netsdk/stream_info.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "netsdk/common/netsdk_log_capture_for_test.h"

namespace qivnet {
namespace {

constexpr char kKey[] = "lumo://h:1/live/s1";

// Sets the URL and the track counts and leaves the tracks' SSRC lists alone, so a publish has to
// generate them.
StreamParam Description(const std::string& url, int audio_tracks, int video_tracks) {
  StreamParam param;
  param.url = url;
  param.audio_track_count = audio_tracks;
  param.video_track_count = video_tracks;
  return param;
}

// Mode 1 with one audio and two video tracks: each accepted call adds three SSRC entries.
StreamInfoRef Publish(StreamInfoManager* table, const std::string& url,
                      const std::string& inv = "i1") {
  return table->GenStreamInfoRef(1, kServicePublish, url, Description(url, 1, 2), inv);
}

TEST(StreamInfoManagerTest, NewRecordTakesKeyIdModeAndSourceUrl) {
  StreamInfoManager table;
  const std::string source = std::string(kKey) + "@sfu_ip=1.2.3.4&sfu_port=5";
  // The key and the description's URL differ on purpose, to show that the first ends in
  // `param.url` and the second in `source_url`.
  StreamInfoRef info =
      table.GenStreamInfoRef(0, kServicePublish, kKey, Description(source, 1, 1), "inv-a");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->param.url, kKey);
  EXPECT_EQ(info->source_url, source);
  EXPECT_EQ(info->param.stream_id, 0);
  EXPECT_EQ(info->param.stream_mode, 0);
  EXPECT_EQ(info->service, kServicePublish);
  EXPECT_EQ(info->inv, "inv-a");
  EXPECT_EQ(info->GetStatus(), kStreamCreated);
  EXPECT_EQ(table.GetStreamInfo(0).get(), info.get());
  // The look-up cuts the source URL at its "@", which leaves the key.
  EXPECT_EQ(table.FindStreamInfoByUrl(source).get(), info.get());
  EXPECT_EQ(table.FirstStreamKey(), kKey);
  EXPECT_EQ(table.FirstInv(), "inv-a");
  // A second stream must not replace the remembered first tag.
  Publish(&table, "lumo://h:1/live/s2", "inv-b");
  EXPECT_EQ(table.FirstInv(), "inv-a");
}

TEST(StreamInfoManagerTest, RepeatedRequestIsRefusedWhileActiveAndReusesIdOtherwise) {
  // Statuses run from 1 to 7: 2, 5 and 7 allow a new request, while 1, 3, 4 and 6 refuse it.
  for (int32_t status = kStreamCreated; status <= kStreamStopped; ++status) {
    StreamInfoManager table;
    StreamInfoRef first = Publish(&table, kKey);
    first->SetStatus(status);
    // The capture starts after the first publish, so a match can only come from the repeated one.
    NetsdkLogCaptureForTest capture;
    StreamInfoRef second = Publish(&table, kKey);
    const bool redo =
        status == kStreamNameNotResolved || status == kStreamFailed || status == kStreamStopped;
    ASSERT_EQ(static_cast<bool>(second), redo) << status;
    EXPECT_EQ(table.StreamCount(), 1u) << status;
    // Neither a reused id nor a refusal advances the counter, so a different stream gets id 1 in
    // both cases.
    EXPECT_EQ(table.CreateNewStreamId("lumo://h:1/live/other", kServicePublish), 1) << status;
    if (redo) {
      EXPECT_EQ(second->param.stream_id, 0);
      // The id is the same but the record is a new object.
      EXPECT_NE(second.get(), first.get());
      EXPECT_EQ(table.GetStreamInfo(0).get(), second.get());  // the old record is replaced
      EXPECT_EQ(first->GetStatus(), status);                  // and lives on for its holders
    } else {
      EXPECT_TRUE(capture.Contains(
          "Repeat operation pub stream, stream_id=0 status=" + std::to_string(status) + " url="))
          << status;
      EXPECT_TRUE(capture.Contains("Subscribe fail, stream=")) << status;
      EXPECT_EQ(table.GetStreamInfo(0).get(), first.get());
    }
  }
}

TEST(StreamInfoManagerTest, KeysDifferingAfterQueryOrPrivatePartAreOneStream) {
  StreamInfoManager table;
  ASSERT_TRUE(Publish(&table, std::string(kKey) + "?token=1"));
  EXPECT_FALSE(Publish(&table, std::string(kKey) + "?token=2"));
  EXPECT_FALSE(Publish(&table, std::string(kKey) + "@sfu_ip=1.1.1.1"));
  EXPECT_FALSE(Publish(&table, kKey));
  // One more character before the cut makes another stream; keys are compared whole, not by
  // prefix.
  EXPECT_TRUE(Publish(&table, std::string(kKey) + "x"));
  EXPECT_EQ(table.StreamCount(), 2u);
}

TEST(StreamInfoManagerTest, PublishGetsOneNewSsrcPerTrackAndSubscribeKeepsWhatItHas) {
  StreamInfoManager table;
  StreamInfoRef pub = Publish(&table, kKey);
  ASSERT_TRUE(pub);
  std::set<uint32_t> ssrcs;
  std::vector<const TrackParam*> tracks = {&pub->param.audio_tracks[0], &pub->param.video_tracks[0],
                                           &pub->param.video_tracks[1]};
  for (const TrackParam* track : tracks) {
    ASSERT_EQ(track->ssrcs.size(), 1u);
    EXPECT_NE(track->ssrcs[0].ssrc, 0u);
    ssrcs.insert(track->ssrcs[0].ssrc);
    // The first stream has id 0, and each generated SSRC leads back to it.
    EXPECT_EQ(table.GetStreamIdBySsrc(track->ssrcs[0].ssrc), 0);
  }
  // Three distinct values show that no two tracks share an SSRC.
  EXPECT_EQ(ssrcs.size(), 3u);
  EXPECT_TRUE(pub->param.video_tracks[2].ssrcs.empty());  // past the track count

  StreamParam sub = Description("lumo://h:1/live/s2", 1, 1);
  // Three SSRCs on one track show that the first is kept and the others are dropped.
  sub.video_tracks[0].ssrcs = {SsrcParam(7), SsrcParam(8), SsrcParam(9)};
  StreamInfoRef info = table.GenStreamInfoRef(1, kServiceSubscribe, sub.url, sub, "i2");
  ASSERT_TRUE(info);
  // A subscription makes up no SSRC for a track that came without one.
  EXPECT_TRUE(info->param.audio_tracks[0].ssrcs.empty());
  ASSERT_EQ(info->param.video_tracks[0].ssrcs.size(), 1u);
  EXPECT_EQ(info->param.video_tracks[0].ssrcs[0].ssrc, 7u);
  EXPECT_EQ(table.GetStreamIdBySsrc(7), 1);
  // Three from the publish and one from the subscribed video track.
  EXPECT_EQ(table.SsrcCount(), 4u);

  NetsdkLogCaptureForTest capture;
  // SSRC 8 was cut from the track, so it was never mapped.
  EXPECT_EQ(table.GetStreamIdBySsrc(8), -1);
  EXPECT_TRUE(capture.Contains("ssrc info is wrong, cannot find stream correct, ssrc=8"));
}

TEST(StreamInfoManagerTest, HeaderExtensionsFollowModeAndService) {
  using Pairs = RtpExtensionRequests;
  struct Case {
    int mode;
    int service;
    Pairs audio;
    Pairs video;
  };
  // Kind 1 goes to audio and video, 9 to audio, 7 and 10 to video, and 2 to neither. That is why
  // publish and subscribe give equal lists in mode 1 although their tables differ in order. Mode 2
  // gets no extensions.
  const Case cases[] = {
      {1, kServiceSubscribe, {{1, 5}}, {{1, 5}, {10, 14}}},
      {1, kServicePublish, {{1, 5}}, {{1, 5}, {10, 14}}},
      {0, kServicePublish, {{1, 5}, {9, 12}}, {{1, 5}, {7, 13}}},
      {0, kServiceSubscribe, {{1, 5}, {9, 12}}, {{1, 5}, {7, 13}}},
      {2, kServicePublish, {}, {}},
  };
  for (const Case& c : cases) {
    StreamInfoManager table;
    StreamInfoRef info =
        table.GenStreamInfoRef(c.mode, c.service, kKey, Description(kKey, 1, 1), "i");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->audio_extensions, c.audio) << c.mode << "/" << c.service;
    EXPECT_EQ(info->video_extensions, c.video) << c.mode << "/" << c.service;
  }
}

TEST(StreamInfoManagerTest, TakeStoppedStreamIdSkipsActiveRecordsOfTheSameKey) {
  StreamInfoManager table;
  StreamInfoRef a = Publish(&table, kKey);
  StreamInfoRef b = table.GenStreamInfoRef(1, kServiceSubscribe, "lumo://h:1/live/s9",
                                           Description("lumo://h:1/live/s9", 0, 0), "i");
  // Both records are still in the created state, so there is nothing to take.
  EXPECT_EQ(table.TakeStoppedStreamId(kKey), -1);
  a->SetStatus(kStreamStopped);
  b->SetStatus(kStreamStopped);
  // Both records are stopped now, and the URL alone selects id 0; its query part is cut before the
  // comparison.
  EXPECT_EQ(table.TakeStoppedStreamId(std::string(kKey) + "?x=1"), 0);
  EXPECT_FALSE(table.GetStreamInfo(0));
  EXPECT_EQ(table.StreamCount(), 1u);

  std::vector<StreamInfoRef> found;
  // Two statuses are asked for, and the remaining record matches the second.
  table.GetStreamsByStatus({kStreamWorking, kStreamStopped}, &found);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].get(), b.get());
}

TEST(StreamInfoManagerTest, AnswerReplacesTheStreamsSsrcs) {
  StreamInfoManager table;
  StreamInfoRef pub = Publish(&table, kKey);
  StreamInfoRef other = Publish(&table, "lumo://h:1/live/s2");
  const uint32_t old_ssrc = pub->param.audio_tracks[0].ssrcs[0].ssrc;
  StreamParam answer = Description(kKey, 1, 1);
  // This id selects whose entries are replaced, so it must be that of the first stream.
  answer.stream_id = 0;
  // The video track is left without an SSRC and is skipped, and only the first audio SSRC counts,
  // so the answer adds a single entry.
  answer.audio_tracks[0].ssrcs = {SsrcParam(100), SsrcParam(101)};
  table.OnUpdateSsrcToTrackList(answer);
  EXPECT_EQ(table.GetStreamIdBySsrc(old_ssrc), -1);
  EXPECT_EQ(table.GetStreamIdBySsrc(100), 0);
  EXPECT_EQ(table.GetStreamIdBySsrc(101), -1);
  // Entries of the other stream must survive the replacement.
  EXPECT_EQ(table.GetStreamIdBySsrc(other->param.video_tracks[1].ssrcs[0].ssrc), 1);
  EXPECT_EQ(table.SsrcCount(), 4u);  // one of stream 0, three of stream 1
}

TEST(StreamInfoManagerTest, ClearKeepsIdsGrowingAndTheFirstKey) {
  StreamInfoManager table;
  StreamInfoRef kept = Publish(&table, kKey);
  Publish(&table, "lumo://h:1/live/s2");
  table.Clear();
  EXPECT_EQ(table.StreamCount(), 0u);
  EXPECT_EQ(table.SsrcCount(), 0u);
  EXPECT_EQ(kept->param.url, kKey);  // a holder's reference outlives the table's
  // The same key is accepted again because the table is empty. Ids 0 and 1 were given out before
  // the clear, so this record gets 2 and can't be mistaken for an old one.
  StreamInfoRef next = Publish(&table, kKey);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->param.stream_id, 2);
  EXPECT_EQ(table.FirstStreamKey(), kKey);
}

TEST(StreamInfoManagerTest, LogsMaskTheStreamKey) {
  NetsdkLogCaptureForTest capture;
  StreamInfoManager table;
  Publish(&table, "lumo://h:1/live/secretkey?token=abc");
  // The repeat is refused, which brings the error lines under the same masking check.
  Publish(&table, "lumo://h:1/live/secretkey?token=abc");
  EXPECT_TRUE(capture.Contains("Add pub stream, id=0, url=lumo://h:1/live/***"));
  EXPECT_FALSE(capture.Contains("secretkey"));
  EXPECT_FALSE(capture.Contains("abc"));
}

TEST(StreamInfoManagerTest, HostCallsAndLookUpsMayRunOnDifferentThreads) {
  NetsdkLogCaptureForTest capture(kNetsdkLogError);  // keeps the info lines out of the output
  StreamInfoManager table;
  std::atomic<bool> done{false};
  // Reads the table while the main thread fills it, so both table locks and the status lock are
  // contended.
  std::thread reader([&] {
    while (!done.load()) {
      std::vector<StreamInfoRef> found;
      table.GetStreamsByStatus({kStreamCreated, kStreamWorking}, &found);
      // The table lock is already released here; the copied references keep the records valid.
      for (const StreamInfoRef& info : found) info->IsStatus(kStreamWorking);
      table.FindStreamInfoByUrl("lumo://h:1/live/s3");
      table.SsrcCount();
      table.FirstStreamKey();
    }
  });
  // Each key is new, so every publish must succeed whatever the reader does meanwhile.
  for (int i = 0; i < 40; ++i) {
    StreamInfoRef info = Publish(&table, "lumo://h:1/live/s" + std::to_string(i));
    ASSERT_TRUE(info);
    info->SetStatus(kStreamWorking);
  }
  // The reader loops until it sees this flag, so it must be set before the join.
  done = true;
  reader.join();
  std::vector<StreamInfoRef> working;
  table.GetStreamsByStatus({kStreamWorking}, &working);
  EXPECT_EQ(working.size(), 40u);
  // 40 streams with three tracks each.
  EXPECT_EQ(table.SsrcCount(), 120u);
}

TEST(EngineResetCallBackMsgTest, HoldsItsRecordsUntilDeleted) {
  StreamInfoManager table;
  Publish(&table, kKey);
  std::vector<StreamInfoRef> open;
  table.GetStreamsByStatus({kStreamCreated}, &open);
  // The references are moved into the message, so `open` no longer holds the records.
  auto msg = std::make_unique<EngineResetCallBackMsg>(std::move(open));
  EXPECT_EQ(msg->id, kMsgIdEngineResetCallBack);
  // Drops the table's reference and leaves the message as the sole owner.
  table.Clear();
  ASSERT_EQ(msg->streams.size(), 1u);
  EXPECT_EQ(msg->streams[0]->param.url, kKey);  // alive through the message's reference
  msg.reset();                                  // the last reference: LSan sees no leak
}

}  // namespace
}  // namespace qivnet
