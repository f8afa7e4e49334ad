// Helpers of the end-to-end tests: the push URL and stream of a loopback peer, an engine
// session with a recording host, and a real-time writer of pictures and audio frames.
#ifndef NETSDK_END_TO_END_END_TO_END_SUPPORT_H_
#define NETSDK_END_TO_END_END_TO_END_SUPPORT_H_

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/rtcore/common_video/h264/x264_test_stream.h"
#include "common/rtcore/rtc_base/media_buffer.h"
#include "netsdk/common/packet.h"
#include "netsdk/end_to_end/engine_host.h"
#include "netsdk/engine/netsdk/netsdk_engine.h"
#include "netsdk/test_peer/test_peer.h"

namespace qivnet {

using Bytes = std::vector<uint8_t>;

constexpr int kFrameMs = 33;
constexpr int kAacSamples = 1024;
constexpr int kRate = 48000;
constexpr int kWaitMs = 10000;
constexpr int kWarmUpMs = 5000;
constexpr int kAudioTailFrames = 10;
constexpr int kAacLowComplexity = 1;

inline std::string PushUrl(int port) {
  const std::string p = std::to_string(port);
  return "lumo://127.0.0.1:" + p + "/live/e2e@sfu_ip=127.0.0.1&sfu_port=" + p;
}

inline JoinInfo Join(const OptionMap& options) {
  JoinInfo join;
  join.options = options;
  return join;
}

// One 48 kHz stereo track (AAC with `aac_config`, else Opus) and one 320x240 H.264 track.
inline StreamParam MakeStream(int port, const Bytes& aac_config) {
  StreamParam param;
  param.url = PushUrl(port);
  AudioTrackParam& audio = param.audio_tracks[param.audio_track_count++];
  audio.track_label = "mic";
  audio.codec = aac_config.empty() ? kCodecOpus : kCodecAac;
  audio.value = aac_config.empty() ? 0 : kAacLowComplexity;
  audio.sample_rate = kRate;
  audio.channels = 2;
  audio.aac_config_length = static_cast<int32_t>(aac_config.size());
  std::copy(aac_config.begin(), aac_config.end(), audio.aac_config);
  VideoTrackParam& video = param.video_tracks[param.video_track_count++];
  video.track_label = "cam";
  video.codec = kCodecH264;
  video.width = 320;
  video.height = 240;
  video.fps = 30;
  return param;
}

// Connection and first-response time-outs that a loaded machine does not reach.
inline OptionMap Timeouts() {
  return {{"sfu_connect_timeout", "5000"}, {"signal_response_timeout", "5000"}};
}

// The index of the picture whose NAL units `au` carries, or -1.
inline int PictureOf(const std::vector<h264_test::EncodedPicture>& pictures,
                     const TestPeer::AccessUnit& au) {
  const std::vector<Bytes> units = TestPeer::NalUnits(au.data);
  for (size_t k = 0; k < pictures.size(); ++k) {
    if (TestPeer::NalUnits(pictures[k].data) == units) return static_cast<int>(k);
  }
  return -1;
}

// An engine started with a recording host, stopped before the host goes.
class Session {
 public:
  Session(const OptionMap& options, bool communication) : engine_(Join(options), communication) {
    EXPECT_EQ(0, engine_.Start(nullptr, &host_, nullptr, nullptr));
  }
  ~Session() { engine_.Stop(); }
  NetsdkEngine& engine() { return engine_; }
  EngineHost& host() { return host_; }

