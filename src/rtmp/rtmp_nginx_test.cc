// Publishes to a real RTMP server: nginx with its RTMP module, started on a free loopback
// port with a private prefix, recording everything it receives; ffprobe reads the recording.
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <chrono>
#include <cmath>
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

#include "rtmp/log_capture_for_test.h"
#include "rtmp/nginx_server_for_test.h"
#include "rtmp/rtmp_client.h"

namespace {

using Bytes = std::vector<uint8_t>;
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

struct CodecContextDeleter {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameDeleter {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketDeleter {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextDeleter>;
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;

// Splits Annex B data into NAL units.
std::vector<Bytes> NalUnits(const uint8_t* data, size_t size) {
  std::vector<Bytes> units;
  size_t i = 0;
  auto start_code = [&](size_t at) {
    return at + 3 <= size && data[at] == 0 && data[at + 1] == 0 && data[at + 2] == 1;
  };
  while (i < size && !start_code(i)) ++i;
  while (i < size) {
    i += 3;
    size_t begin = i;
    while (i < size && !start_code(i)) ++i;
    size_t end = i;
    while (end > begin && data[end - 1] == 0) --end;  // zero byte of a 4-byte start code
    if (end > begin) units.emplace_back(data + begin, data + end);
  }
  return units;
}

void PutBE(Bytes* b, uint32_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) b->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

bool EncodeVideo(std::vector<Tag>* tags, std::string* why) {
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (codec == nullptr) codec = avcodec_find_encoder(AV_CODEC_ID_H264);
  if (codec == nullptr) {
    *why = "no H.264 encoder in libavcodec";
    return false;
  }
  CodecContextPtr ctx(avcodec_alloc_context3(codec));
  ctx->width = 160;
  ctx->height = 120;
  ctx->time_base = AVRational{1, 25};
  ctx->framerate = AVRational{25, 1};
  ctx->pix_fmt = AV_PIX_FMT_YUV420P;
  ctx->gop_size = 25;
  ctx->max_b_frames = 0;
  ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  av_opt_set(ctx->priv_data, "preset", "ultrafast", 0);
  av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
  if (avcodec_open2(ctx.get(), codec, nullptr) < 0) {
    *why = "H.264 encoder did not open";
    return false;
  }
  Bytes sps, pps;
  for (Bytes& nal : NalUnits(ctx->extradata, ctx->extradata_size)) {
    if ((nal[0] & 0x1F) == 7) sps = nal;
    if ((nal[0] & 0x1F) == 8) pps = nal;
  }
  if (sps.size() < 4 || pps.empty()) {
    *why = "no SPS/PPS from the H.264 encoder";
    return false;
  }
  Bytes header = {0x17, 0x00, 0, 0, 0, 0x01, sps[1], sps[2], sps[3], 0xFF, 0xE1};
  PutBE(&header, static_cast<uint32_t>(sps.size()), 2);
  header.insert(header.end(), sps.begin(), sps.end());
  header.push_back(0x01);
  PutBE(&header, static_cast<uint32_t>(pps.size()), 2);
  header.insert(header.end(), pps.begin(), pps.end());
  tags->push_back({0, 9, header});

  FramePtr frame(av_frame_alloc());
  frame->format = AV_PIX_FMT_YUV420P;
  frame->width = 160;
  frame->height = 120;
  av_frame_get_buffer(frame.get(), 0);
  PacketPtr pkt(av_packet_alloc());
  auto drain = [&]() {
    while (avcodec_receive_packet(ctx.get(), pkt.get()) == 0) {
      const bool key = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
      Bytes body = {static_cast<uint8_t>(key ? 0x17 : 0x27), 0x01, 0, 0, 0};
      for (Bytes& nal : NalUnits(pkt->data, pkt->size)) {
        PutBE(&body, static_cast<uint32_t>(nal.size()), 4);
        body.insert(body.end(), nal.begin(), nal.end());
      }
      tags->push_back({static_cast<uint32_t>(pkt->pts * 40), 9, body});
      av_packet_unref(pkt.get());
    }
  };
  for (int i = 0; i < 50; ++i) {
    av_frame_make_writable(frame.get());
    for (int y = 0; y < 120; ++y) {
      for (int x = 0; x < 160; ++x) frame->data[0][y * frame->linesize[0] + x] = (x + y + i * 4);
    }
    for (int y = 0; y < 60; ++y) {
      memset(frame->data[1] + y * frame->linesize[1], 128, 80);
      memset(frame->data[2] + y * frame->linesize[2], 96, 80);
    }
    frame->pts = i;
    avcodec_send_frame(ctx.get(), frame.get());
    drain();
  }
  avcodec_send_frame(ctx.get(), nullptr);
  drain();
  return true;
}

bool EncodeAudio(std::vector<Tag>* tags, std::string* why) {
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
  if (codec == nullptr) {
    *why = "no AAC encoder in libavcodec";
    return false;
  }
  CodecContextPtr ctx(avcodec_alloc_context3(codec));
  ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
  ctx->sample_rate = 44100;
  av_channel_layout_default(&ctx->ch_layout, 2);
  ctx->bit_rate = 64000;
  ctx->time_base = AVRational{1, 44100};
  ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  if (avcodec_open2(ctx.get(), codec, nullptr) < 0 || ctx->extradata_size < 2) {
    *why = "AAC encoder did not open";
    return false;
  }
  Bytes header = {0xAF, 0x00};
  header.insert(header.end(), ctx->extradata, ctx->extradata + ctx->extradata_size);
  tags->push_back({0, 8, header});
  FramePtr frame(av_frame_alloc());
  frame->format = AV_SAMPLE_FMT_FLTP;
  frame->nb_samples = ctx->frame_size;
  frame->sample_rate = 44100;
  av_channel_layout_copy(&frame->ch_layout, &ctx->ch_layout);
  av_frame_get_buffer(frame.get(), 0);
  PacketPtr pkt(av_packet_alloc());
  auto drain = [&]() {
    while (avcodec_receive_packet(ctx.get(), pkt.get()) == 0) {
      Bytes body = {0xAF, 0x01};
      body.insert(body.end(), pkt->data, pkt->data + pkt->size);
      const int64_t pts = std::max<int64_t>(pkt->pts, 0);
      tags->push_back({static_cast<uint32_t>(pts * 1000 / 44100), 8, body});
      av_packet_unref(pkt.get());
    }
  };
  int64_t sample = 0;
  for (int i = 0; i < 2 * 44100 / ctx->frame_size; ++i) {
    av_frame_make_writable(frame.get());
    for (int ch = 0; ch < 2; ++ch) {
      float* out = reinterpret_cast<float*>(frame->data[ch]);
      for (int n = 0; n < ctx->frame_size; ++n) {
        out[n] = 0.3f * std::sin(2 * M_PI * 440.0 * (sample + n) / 44100.0);
      }
    }
    frame->pts = sample;
    sample += ctx->frame_size;
    avcodec_send_frame(ctx.get(), frame.get());
    drain();
  }
  avcodec_send_frame(ctx.get(), nullptr);
  drain();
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
  if (!EncodeVideo(&tags, &why) || !EncodeAudio(&tags, &why)) GTEST_SKIP() << why;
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
