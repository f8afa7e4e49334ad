// GetAudio per 10 ms block at 48 kHz stereo: a steady stream that plays at its target level,
// and an over-full buffer that is shortened by time stretching on every block it can.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "qos_client/zamo/rtcore/common_types/common_types.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/audio_frame.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/audio_jb.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/audio_jb_test_decoder.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/statistics_calculator.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/test_signals.h"

namespace rtcore_qos {
namespace {

constexpr int kRate = 48000;
constexpr size_t kChannels = 2;
constexpr size_t kPacketSamples = 960;  // 20 ms

class Stream {
 public:
  Stream() : decoder_(kRate, kChannels) {
    AudioJb::Config config;
    config.sample_rate_hz = kRate;
    config.channel_count = static_cast<int>(kChannels);
    jb_.reset(AudioJb::Create(config, nullptr));
    jb_->RegisterExternalDecoder(&decoder_, 99, "pcm", 96);
    const std::vector<int16_t> mono = test::Vowel(kRate, kRate, 8000);
    signal_.resize(mono.size() * kChannels);
    for (size_t i = 0; i < mono.size(); ++i) signal_[2 * i] = signal_[2 * i + 1] = mono[i];
  }

  void InsertNext() {
    const size_t offset = (seq_ * kPacketSamples * kChannels) % signal_.size();
    RTPHeader header;
    header.payloadType = 96;
    header.sequenceNumber = seq_;
    header.timestamp = static_cast<uint32_t>(seq_) * kPacketSamples;
    header.ssrc = 1;
    header.payload_type_frequency = kRate;
    jb_->InsertPacket(header, reinterpret_cast<const uint8_t*>(&signal_[offset]),
                      kPacketSamples * kChannels * sizeof(int16_t), header.timestamp);
    ++seq_;
  }

  int PacketsBuffered() const {
    int packets = 0, limit = 0;
    jb_->GetPacketBufferCounts(&packets, &limit);
    return packets;
  }

  void Pull() {
    bool muted = false;
    jb_->GetAudio(&frame_, &muted);
  }

  AudioJb& jb() { return *jb_; }

 private:
  test::PcmTestDecoder decoder_;
  std::unique_ptr<AudioJb> jb_;
  std::vector<int16_t> signal_;
  uint16_t seq_ = 0;
  AudioFrame frame_;
};

void Report(benchmark::State& state, Stream& stream) {
  NetworkStatistics stats;
  stream.jb().GetNetworkStatistics(&stats);
  state.counters["accelerate_q14"] = stats.accelerate_rate;
  state.counters["expand_q14"] = stats.expand_rate;
}

// One packet per two blocks: the buffer stays at its level and plays mostly Normal.
void BM_GetAudioSteady(benchmark::State& state) {
  Stream stream;
  for (int i = 0; i < 4; ++i) stream.InsertNext();
  int block = 0;
  for (auto _ : state) {
    if (++block % 2 == 0) stream.InsertNext();
    stream.Pull();
  }
  Report(state, stream);
}
BENCHMARK(BM_GetAudioSteady);

// The buffer is kept at 15 packets (300 ms), far above its target: blocks are accelerated.
void BM_GetAudioTimeStretch(benchmark::State& state) {
  Stream stream;
  for (auto _ : state) {
    while (stream.PacketsBuffered() < 15) stream.InsertNext();
    stream.Pull();
  }
  Report(state, stream);
}
BENCHMARK(BM_GetAudioTimeStretch);

}  // namespace
}  // namespace rtcore_qos
