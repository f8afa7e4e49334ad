#include "codec/h264/encoder/trellis_quant.h"

#include <cstdlib>
#include <cstring>

#include "codec/h264/common/cpu_features.h"
#include "codec/h264/encoder/function_table.h"
#include "codec/h264/encoder/x86/scan8x8.h"
#include "codec/h264/encoder/x86/trellis_tables.h"

namespace PikeEnc {

using PikeCommon::CabacBinCost;
using PikeCommon::CabacNextState;
using PikeCommon::CabacUnaryPrefixCost;
using PikeCommon::CabacUnaryPrefixNextState;
using PikeCommon::PTrellisFunc;

const int32_t g_kiTrellisLambda[kQpCount] = {
    46,      58,      73,      92,      116,     147,     185,     233,    294,    370,    466,
    587,     740,     932,     1174,    1479,    1864,    2349,    2959,   3728,   4697,   5918,
    7457,    9395,    11837,   14913,   18790,   23674,   29828,   37581,  47349,  59656,  75162,
    94699,   119313,  150325,  189398,  238627,  300651,  378797,  477255, 601304, 757595, 954510,
    1202608, 1515191, 1909021, 2405217, 3030383, 3818044, 4810435, 6060769};

namespace {

constexpr uint64_t kUnreached = ~uint64_t{0};
constexpr uint64_t kStartScore = uint64_t{1} << 60;
constexpr int32_t kStoreSize = 1024 + 64;  // at most 16 entries per coefficient

// What a block kind changes in the search.
struct Kind {
  const uint8_t* sig_inc;   // significance increment by scan index; none: the index itself
  const uint8_t* last_inc;  // last-significance increment; none: the index itself
  const int32_t* weight;    // distortion weight by position; none: 256, multiplier 2 x m[0]
  const int32_t* psy_weight;
  bool rounded_first;  // scan index 0 alone is reconstructed rounded to a multiple of 16
  bool clears;         // an empty result clears the 16 values of `out`
  int32_t g;           // context of the later bins of node 7: 9 or 8
};

// A trellis node: the context situation after the levels of the higher scan indices.
struct Node {
  uint64_t score = kUnreached;
  int32_t head = 0;
  uint8_t own[4] = {};  // own copies of contexts 0, 4, 8 and 9
};

struct Search {
  const Kind* kind;
  int32_t lambda;
  uint8_t a[10];  // coeff_abs_level_minus1 states
  uint16_t link[kStoreSize];
  uint16_t level[kStoreSize];
  int32_t entries;
};

uint64_t Rate(uint32_t bits, int32_t lambda) {
  return (uint64_t{bits} * static_cast<uint32_t>(lambda)) >> 4;
}

// Bits of the exp-Golomb suffix of a level of 15 or more.
uint32_t SuffixBits(int32_t level) {
  if (level < 15) return 0;
  int32_t log2 = 0;
  while ((level - 14) >> (log2 + 1)) ++log2;
  return 256 + 512 * static_cast<uint32_t>(log2);
}

int32_t Append(Search* s, int32_t link, int32_t level) {
  s->link[s->entries] = static_cast<uint16_t>(link);
  s->level[s->entries] = static_cast<uint16_t>(level);
  return s->entries++;
}

uint8_t OwnIndexOfG(const Search& s) { return s.kind->g == 9 ? 3 : 2; }

// State of the first bin of a level coded from node j.
int32_t FirstBinState(const Search& s, const Node& n, int32_t j) {
  if (j <= 2) return s.a[j + 1];
  return j == 3 ? n.own[1] : n.own[0];
}

// State of the later bins of a level coded from node j.
int32_t LaterBinState(const Search& s, const Node& n, int32_t j) {
  if (j <= 3) return s.a[5];
  if (j <= 6) return s.a[j + 2];
  return n.own[OwnIndexOfG(s)];
}

// Offers the candidate (level from source j) to target t.
void Offer(Search* s, Node* cur, int32_t t, uint64_t score, const Node& src, int32_t level,
           const uint8_t own[4]) {
  if (cur[t].score != kUnreached && score >= cur[t].score) return;
  cur[t].score = score;
  cur[t].head = Append(s, src.head, level);
  memcpy(cur[t].own, own, 4);
}

// Squared error of a reconstruction against |c|, weighted.
uint64_t WeightedSquare(int32_t difference, int32_t weight) {
  const uint32_t d = static_cast<uint32_t>(difference);
  return uint64_t{d * d} * static_cast<uint32_t>(weight);
}

struct Coefficient {
  int32_t c;       // unquantised value
  uint32_t m;      // reconstruction multiplier
  int32_t weight;  // distortion weight
  int32_t s;       // source coefficient (psy kinds)
  uint32_t psy;    // psy weight x strength, modulo 2^32; 0 without the psy term
  bool rounded;    // D0 rounds the reconstruction to a multiple of 16
};

uint32_t Reconstruction(uint32_t m, int32_t level) {
  return (m * static_cast<uint32_t>(level) + 128u) >> 8;
}

int64_t Signed(int32_t c, uint32_t magnitude) {
  return c > 0 ? int64_t{magnitude} : (c < 0 ? -int64_t{magnitude} : 0);
}

uint64_t D1(const Coefficient& k, int32_t level) {
  const uint32_t u = Reconstruction(k.m, level);
  uint64_t d = WeightedSquare(static_cast<int32_t>(u) - std::abs(k.c), k.weight);
  if (k.psy != 0) {
    const int64_t v = Signed(k.c, u) + k.s - k.c;
    d -= static_cast<uint64_t>(v < 0 ? -v : v) * k.psy;
  }
  return d;
}

uint64_t D0(const Coefficient& k, int32_t level) {
  if (!k.rounded) return D1(k, level);
  const int64_t r0 = 16 * ((Signed(k.c, Reconstruction(k.m, level)) + 8) >> 4);
  return WeightedSquare(static_cast<int32_t>(r0 - k.c), k.weight);
}

// Bits of a level >= 1 coded from node j (sign included), without the flag costs.
uint32_t LevelBits(const Search& s, const Node& n, int32_t j, int32_t level) {
  if (level == 1) return CabacBinCost(0, FirstBinState(s, n, j)) + 256;
  const int32_t row = level < 15 ? level : 15;
  return CabacBinCost(1, FirstBinState(s, n, j)) +
         CabacUnaryPrefixCost[row][LaterBinState(s, n, j)] + SuffixBits(level);
}

// Offers every candidate of a level >= 1 from the previous nodes to the current ones.
void OfferLevel(Search* s, const Node* prev, Node* cur, const Coefficient& k, int32_t level,
                uint32_t c1, uint32_t c2) {
  const uint8_t start[4] = {s->a[0], s->a[4], s->a[8], s->a[9]};
  for (int32_t j = 0; j < 8; ++j) {
    const Node& src = prev[j];
    if (src.score == kUnreached) continue;
    const uint64_t d = j == 0 ? D0(k, level) : D1(k, level);
    const uint64_t score =
        src.score + d + Rate(LevelBits(*s, src, j, level) + (j ? c1 : c2), s->lambda);
    uint8_t own[4];
    memcpy(own, src.own, 4);
    int32_t target;
    if (level == 1) {
      target = j <= 2 ? j + 1 : j;
      if (j == 2) memcpy(own, start, 4);
      if (j == 3) own[1] = CabacNextState[own[1]][0];
      if (j >= 4) own[0] = CabacNextState[own[0]][0];
    } else {
      target = j <= 3 ? 4 : (j < 7 ? j + 1 : 7);
      const int32_t row = level < 15 ? level : 15;
      if (j <= 3) {
        const uint8_t ctx4 = CabacNextState[src.own[1]][1];
        memcpy(own, start, 4);
        if (j == 3) own[1] = ctx4;
      } else {
        own[0] = CabacNextState[own[0]][1];
        if (j == 6) own[2] = CabacUnaryPrefixNextState[row][s->a[8]];
        if (j == 7) own[OwnIndexOfG(*s)] = CabacUnaryPrefixNextState[row][own[OwnIndexOfG(*s)]];
      }
    }
    Offer(s, cur, target, score, src, level, own);
  }
}

int32_t Trellis(const Kind& kind, const int32_t* dequant, const uint8_t* scan, int32_t lambda,
                int32_t last, const int16_t* coefs, const int16_t* levels, int16_t* out,
                const uint8_t* sig_states, const uint8_t* last_states, uint64_t level_states,
                uint16_t level_states_hi, int32_t first, int32_t last_position,
                const int16_t* source, int32_t strength) {
  Search s;
  s.kind = &kind;
  s.lambda = lambda;
  for (int32_t k = 0; k < 8; ++k) s.a[k] = static_cast<uint8_t>(level_states >> (8 * k));
  s.a[8] = static_cast<uint8_t>(level_states_hi);
  s.a[9] = static_cast<uint8_t>(level_states_hi >> 8);
  s.entries = 0;
  Append(&s, 0, 0);  // the root

  Node nodes[2][8];
  Node* cur = nodes[0];
  Node* prev = nodes[1];
  cur[0].score = kStartScore;
  for (int32_t i = last; i >= first; --i) {
    const int32_t position = scan[i];
    uint32_t c0 = 0, c1 = 0, c2 = 0;
    if (i != last_position) {
      const int32_t sig = sig_states[kind.sig_inc ? kind.sig_inc[i] : i];
      const int32_t lst = last_states[kind.last_inc ? kind.last_inc[i] : i];
      c0 = CabacBinCost(0, sig);
      c1 = CabacBinCost(0, lst) + CabacBinCost(1, sig);
      c2 = CabacBinCost(1, lst) + CabacBinCost(1, sig);
    }
    const int32_t q = std::abs(levels[i]);
    if (q == 0) {
      for (int32_t j = 0; j < 8; ++j) {
        if (cur[j].score == kUnreached) continue;
        cur[j].head = Append(&s, cur[j].head, 0);
        if (j != 0) cur[j].score += Rate(c0, lambda);
      }
      continue;
    }
    Node* swap = prev;
    prev = cur;
    cur = swap;
    for (int32_t j = 0; j < 8; ++j) cur[j] = Node();

    Coefficient k;
    k.c = coefs[position];
    k.m = kind.weight ? static_cast<uint32_t>(dequant[position])
                      : 2u * static_cast<uint32_t>(dequant[0]);
    k.weight = kind.weight ? kind.weight[position] : 256;
    k.s = source ? source[position] : 0;
    k.psy = kind.psy_weight && i != 0
                ? static_cast<uint32_t>(kind.psy_weight[position]) * static_cast<uint32_t>(strength)
                : 0;
    k.rounded = kind.rounded_first && i == 0;
    if (q == 1) {
      for (int32_t j = 0; j < 8; ++j) {
        if (prev[j].score == kUnreached) continue;
        cur[j] = prev[j];
        cur[j].score += j == 0 ? D0(k, 0) : D1(k, 0) + Rate(c0, lambda);
        cur[j].head = Append(&s, prev[j].head, 0);
      }
      OfferLevel(&s, prev, cur, k, 1, c1, c2);
    } else {
      OfferLevel(&s, prev, cur, k, q - 1, c1, c2);
      OfferLevel(&s, prev, cur, k, q, c1, c2);
    }
  }

  int32_t best = 0;
  for (int32_t j = 1; j < 8; ++j) {
    if (cur[j].score != kUnreached &&
        (cur[best].score == kUnreached || cur[j].score < cur[best].score))
      best = j;
  }
  if (best == 0) {
    if (kind.clears) memset(out, 0, 16 * sizeof(int16_t));
    return 0;
  }
  int32_t entry = cur[best].head;
  for (int32_t i = first; i <= last; ++i) {
    const int32_t position = scan[i];
    const int32_t level = s.level[entry];
    out[position] = static_cast<int16_t>(out[position] < 0 ? -level : level);
    entry = s.link[entry];
  }
  return 1;
}

const Kind k4x4 = {nullptr, nullptr, PikeCommon::TrellisSsdWeight4x4, nullptr, true, true, 9};
const Kind kPsy4x4 = {
    nullptr, nullptr, PikeCommon::TrellisSsdWeight4x4, PikeCommon::TrellisPsyWeight4x4, true,
    true,    9};
const Kind kDc = {nullptr, nullptr, nullptr, nullptr, false, false, 9};
const Kind kChroma422Dc = {PikeCommon::SigLastCtxOffsetChroma422Dc,
                           PikeCommon::SigLastCtxOffsetChroma422Dc,
                           nullptr,
                           nullptr,
                           false,
                           false,
                           8};

Kind Kind8x8(int32_t table, bool psy) {
  return {PikeCommon::SigCtxOffset8x8[table & 1],
          PikeCommon::LastCtxOffset8x8,
          PikeCommon::TrellisSsdWeight8x8,
          psy ? PikeCommon::TrellisPsyWeight8x8 : nullptr,
          true,
          false,
          9};
}

}  // namespace

int32_t TrellisRdoq4x4_c(const int32_t* dequant, const uint8_t* scan, int32_t lambda, int32_t last,
                         const int16_t* coefs, const int16_t* levels, int16_t* out,
                         const uint8_t* sig_states, const uint8_t* last_states,
                         uint64_t level_states, uint16_t level_states_hi, int32_t first) {
  return Trellis(k4x4, dequant, scan, lambda, last, coefs, levels, out, sig_states, last_states,
                 level_states, level_states_hi, first, 15, nullptr, 0);
}

int32_t TrellisRdoq8x8_c(const int32_t* dequant, const uint8_t* scan, int32_t lambda, int32_t last,
                         const int16_t* coefs, const int16_t* levels, int16_t* out,
                         const uint8_t* sig_states, const uint8_t* last_states,
                         uint64_t level_states, uint16_t level_states_hi, int32_t table) {
  return Trellis(Kind8x8(table, false), dequant, scan, lambda, last, coefs, levels, out, sig_states,
                 last_states, level_states, level_states_hi, 0, 63, nullptr, 0);
}

int32_t TrellisRdoqPsy4x4_c(const int32_t* dequant, const uint8_t* scan, int32_t lambda,
                            int32_t last, const int16_t* coefs, const int16_t* levels, int16_t* out,
                            const uint8_t* sig_states, const uint8_t* last_states,
                            uint64_t level_states, uint16_t level_states_hi, int32_t first,
                            const int16_t* source, int32_t strength) {
  return Trellis(kPsy4x4, dequant, scan, lambda, last, coefs, levels, out, sig_states, last_states,
                 level_states, level_states_hi, first, 15, source, strength);
}

int32_t TrellisRdoqPsy8x8_c(const int32_t* dequant, const uint8_t* scan, int32_t lambda,
                            int32_t last, const int16_t* coefs, const int16_t* levels, int16_t* out,
                            const uint8_t* sig_states, const uint8_t* last_states,
                            uint64_t level_states, uint16_t level_states_hi, int32_t table,
                            const int16_t* source, int32_t strength) {
  return Trellis(Kind8x8(table, true), dequant, scan, lambda, last, coefs, levels, out, sig_states,
                 last_states, level_states, level_states_hi, 0, 63, source, strength);
}

int32_t TrellisRdoqDc_c(const int32_t* dequant, const uint8_t* scan, int32_t lambda, int32_t last,
                        const int16_t* coefs, const int16_t* levels, int16_t* out,
                        const uint8_t* sig_states, const uint8_t* last_states,
                        uint64_t level_states, uint16_t level_states_hi, int32_t last_position) {
  return Trellis(kDc, dequant, scan, lambda, last, coefs, levels, out, sig_states, last_states,
                 level_states, level_states_hi, 0, last_position, nullptr, 0);
}

int32_t TrellisRdoqChroma422Dc_c(const int32_t* dequant, const uint8_t* scan, int32_t lambda,
                                 int32_t last, const int16_t* coefs, const int16_t* levels,
                                 int16_t* out, const uint8_t* sig_states,
                                 const uint8_t* last_states, uint64_t level_states,
                                 uint16_t level_states_hi) {
  return Trellis(kChroma422Dc, dequant, scan, lambda, last, coefs, levels, out, sig_states,
                 last_states, level_states, level_states_hi, 0, 7, nullptr, 0);
}

int32_t TrellisDequantMultiplier(int32_t mf) {
  return static_cast<int32_t>(((int64_t{1} << 25) / mf + 1) >> 1);
}

namespace {

template <typename F>
void (*AsEntry(F member))() {
  return reinterpret_cast<void (*)()>(member);
}

}  // namespace

#define MORVO_TRELLIS_INSTALL(entries, isa)                                           \
  do {                                                                                \
    entries[PikeCommon::kTrellis4x4] = AsEntry(TrellisRdoq4x4_##isa);                 \
    entries[PikeCommon::kTrellis8x8] = AsEntry(TrellisRdoq8x8_##isa);                 \
    entries[PikeCommon::kTrellisPsy4x4] = AsEntry(TrellisRdoqPsy4x4_##isa);           \
    entries[PikeCommon::kTrellisPsy8x8] = AsEntry(TrellisRdoqPsy8x8_##isa);           \
    entries[PikeCommon::kTrellisDc] = AsEntry(TrellisRdoqDc_##isa);                   \
    entries[PikeCommon::kTrellisChroma422Dc] = AsEntry(TrellisRdoqChroma422Dc_##isa); \
  } while (0)

void SetupTrellisFuncs(void (**entries)(), uint32_t cpu_flags) {
  using namespace PikeCommon;
  MORVO_TRELLIS_INSTALL(entries, c);
  if (cpu_flags & kCpuSse2) MORVO_TRELLIS_INSTALL(entries, sse2);
  if (cpu_flags & kCpuSsse3) MORVO_TRELLIS_INSTALL(entries, ssse3);
}

#undef MORVO_TRELLIS_INSTALL

namespace {

// First context indices of the luma categories: significance, last significance, levels.
struct CategoryContexts {
  int32_t sig;
  int32_t last;
  int32_t level;
};
constexpr CategoryContexts kLumaDcContexts = {105, 166, 227};
constexpr CategoryContexts kLuma4x4Contexts = {105 + 29, 166 + 29, 227 + 20};
constexpr CategoryContexts kChromaDcContexts = {105 + 44, 166 + 44, 227 + 30};
constexpr CategoryContexts kLuma8x8Contexts = {402, 417, 426};
// The 2x2 chroma DC block is coded in raster order.
constexpr uint8_t kChromaDcScan[4] = {0, 1, 2, 3};

// The engine keeps 2 x pStateIdx + valMPS; the trellis counts pStateIdx down from 63.
uint8_t TrellisState(uint8_t engine_state) { return engine_state ^ 0x7E; }

// A block whose only level is at scan index 0: keeps |q| or |q| - 1, whichever costs less.
int16_t SettleFirstCoefficient(int32_t c, int16_t q, uint32_t m, int32_t weight, int32_t lambda,
                               const uint8_t* sig, const uint8_t* last, const Search& s) {
  Coefficient k = {c, m, weight, 0, 0, true};
  const uint32_t flags = CabacBinCost(1, last[0]) + CabacBinCost(1, sig[0]);
  const Node start;
  const int32_t magnitude = std::abs(q);
  int32_t best_level = 0;
  uint64_t best = kUnreached;
  for (int32_t level = magnitude - 1; level <= magnitude; ++level) {
    const uint64_t cost =
        D0(k, level) + (level ? Rate(LevelBits(s, start, 0, level) + flags, lambda) : 0);
    if (cost < best) {
      best = cost;
      best_level = level;
    }
  }
  return static_cast<int16_t>(q < 0 ? -best_level : best_level);
}

// Packs the ten coeff_abs_level_minus1 states as the kernels take them: contexts 0-7 in the
// 64-bit word (context 0 in the low byte), 8 and 9 in the 16-bit one.
void PackLevelStates(const uint8_t* a, uint64_t* low, uint16_t* high) {
  *low = 0;
  for (int32_t k = 7; k >= 0; --k) *low = (*low << 8) | a[k];
  *high = static_cast<uint16_t>(a[8] | (a[9] << 8));
}

// The DC route: the kernel of entry kTrellisDc over the whole block, last position = count - 1.
int32_t TrellisQuantDc(const SPikeFuncPtrList* funcs, const uint8_t* cabac_states, int16_t* coefs,
                       int32_t qp, bool luma) {
  const int32_t count = luma ? 16 : 4;
  const CategoryContexts& contexts = luma ? kLumaDcContexts : kChromaDcContexts;
  const uint8_t* scan = luma ? g_kuiZigzag4x4 : kChromaDcScan;
  // The kernels may read 2 bytes before and 4 after the elements of the coefficients, the output
  // and the multipliers they use: padded copies keep a 4-value block's neighbours out of reach.
  int16_t original[2 + 16 + 2] = {};
  int16_t out[16 + 2] = {};
  int32_t dequant[2] = {TrellisDequantMultiplier(g_kiQuantMf4x4[qp][0]), 0};
  memcpy(original + 2, coefs, count * sizeof(int16_t));
  memcpy(out, coefs, count * sizeof(int16_t));
  // Quantised as the DC quantisers do, with the rounding of a third of a step (the intra row):
  // the search can only keep a level or lower it, so it starts from the higher candidate.
  // pfQuantFlat4x4 takes 16 values; the chroma block's other 12 are 0 and stay 0.
  funcs->pfQuantFlat4x4(out, static_cast<int16_t>(2 * g_kiQuantRound4x4[qp + 6][0]),
                        static_cast<int16_t>(g_kiQuantMf4x4[qp][0] >> 1));
  int16_t levels[16] = {};
  bool any = false;
  for (int32_t i = 0; i < count; ++i) {
    levels[i] = out[scan[i]];
    any = any || levels[i] != 0;
  }
  if (!any) {
    memset(coefs, 0, count * sizeof(int16_t));
    return 0;
  }
  const int32_t last = funcs->pfLastNonZero[luma ? kLnzLumaDc : kLnzChromaDc](levels);
  // Significance and last flags exist for every scan index but the last position.
  uint8_t sig[15] = {};
  uint8_t last_states[15] = {};
  for (int32_t i = 0; i < count - 1; ++i) {
    sig[i] = TrellisState(cabac_states[contexts.sig + i]);
    last_states[i] = TrellisState(cabac_states[contexts.last + i]);
  }
  // Ten level states, as in every category: a 2x2 block, with at most four levels, never reaches
  // the node that would price the tenth (which belongs to the next category there).
  uint8_t a[10];
  for (int32_t k = 0; k < 10; ++k) a[k] = TrellisState(cabac_states[contexts.level + k]);
  uint64_t level_states = 0;
  uint16_t level_states_hi = 0;
  PackLevelStates(a, &level_states, &level_states_hi);
  PTrellisFunc trellis =
      reinterpret_cast<PTrellisFunc>(funcs->pfTrellisCabac[PikeCommon::kTrellisDc]);
  const int32_t result = trellis(dequant, scan, g_kiTrellisLambda[qp], last, original + 2, levels,
                                 out, sig, last_states, level_states, level_states_hi, count - 1);
  if (result == 0) {
    memset(coefs, 0, count * sizeof(int16_t));
  } else {
    memcpy(coefs, out, count * sizeof(int16_t));
  }
  return result;
}

}  // namespace

int32_t TrellisQuantCabac(const SPikeFuncPtrList* funcs, const uint8_t* cabac_states,
                          int16_t* coefs, int32_t qp, int32_t category) {
  if (qp < 0 || qp >= kQpCount) return kTrellisErrBadCategory;
  if (category == kTrellisCategoryLumaDc || category == kTrellisCategoryChromaDc) {
    return TrellisQuantDc(funcs, cabac_states, coefs, qp, category == kTrellisCategoryLumaDc);
  }
  if (category != kTrellisCategoryLuma4x4 && category != kTrellisCategoryLuma8x8) {
    return kTrellisErrBadCategory;
  }
  const bool is8x8 = category == kTrellisCategoryLuma8x8;
  const int32_t count = is8x8 ? 64 : 16;
  const CategoryContexts& contexts = is8x8 ? kLuma8x8Contexts : kLuma4x4Contexts;
  int16_t original[64];
  memcpy(original, coefs, count * sizeof(int16_t));
  int32_t dequant[64];
  int16_t levels[64];
  bool any = false;
  if (is8x8) {
    any = funcs->pfQuant8x8(coefs, g_kiQuantMf8x8[qp], g_kiQuantBias8x8[qp]) != 0;
    for (int32_t k = 0; k < 64; ++k) dequant[k] = TrellisDequantMultiplier(g_kiQuantMf8x8[qp][k]);
  } else {
    funcs->pfQuant4x4(coefs, g_kiQuantRound4x4[qp], g_kiQuantMf4x4[qp]);
    for (int32_t k = 0; k < 16; ++k) {
      any = any || coefs[k] != 0;
      dequant[k] = TrellisDequantMultiplier(g_kiQuantMf4x4[qp][k & 7]);
    }
  }
  if (!any) return 0;
  (is8x8 ? funcs->pfScanZigzag8x8 : funcs->pfScanZigzag4x4Copy)(levels, coefs);
  const int32_t last = funcs->pfLastNonZero[is8x8 ? kLnzLuma8x8 : kLnzLuma4x4](levels);

  // Fifteen significance contexts in both categories; fifteen or nine last-significance ones.
  uint8_t sig[15];
  uint8_t last_states[15] = {};
  for (int32_t i = 0; i < 15; ++i) sig[i] = TrellisState(cabac_states[contexts.sig + i]);
  for (int32_t i = 0; i < (is8x8 ? 9 : 15); ++i) {
    last_states[i] = TrellisState(cabac_states[contexts.last + i]);
  }
  Search s;
  s.kind = &k4x4;
  for (int32_t k = 0; k < 10; ++k) s.a[k] = TrellisState(cabac_states[contexts.level + k]);
  const int32_t lambda = g_kiTrellisLambda[qp];
  if (last == 0) {
    const int32_t weight =
        is8x8 ? PikeCommon::TrellisSsdWeight8x8[0] : PikeCommon::TrellisSsdWeight4x4[0];
    coefs[0] = SettleFirstCoefficient(original[0], coefs[0], static_cast<uint32_t>(dequant[0]),
                                      weight, lambda, sig, last_states, s);
    return coefs[0] != 0;
  }
  uint64_t level_states = 0;
  uint16_t level_states_hi = 0;
  PackLevelStates(s.a, &level_states, &level_states_hi);
  const uint8_t* scan = is8x8 ? PikeCommon::kZigzag8x8Frame : g_kuiZigzag4x4;
  PTrellisFunc trellis = reinterpret_cast<PTrellisFunc>(
      funcs->pfTrellisCabac[is8x8 ? PikeCommon::kTrellis8x8 : PikeCommon::kTrellis4x4]);
  const int32_t result = trellis(dequant, scan, lambda, last, original, levels, coefs, sig,
                                 last_states, level_states, level_states_hi, 0);
  if (result == 0) memset(coefs, 0, count * sizeof(int16_t));
  return result;
}

}  // namespace PikeEnc
