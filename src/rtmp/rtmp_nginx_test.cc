// Publishes to a real RTMP server: nginx with its RTMP module, started on a free loopback
// port with a private prefix, recording everything it receives; ffprobe reads the recording.
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/log.h>
}

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

namespace {

using rtmp_test::Bytes;
using rtmp_test::PutBE;
using rtmp_test::CsvLines;
using rtmp_test::FileSize;
using rtmp_test::FindProgram;
using rtmp_test::kNginxTestStream;
using rtmp_test::NginxServer;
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
      GTEST_SKIP() << "RTMP server tests skipped: ffprobe is not installed";
    }
    // The free port may be taken by another test between the probe and nginx's bind.
    std::string why;
    bool started = false;
    for (int attempt = 0; attempt < 5 && !started; ++attempt) started = server_.Start(&why);
    if (!started) GTEST_SKIP() << "RTMP server tests skipped: " << why;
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

  NginxServer server_;
  std::chrono::steady_clock::time_point deadline_;
  RTMP_Interrupt interrupt_;
};

TEST_F(RtmpNginxTest, PublishedMediaIsRecordedAsH264AndAac) {
  std::vector<Tag> tags;
  std::string why;
  if (!MakeTags(&tags, &why)) GTEST_SKIP() << why;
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

}  // namespace
