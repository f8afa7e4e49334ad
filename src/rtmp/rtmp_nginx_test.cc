// Publishes to a real RTMP server: nginx with its RTMP module, started on a free loopback
// port with a private prefix, recording everything it receives; ffprobe reads the recording.
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/log.h>
#include <signal.h>
}

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "rtmp/encoded_media_for_test.h"
#include "rtmp/log_capture_for_test.h"
#include "rtmp/nginx_server_for_test.h"
#include "rtmp/rtmp_client.h"
#include "rtmp/rtmp_pusher.h"
#include "testing/ci_skip/ci_skip.h"

namespace {

using rtmp_test::Bytes;
using rtmp_test::CsvLines;
using rtmp_test::FileSize;
using rtmp_test::FindProgram;
using rtmp_test::kNginxTestStream;
using rtmp_test::NginxServer;
using rtmp_test::PutBE;
using rtmp_test::RunCommand;

// ---- Media made here: H.264 and AAC from libavcodec, as FLV tag bodies ----

struct Tag {
  uint32_t ms;
  uint8_t type;  // 8 audio, 9 video
  Bytes body;
};

bool MakeTags(std::vector<Tag>* tags, std::string* why) {
  rtmp_test::EncodedStream video, audio;
  if (!rtmp_test::EncodeH264(50, &video, why) || !rtmp_test::EncodeAac(2, &audio, why)) {
    return false;
  }
  const Bytes& sps = video.config[0];
  const Bytes& pps = video.config[1];
  Bytes header = {0x17, 0x00, 0, 0, 0, 0x01, sps[1], sps[2], sps[3], 0xFF, 0xE1};
  PutBE(&header, static_cast<uint32_t>(sps.size()), 2);
  header.insert(header.end(), sps.begin(), sps.end());
  header.push_back(0x01);
  PutBE(&header, static_cast<uint32_t>(pps.size()), 2);
  header.insert(header.end(), pps.begin(), pps.end());
  tags->push_back({0, 9, header});
  for (const rtmp_test::EncodedFrame& f : video.frames) {
    Bytes body = {static_cast<uint8_t>(f.key ? 0x17 : 0x27), 0x01, 0, 0, 0};
    const Bytes units = rtmp_test::LengthPrefixed(f.units);
    body.insert(body.end(), units.begin(), units.end());
    tags->push_back({static_cast<uint32_t>(f.pts_ms), 9, body});
  }
  Bytes asc = {0xAF, 0x00};
  asc.insert(asc.end(), audio.config[0].begin(), audio.config[0].end());
  tags->push_back({0, 8, asc});
  for (const rtmp_test::EncodedFrame& f : audio.frames) {
    Bytes body = {0xAF, 0x01};
    body.insert(body.end(), f.units[0].begin(), f.units[0].end());
    tags->push_back({static_cast<uint32_t>(f.pts_ms), 8, body});
  }
  return true;
}

int Deadline(void* user) {
  auto* deadline = static_cast<std::chrono::steady_clock::time_point*>(user);
  return std::chrono::steady_clock::now() > *deadline ? 1 : 0;
}

class RtmpNginxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    av_log_set_level(AV_LOG_ERROR);
    if (FindProgram("ffprobe", {"/usr/bin", "/usr/local/bin"}).empty()) {
      MORVO_SKIP_OR_FAIL_IN_CI() << "RTMP server tests skipped: ffprobe is not installed";
    }
    // The free port may be taken by another test between the probe and nginx's bind.
    std::string why;
    // Players hear of the end of a publication ("NetStream.Play.UnpublishNotify").
    server_.set_live_directives("      play_restart on;\n");
    bool started = false;
    for (int attempt = 0; attempt < 5 && !started; ++attempt) started = server_.Start(&why);
    if (!started) MORVO_SKIP_OR_FAIL_IN_CI() << "RTMP server tests skipped: " << why;
  }

  // Connects a publisher with a guard that aborts any wait after 10 s.
  RtmpClientPtr Publisher(const std::string& app, bool* published) {
    RtmpClientPtr r = RTMP_NewClient();
    RTMP_SetDefaults(r.get());
    // From here: starting the server and encoding the media may take long on a busy machine.
    deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    interrupt_.callback = &Deadline;
    interrupt_.user = &deadline_;
    RTMP_SetInterruptCallback(r.get(), interrupt_);
    RTMP_SetSendTimeout(1000);
    const std::string url =
        "rtmp://127.0.0.1:" + std::to_string(server_.port()) + "/" + app + "/" + kNginxTestStream;
    *published = RTMP_ApplyUrl(r.get(), url.c_str());
    RTMP_MarkPublisher(r.get());
    r->link.timeout = 2;
    *published =
        *published && RTMP_ResolveAndConnect(r.get(), nullptr) && RTMP_AwaitPublishing(r.get(), 10);
    return r;
  }

  // Connects a player of the test stream, with its own guard; true once the play command is
  // sent. With play_restart the server starts the played stream when a publisher starts.
  bool Player(RtmpClient* r, const std::string& options) {
    RTMP_SetDefaults(r);
    player_deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    RTMP_Interrupt interrupt;
    interrupt.callback = &Deadline;
    interrupt.user = &player_deadline_;
    RTMP_SetInterruptCallback(r, interrupt);
    const std::string url = "rtmp://127.0.0.1:" + std::to_string(server_.port()) + "/live/" +
                            kNginxTestStream + options;
    if (!RTMP_ApplyUrl(r, url.c_str())) return false;
    r->link.timeout = 2;
    if (!RTMP_ResolveAndConnect(r, nullptr)) return false;
    RTMP_Message msg;
    while (RTMP_HasSocket(r) && r->stream_id <= 0 && RTMP_ReadPacket(r, &msg)) {
      if (msg.complete()) RTMP_ClientPacket(r, &msg);
    }
    return r->stream_id > 0;
  }

  // Sends the tags as a publisher on this thread, waiting before each until the player is at
  // most `window` tags behind, so that nginx never drops one for a slow reader.
  void PublishPaced(const std::vector<Tag>& tags, const std::atomic<int>& played, int window,
                    const std::function<void(size_t)>& before_tag) {
    bool published = false;
    RtmpClientPtr r = Publisher("live", &published);
    EXPECT_TRUE(published);
    for (size_t i = 0; published && i < tags.size(); ++i) {
      if (before_tag) before_tag(i);
      while (played.load() + window < static_cast<int>(i) &&
             std::chrono::steady_clock::now() < deadline_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      RTMP_Message msg;
      ASSERT_TRUE(RTMP_AllocMessage(&msg, static_cast<uint32_t>(tags[i].body.size())));
      memcpy(msg.body(), tags[i].body.data(), tags[i].body.size());
      msg.channel = 4;
      msg.header_type = kRtmpHeaderLarge;
      msg.type = tags[i].type;
      msg.timestamp = tags[i].ms;
      msg.stream_id = r->stream_id;
      ASSERT_TRUE(RTMP_SendPacket(r.get(), &msg, false));
    }
    RTMP_Close(r.get());
    RTMP_Free(std::move(r));
  }

  NginxServer server_;
  std::chrono::steady_clock::time_point deadline_;
  std::chrono::steady_clock::time_point player_deadline_;
  RTMP_Interrupt interrupt_;
};

