// The RTMP pusher sending to nginx on loopback (not recording): throughput of H.264 frames of
// several sizes, and the CPU the sending thread spends on one second of a 4 Mbit/s stream
// (25 video frames of 20000 bytes and 43 AAC frames of 372 bytes).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "rtmp/nginx_server_for_test.h"
#include "rtmp/rtmp_log.h"
#include "rtmp/rtmp_pusher.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Frame(bool key, size_t size) {
  Bytes frame;
  auto unit = [&](std::initializer_list<uint8_t> head, size_t n) {
    const uint32_t len = static_cast<uint32_t>(n);
    frame.insert(frame.end(), {static_cast<uint8_t>(len >> 24), static_cast<uint8_t>(len >> 16),
                               static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)});
    frame.insert(frame.end(), head);
    frame.resize(frame.size() + n - head.size(), 0x5A);
  };
  if (key) {
    unit({0x67, 0x42, 0xC0, 0x1E}, 8);
    unit({0x68, 0xCE}, 4);
  }
  unit({static_cast<uint8_t>(key ? 0x65 : 0x41)}, size - frame.size() - 4);
  return frame;
}

// One server and one connected pusher for every benchmark of the run.
struct Session {
  rtmp_test::NginxServer server;
  avcore::RtmpPusher pusher;
  bool ok = false;
  int64_t pts = 0;

  Session() {
    RTMP_LogSetLevel(kRtmpLogError);
    server.set_record(false);
    std::string why;
    for (int i = 0; i < 5 && !ok; ++i) ok = server.Start(&why);
    if (!ok) {
      fprintf(stderr, "no RTMP server: %s\n", why.c_str());
      return;
    }
    const std::string url = "rtmp://127.0.0.1:" + std::to_string(server.port()) + "/live/bench";
    pusher.SetSendTimeout(5000);
    ok = pusher.Connect(url.c_str(), nullptr, nullptr, "bench") == 0;
    const Bytes key = Frame(true, 20000);
    ok = ok && pusher.SendH264Data(key.data(), static_cast<int32_t>(key.size()),
                                   avcore::kRtmpFrameKey, 0, 0, false) == 1;
  }
};

Session& GetSession() {
  static Session session;  // stops the server at exit
  return session;
}

void BM_PushH264Frames(benchmark::State& state) {
  Session& s = GetSession();
  if (!s.ok) {
    state.SkipWithError("no connected pusher");
    return;
  }
  const Bytes frame = Frame(false, static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    if (s.pusher.SendH264Data(frame.data(), static_cast<int32_t>(frame.size()),
                              avcore::kRtmpFrameInter, s.pts += 40, 0, false) != 1) {
      state.SkipWithError("send failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(frame.size()));
}
BENCHMARK(BM_PushH264Frames)->Arg(4000)->Arg(20000)->Arg(100000);

// One iteration is one second of a 4 Mbit/s stream: its CPU time is the CPU per second.
void BM_OneSecondOf4MbitStream(benchmark::State& state) {
  Session& s = GetSession();
  if (!s.ok) {
    state.SkipWithError("no connected pusher");
    return;
  }
  const Bytes frame = Frame(false, 20000);
  const Bytes aac(372, 0x21);
  for (auto _ : state) {
    int audio = 0;
    for (int v = 0; v < 25; ++v) {
      s.pusher.SendH264Data(frame.data(), static_cast<int32_t>(frame.size()),
                            avcore::kRtmpFrameInter, s.pts += 40, 0, false);
      for (; audio * 1000 < (v + 1) * 40 * 43; ++audio) {
        s.pusher.SendAacData(aac.data(), static_cast<int32_t>(aac.size()), avcore::kRtmpFrameAudio,
                             s.pts);
      }
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (25 * 20000 + 43 * 372));
}
BENCHMARK(BM_OneSecondOf4MbitStream)->Unit(benchmark::kMicrosecond);

}  // namespace
