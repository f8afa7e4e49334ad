// Cost of the FEC coders: Reed-Solomon encoding and decoding of one group (24 media packets
// of 1200 bytes, 24 repair packets) and XOR parity encoding per media packet.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/byte_io.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/forward_error_correction.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rs_codec.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rs_forward_error_correction.h"

namespace rtcore_qos {
namespace {

constexpr int kGroup = 24;
constexpr int kPacketBytes = 1200;

// A template because the Reed-Solomon and XOR coders have separate Packet types; it needs just the
// data and length members.
template <class Packet>
void FillPacket(Packet* p, uint16_t seq, std::mt19937* rng) {
  for (int b = 0; b < kPacketBytes; ++b) p->data[b] = static_cast<uint8_t>((*rng)());
  // Overwrites the first random bytes with a valid RTP start: version 2, payload type 96 and the
  // sequence number. The XOR coder reads that number back to place each packet in its masks.
  p->data[0] = 0x80;
  p->data[1] = 96;
  WriteBe16(p->data + 2, seq);
  p->length = kPacketBytes;
}

void BM_RsEncodeGroup(benchmark::State& state) {
  // The tables must exist before the coder is used. The inner scope destroys the coder and its
  // packets before FreeGf16Tables runs.
  InitGf16Tables();
  {
    RsForwardErrorCorrection coder(0, 0);
    coder.SetPayloadTypes(0, 120);
    // A fixed seed gives the same packet bytes on each run, so timings compare like with like.
    std::mt19937 rng(1);
    RsForwardErrorCorrection::PacketList media;
    for (int i = 0; i < kGroup; ++i) {
      rtc::scoped_refptr<RsForwardErrorCorrection::Packet> p(
          new RsForwardErrorCorrection::Packet());
      FillPacket(p.get(), static_cast<uint16_t>(i), &rng);
      media.push_back(p);
    }
    for (auto _ : state) {
      // A fresh list per iteration keeps the repair packets of earlier rounds from piling up.
      RsForwardErrorCorrection::PacketList out;
      coder.EncodeFec(media, kGroup, &out, RSFEC_VIDEO_ENCODING_REQUEST, kGroup);
      benchmark::DoNotOptimize(out.front()->data[100]);
    }
  }
  FreeGf16Tables();
}
BENCHMARK(BM_RsEncodeGroup)->Unit(benchmark::kMicrosecond);

// Rebuilds `lost` of the 24 media buffers from the rest and the first `lost` parity buffers.
void BM_RsDecodeGroup(benchmark::State& state) {
  InitGf16Tables();
  {
    const int lost = static_cast<int>(state.range(0));
    RsCodec codec;
    std::mt19937 rng(2);
    std::vector<std::unique_ptr<RsSymbolBuffer>> data;
    std::vector<RsSymbolBuffer*> data_ptrs;
    for (int i = 0; i < kGroup; ++i) {
      data.push_back(std::make_unique<RsSymbolBuffer>(1500));
      data.back()->SetRange(0, kPacketBytes);
      for (int b = 0; b < kPacketBytes; ++b) data.back()->Data()[b] = static_cast<uint8_t>(rng());
      data_ptrs.push_back(data.back().get());
    }
    std::vector<std::vector<uint8_t>> parity_storage(kGroup, std::vector<uint8_t>(1500));
    std::vector<std::unique_ptr<RsSymbolBuffer>> parity;
    std::vector<RsSymbolBuffer*> parity_ptrs;
    for (int i = 0; i < kGroup; ++i) {
      // These buffers wrap memory owned by parity_storage, which is declared first and so outlives
      // them.
      parity.push_back(std::make_unique<RsSymbolBuffer>(parity_storage[i].data(), 0, 0));
      parity_ptrs.push_back(parity.back().get());
    }
    codec.Encode(data_ptrs.data(), kGroup, parity_ptrs.data(), kGroup);
    std::vector<std::unique_ptr<RsSymbolBuffer>> outputs;
    std::vector<RsSymbolBuffer*> output_ptrs;
    for (int i = 0; i < kGroup; ++i) {
      outputs.push_back(std::make_unique<RsSymbolBuffer>(1500));
      output_ptrs.push_back(outputs.back().get());
    }
    for (auto _ : state) {
      // Slots 0 to 23 stand for media and 24 to 47 for parity, with null for a missing buffer.
      // With lost = 12, media 12 to 23 and parity 24 to 35 are set, which makes 24 buffers, as
      // many as the group has media. This setup runs inside the timed loop and is part of the
      // result.
      std::vector<RsSymbolBuffer*> all(2 * kGroup, nullptr);
      for (int i = lost; i < kGroup; ++i) all[i] = data_ptrs[i];
      for (int i = 0; i < kGroup; ++i) {
        parity[i]->SetRange(0, kPacketBytes + 2);
        if (i < lost) all[kGroup + i] = parity_ptrs[i];
      }
      // The same output buffers serve each iteration, so the previous result is cleared first.
      for (auto& o : outputs) o->Clear();
      codec.Decode(all.data(), 2 * kGroup, kGroup, output_ptrs.data(), kGroup);
      benchmark::DoNotOptimize(outputs.front()->Data()[10]);
    }
  }
  FreeGf16Tables();
}
// Covers one loss, half the group, and the whole group, where decoding has nothing but parity to
// work from.
BENCHMARK(BM_RsDecodeGroup)->Arg(1)->Arg(12)->Arg(24)->Unit(benchmark::kMicrosecond);

// XOR parity at protection factor 255 (one parity packet per media packet), per media packet.
void BM_XorEncodePerPacket(benchmark::State& state) {
  auto fec = ForwardErrorCorrection::CreateForUlpfec(1);
  std::mt19937 rng(3);
  ForwardErrorCorrection::PacketList media;
  for (int i = 0; i < kGroup; ++i) {
    auto p = std::make_unique<ForwardErrorCorrection::Packet>();
    FillPacket(p.get(), static_cast<uint16_t>(i), &rng);
    media.push_back(std::move(p));
  }
  for (auto _ : state) {
    // Holds plain pointers to packets that belong to the coder, so there is nothing to free here.
    std::list<ForwardErrorCorrection::Packet*> out;
    fec->EncodeFec(media, static_cast<uint8_t>(state.range(0)), 0, &out);
    benchmark::DoNotOptimize(out.front()->data[100]);
  }
  // One iteration encodes the whole group; counting 24 items makes the reported rate per media
  // packet, while the time shown stays per group.
  state.SetItemsProcessed(state.iterations() * kGroup);
}
// For 24 media packets, factor 64 yields (24 * 64 + 128) >> 8 = 6 parity packets and factor 255
// yields 24.
BENCHMARK(BM_XorEncodePerPacket)->Arg(64)->Arg(255)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace rtcore_qos