TEST_F(RtmpNginxTest, PublishedMediaIsRecordedAsH264AndAac) {
  std::vector<Tag> tags;
  std::string why;
  if (!MakeTags(&tags, &why)) MORVO_SKIP_OR_FAIL_IN_CI() << why;
  std::stable_sort(tags.begin(), tags.end(),
                   [](const Tag& a, const Tag& b) { return a.ms < b.ms; });

  LogCapture log;
  bool published = false;
  RtmpClientPtr r = Publisher("live", &published);
  ASSERT_TRUE(published) << log.All() << server_.ErrorLog();
  for (const Tag& tag : tags) {
    RTMP_Message msg;
    ASSERT_TRUE(RTMP_AllocMessage(&msg, static_cast<uint32_t>(tag.body.size())));
    memcpy(msg.body(), tag.body.data(), tag.body.size());
    msg.channel = 4;
    msg.header_type = kRtmpHeaderLarge;
    msg.type = tag.type;
    msg.timestamp = tag.ms;
    msg.stream_id = r->stream_id;
    ASSERT_TRUE(RTMP_SendPacket(r.get(), &msg, false)) << log.All();
  }
  RTMP_Close(r.get());
  RTMP_Free(std::move(r));
  // nginx may still be reading the socket when the client is gone: stopping it then loses
  // the tail of the recording. Wait (bounded) until every tag body has reached the file.
  size_t sent_bytes = 0;
  for (const Tag& tag : tags) sent_bytes += tag.body.size();
  for (int i = 0; i < 1000 && FileSize(server_.recording()) < sent_bytes; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The file holds a tag header besides each body, so its size alone can be reached before
  // the last tags are written.
  server_.WaitForSessionsToEnd();
  server_.Stop();

  const std::string probe =
      RunCommand("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" +
                 server_.recording() + "' 2>&1");
  std::vector<std::string> codecs = CsvLines(probe);
  std::sort(codecs.begin(), codecs.end());
  EXPECT_EQ(codecs, (std::vector<std::string>{"aac", "h264"})) << probe << server_.ErrorLog();
  const std::string duration = RunCommand(
      "ffprobe -v error -show_entries format=duration -of csv=p=0 '" + server_.recording() + "'");
  EXPECT_GT(atof(duration.c_str()), 1.5) << duration;
}

// An onMetaData data message as an encoder publishes it, announcing H.264 and AAC.
Tag MetadataTag() {
  Bytes b = {0x02, 0x00, 0x0D};
  const std::string set = "@setDataFrame", on = "onMetaData";
  b.insert(b.end(), set.begin(), set.end());
  b.insert(b.end(), {0x02, 0x00, 0x0A});
  b.insert(b.end(), on.begin(), on.end());
  b.insert(b.end(), {0x08, 0, 0, 0, 2});
  // 7.0 (H.264) and 10.0 (AAC) as big-endian doubles.
  for (const auto& [name, high] : {std::pair<std::string, uint8_t>{"videocodecid", 0x1C},
                                   std::pair<std::string, uint8_t>{"audiocodecid", 0x24}}) {
    PutBE(&b, static_cast<uint32_t>(name.size()), 2);
    b.insert(b.end(), name.begin(), name.end());
    b.insert(b.end(), {0x00, 0x40, high, 0, 0, 0, 0, 0, 0});
  }
  b.insert(b.end(), {0, 0, 9});
  return {0, 18, b};
}

// The kit publishes, the kit plays the same live stream back: every audio and video tag
// arrives with its type, timestamp and bytes, the metadata are read, and the end of the
// publication ends the played stream.
TEST_F(RtmpNginxTest, PlayedStreamCarriesThePublishedTags) {
  std::vector<Tag> tags;
  std::string why;
  if (!MakeTags(&tags, &why)) MORVO_SKIP_OR_FAIL_IN_CI() << why;
  std::stable_sort(tags.begin(), tags.end(),
                   [](const Tag& a, const Tag& b) { return a.ms < b.ms; });
  tags.insert(tags.begin(), MetadataTag());

  LogCapture log;
  RtmpClientPtr player = RTMP_NewClient();
  ASSERT_TRUE(Player(player.get(), " live=1")) << log.All() << server_.ErrorLog();
  std::atomic<int> played{0};
  std::thread publisher([&] { PublishPaced(tags, played, 20, nullptr); });
  EXPECT_TRUE(RTMP_AwaitPublishing(player.get(), 0)) << log.All();
  std::vector<Tag> received;
  RtmpMetadata metadata;  // as read before the first media tag
  RtmpMediaTag tag;
  int result;
  while ((result = RTMP_ReadTag(player.get(), &tag)) == 1) {
    if (received.empty()) metadata = player->metadata;
    if (tag.type != 18) {
      received.push_back({tag.timestamp, tag.type, tag.body});
      played.store(static_cast<int>(received.size()));
    }
  }
  publisher.join();
  EXPECT_EQ(result, 0) << log.All();  // ended by the server, not by a failure
  EXPECT_TRUE(player->stream_ended);

  std::vector<Tag> media(tags.begin() + 1, tags.end());
  ASSERT_EQ(received.size(), media.size()) << log.All() << server_.ErrorLog();
  for (size_t i = 0; i < media.size(); ++i) {
    EXPECT_EQ(received[i].type, media[i].type) << "tag " << i;
    EXPECT_EQ(received[i].ms, media[i].ms) << "tag " << i;
    EXPECT_TRUE(received[i].body == media[i].body) << "tag " << i;
  }
  EXPECT_TRUE(metadata.received);
  EXPECT_TRUE(metadata.has_audio);
  EXPECT_TRUE(metadata.has_video);
  // What the metadata said is still there once the stream has ended.
  EXPECT_TRUE(player->metadata.received);
  EXPECT_TRUE(player->metadata.has_audio);
  EXPECT_TRUE(player->metadata.has_video);
  EXPECT_EQ(log.Count(kNginxTestStream), 0) << log.All();  // the stream name is never logged
  RTMP_Free(std::move(player));
}

// Reads server messages until an onStatus with `code` has come (or the connection ends).
bool AwaitStatus(RtmpClient* r, const std::string& code) {
  RTMP_Message msg;
  while (RTMP_HasSocket(r) && r->status_code != code && RTMP_ReadPacket(r, &msg)) {
    if (msg.complete()) RTMP_ClientPacket(r, &msg);
  }
  return r->status_code == code;
}

// A player pauses and resumes in the middle of a publication: the server confirms both, and
// the media published after the resume arrives intact.
TEST_F(RtmpNginxTest, PausedPlayerResumesWithTheLaterTags) {
  std::vector<Tag> tags;
  std::string why;
  if (!MakeTags(&tags, &why)) MORVO_SKIP_OR_FAIL_IN_CI() << why;
  std::stable_sort(tags.begin(), tags.end(),
                   [](const Tag& a, const Tag& b) { return a.ms < b.ms; });
  const size_t half = tags.size() / 2;
  // What the player should get: everything before the pause; after the resume the server
  // restarts video at a key frame.
  std::vector<Tag> expected(tags.begin(), tags.begin() + half);
  bool key_seen = false;
  for (size_t i = half; i < tags.size(); ++i) {
    const bool video = tags[i].type == 9;
    key_seen = key_seen || (video && (tags[i].body[0] >> 4) == 1);
    if (!video || key_seen) expected.push_back(tags[i]);
  }
  // Without play_restart: with it this server answers a resume by stopping the played stream.
  server_.set_live_directives("");
  ASSERT_TRUE(server_.Restart(&why)) << why;

  LogCapture log;
  RtmpClientPtr player = RTMP_NewClient();
  ASSERT_TRUE(Player(player.get(), " live=1")) << log.All() << server_.ErrorLog();
  std::atomic<int> played{0};
  std::atomic<bool> resumed{false};
  std::thread publisher([&] {
    PublishPaced(tags, played, 20, [&](size_t i) {
      while (i == half && !resumed.load() && std::chrono::steady_clock::now() < deadline_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  });
  EXPECT_TRUE(RTMP_AwaitPublishing(player.get(), 0)) << log.All();
  std::vector<Tag> received;
  RtmpMediaTag tag;
  while (received.size() < half && RTMP_ReadTag(player.get(), &tag) == 1) {
    if (tag.type != 18) received.push_back({tag.timestamp, tag.type, tag.body});
    played.store(static_cast<int>(received.size()));
  }
  const uint32_t at = received.empty() ? 0 : received.back().ms;
  EXPECT_TRUE(RTMP_SendPause(player.get(), true, static_cast<int>(at)));
  EXPECT_TRUE(AwaitStatus(player.get(), "NetStream.Pause.Notify")) << log.All();
  EXPECT_TRUE(RTMP_SendPause(player.get(), false, static_cast<int>(at)));
  EXPECT_TRUE(AwaitStatus(player.get(), "NetStream.Unpause.Notify")) << log.All();
  resumed.store(true);
  int result = 1;
  while (received.size() < expected.size() && (result = RTMP_ReadTag(player.get(), &tag)) == 1) {
    // The server may send the decoder configurations again after the resume.
    const bool config = tag.body.size() > 1 && tag.body[1] == 0;
    if (tag.type != 18 && !(config && received.size() >= half)) {
      received.push_back({tag.timestamp, tag.type, tag.body});
    }
    played.store(static_cast<int>(received.size()));
  }
  publisher.join();
  EXPECT_EQ(result, 1) << log.All();
  EXPECT_TRUE(log.Contains("RTMP_SendPause, 1, pauseTime=" + std::to_string(at)));
  ASSERT_EQ(received.size(), expected.size()) << log.All() << server_.ErrorLog();
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(received[i].type, expected[i].type) << "tag " << i;
    EXPECT_EQ(received[i].ms, expected[i].ms) << "tag " << i;
    EXPECT_TRUE(received[i].body == expected[i].body) << "tag " << i;
  }
  RTMP_Free(std::move(player));
}

TEST_F(RtmpNginxTest, PublishingToAMissingApplicationFails) {
  LogCapture log;
  bool published = true;
  RtmpClientPtr r = Publisher("nosuchapp", &published);
  EXPECT_FALSE(published);
  EXPECT_FALSE(RTMP_HasSocket(r.get()));
  // Refused by the server, not cut off by the test's guard.
  EXPECT_LT(std::chrono::steady_clock::now(), deadline_);
  RTMP_Free(std::move(r));
}

// A server that stops reading: the publisher's sends wait for room in the socket, each for up
// to the send time-out; a stop from another thread ends the wait at once.
TEST_F(RtmpNginxTest, AStopEndsASendWaitingOnAStalledServer) {
  LogCapture log;
  avcore::RtmpPusher pusher;
  pusher.SetSendTimeout(120000);
  const std::string url = "rtmp://127.0.0.1:" + std::to_string(server_.port()) + "/live/" +
                          std::string(kNginxTestStream);
  ASSERT_EQ(0, pusher.Connect(url.c_str(), nullptr, nullptr, nullptr)) << log.All();
  ASSERT_TRUE(pusher.IsConnected());
  ASSERT_EQ(0, kill(server_.pid(), SIGSTOP));
  std::atomic<int64_t> last_return_ms{0};
  std::atomic<bool> done{false};
  const auto ms_now = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  last_return_ms = ms_now();
  std::thread sender([&] {
    const std::vector<uint8_t> frame(32768, 0x21);
    for (int64_t pts = 0;
         pusher.SendAacData(frame.data(), static_cast<int32_t>(frame.size()), 1, pts) == 1;
         pts += 20) {
      last_return_ms = ms_now();
    }
    done = true;
  });
  // Wait until a send has been waiting for a second: the socket is full.
  const int64_t give_up = ms_now() + 60000;
  while (ms_now() - last_return_ms < 1000 && ms_now() < give_up && !done) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(done) << "a send failed before the stop";
  const int64_t stopped_at = ms_now();
  pusher.Stop();
  sender.join();
  EXPECT_LT(ms_now() - stopped_at, 30000) << "the send waited past the stop";
  kill(server_.pid(), SIGCONT);
  pusher.Disconnect();
}

// How a host lays out the H.264 it encoded itself: byte form, and where its SPS and PPS go.
struct ByteFormCase {
  const char* name;
  bool annex_b;
  bool short_start_codes;
  enum { kInKeyFrames, kApart, kNowhere } sets;
};

class RtmpPusherByteFormTest : public RtmpNginxTest,
                               public ::testing::WithParamInterface<ByteFormCase> {
 protected:
  Bytes Form(const std::vector<Bytes>& units) const {
    return GetParam().annex_b ? rtmp_test::AnnexB(units, GetParam().short_start_codes)
                              : rtmp_test::LengthPrefixed(units);
  }
};

// Two seconds of libavcodec's H.264 through the pusher: every frame is recorded and decodes
// when the stream has parameter sets, in either byte form, with the key frames or apart;
// without them every frame is dropped and none is taken as sent.
TEST_P(RtmpPusherByteFormTest, FramesAreSentOrDroppedAsTheirParameterSetsAllow) {
  const ByteFormCase& c = GetParam();
  rtmp_test::EncodedStream video;
  std::string why;
  if (!rtmp_test::EncodeH264(50, &video, &why)) MORVO_SKIP_OR_FAIL_IN_CI() << why;
  LogCapture log;
  avcore::RtmpPusher pusher;
  const std::string url = "rtmp://127.0.0.1:" + std::to_string(server_.port()) + "/live/" +
                          std::string(kNginxTestStream);
  ASSERT_EQ(0, pusher.Connect(url.c_str(), nullptr, nullptr, "test")) << log.All();
  int sent = 0, dropped = 0, failed = 0;
  for (const rtmp_test::EncodedFrame& f : video.frames) {
    std::vector<Bytes> units = f.units;
    if (f.key && c.sets == ByteFormCase::kApart) {
      const Bytes sets = Form(video.config);
      EXPECT_EQ(1, pusher.SendH264Data(sets.data(), static_cast<int32_t>(sets.size()),
                                       avcore::kRtmpFrameParamSets, f.pts_ms, 0, false));
    }
    if (f.key && c.sets == ByteFormCase::kInKeyFrames) {
      units.insert(units.begin(), video.config.begin(), video.config.end());
    }
    const Bytes data = Form(units);
    const int32_t result = pusher.SendH264Data(
        data.data(), static_cast<int32_t>(data.size()),
        f.key ? avcore::kRtmpFrameKey : avcore::kRtmpFrameInter, f.pts_ms, 0, false);
    ++(result == 1 ? sent : result == avcore::kRtmpSendDropped ? dropped : failed);
  }
  pusher.Disconnect();
  server_.WaitForSessionsToEnd();
  server_.Stop();
  const int frames = static_cast<int>(video.frames.size());
  EXPECT_EQ(0, failed);
  const std::string probe = RunCommand(
      "ffprobe -v error -count_frames -select_streams v -show_entries "
      "stream=codec_name,width,height,nb_read_frames -of csv=p=0 '" +
      server_.recording() + "' 2>&1");
  if (c.sets == ByteFormCase::kNowhere) {
    EXPECT_EQ(0, sent);
    EXPECT_EQ(frames, dropped);
    EXPECT_EQ(std::string::npos, probe.find("h264")) << probe;
  } else {
    EXPECT_EQ(frames, sent);
    EXPECT_EQ(0, dropped);
    EXPECT_EQ(CsvLines(probe), std::vector<std::string>{"h264,160,120," + std::to_string(frames)})
        << probe << log.All();
  }
}

// clang-format off
const ByteFormCase kByteFormCases[] = {
    {"AnnexBWithTheKeyFrames", true, false, ByteFormCase::kInKeyFrames},
    {"AnnexB3ByteCodesWithTheKeyFrames", true, true, ByteFormCase::kInKeyFrames},
    {"LengthPrefixedWithTheKeyFrames", false, false, ByteFormCase::kInKeyFrames},
    {"AnnexBApart", true, false, ByteFormCase::kApart},
    {"LengthPrefixedApart", false, false, ByteFormCase::kApart},
    {"AnnexBWithoutParameterSets", true, false, ByteFormCase::kNowhere},
    {"LengthPrefixedWithoutParameterSets", false, false, ByteFormCase::kNowhere},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Cases, RtmpPusherByteFormTest, ::testing::ValuesIn(kByteFormCases),
                         [](const ::testing::TestParamInfo<ByteFormCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