 private:
  EngineHost host_;
  NetsdkEngine engine_;
};

// Writes the pictures and the audio frames (`codec`, `frame_samples` each) in real time, numbering
// the pictures as the kit's encoders do. The first picture goes again every frame period until the
// peer pulled one (the engine sends no video before its first bandwidth estimate). Counts what the
// engine took.
struct Pushed {
  int pictures = 0;  // accepted, first-picture copies included
  int audio = 0;     // the audio frames written while the pictures went
};
inline Pushed Push(NetsdkEngine* engine, int stream_id, TestPeer* peer,
                   const std::vector<h264_test::EncodedPicture>& pictures,
                   const std::vector<Bytes>& audio_frames, int codec = kCodecAac,
                   int frame_samples = kAacSamples) {
  Pushed pushed;
  const auto start = std::chrono::steady_clock::now();
  int64_t ms = 0;
  uint16_t picture_id = 1;
  int audio_index = 0;
  // The audio frames due by `until_ms`; one the engine refuses goes again with the next call.
  auto write_audio = [&](int64_t until_ms) {
    for (; int64_t{audio_index} * frame_samples * 1000 / kRate <= until_ms; ++audio_index) {
      const Bytes& frame = audio_frames[audio_index % audio_frames.size()];
      rtc::scoped_refptr<avbase::ReferCountedObject<AudioPacket>> audio(
          new avbase::ReferCountedObject<AudioPacket>(frame.data(),
                                                      static_cast<int32_t>(frame.size())));
      audio->codec = codec;
      audio->encoded_timestamp = static_cast<uint32_t>(audio_index * frame_samples);
      audio->times[0] = int64_t{audio_index} * frame_samples * 1000 / kRate;
      if (engine->WriteFrame(stream_id, "mic", audio.get()) != 0) return;
    }
  };
  auto send = [&](const h264_test::EncodedPicture& picture) {
    rtc::scoped_refptr<avbase::ReferCountedObject<VideoPacket>> video(
        new avbase::ReferCountedObject<VideoPacket>(picture.data.data(),
                                                    static_cast<int32_t>(picture.data.size())));
    video->codec = kCodecH264;
    video->frame_type = picture.key ? 5 : 0;
    video->width = 320;
    video->height = 240;
    video->timestamp = ms;
    video->picture_id = picture_id;
    picture_id = static_cast<uint16_t>((picture_id + 1) & 0x7FFF);
    video->flags[0] = picture.key ? 0 : 1;  // a delta refers to the picture before
    pushed.pictures += engine->WriteFrame(stream_id, "cam", video.get()) == 0;
    write_audio(ms);
    ms += kFrameMs;
    std::this_thread::sleep_until(start + std::chrono::milliseconds(ms));
  };
  while (peer->AccessUnits().empty() && ms < kWarmUpMs) send(pictures[0]);
  for (size_t i = 1; i < pictures.size(); ++i) send(pictures[i]);
  pushed.audio = audio_index;
  // Audio goes on a little longer, uncounted: the sender may hold the last frames back until
  // more come.
  for (int i = 0; i < kAudioTailFrames; ++i) {
    write_audio(ms);
    ms += kFrameMs;
    std::this_thread::sleep_until(start + std::chrono::milliseconds(ms));
  }
  return pushed;
}

// The pictures pushed once (all but the first, below `count`) that the peer handed on; every
// access unit must be a pushed picture and decoded.
inline std::set<int> CompletedPictures(TestPeer* peer,
                                       const std::vector<h264_test::EncodedPicture>& pictures,
                                       int count) {
  std::set<int> completed;
  for (const TestPeer::AccessUnit& au : peer->AccessUnits()) {
    const int found = PictureOf(pictures, au);
    EXPECT_GE(found, 0) << "an access unit that was never pushed";
    EXPECT_TRUE(au.decoded) << "picture " << found;
    if (found > 0 && found < count) completed.insert(found);
  }
  return completed;
}

// At least 99 % of the pictures pushed once completed. Repairs that come past the
// retransmission window are given up, and every thread runs slower under the sanitizers: under
// AddressSanitizer on a loaded machine a few repairs come late (at least 90 %), under
// ThreadSanitizer many do, and there the media only has to flow.
inline void ExpectNearlyAllCompleted(const std::set<int>& completed, int pushed_once) {
#if defined(MORVO_WITH_TSAN)
  EXPECT_FALSE(completed.empty()) << "of " << pushed_once;
#elif defined(MORVO_WITH_ASAN)
  EXPECT_GE(completed.size() * 100, static_cast<size_t>(pushed_once) * 90);
#else
  EXPECT_GE(completed.size() * 100, static_cast<size_t>(pushed_once) * 99);
#endif
}

// Waits until the peer pulled no new picture for a second, at most `kWaitMs`.
inline void WaitUntilSettled(TestPeer* peer) {
  size_t pulled = 0;
  auto since = std::chrono::steady_clock::now();
  TestPeer::WaitUntil(
      [&] {
        const auto now = std::chrono::steady_clock::now();
        if (peer->AccessUnits().size() != pulled) {
          pulled = peer->AccessUnits().size();
          since = now;
        }
        return now - since > std::chrono::seconds(1);
      },
      kWaitMs);
}

}  // namespace qivnet

#endif  // NETSDK_END_TO_END_END_TO_END_SUPPORT_H_
