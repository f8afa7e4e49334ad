#include "codec/h264/encoder/deblocking_filter.h"

#include <algorithm>
#include <cstring>

#include "codec/h264/encoder/coding_param.h"
#include "codec/h264/encoder/dq_layer.h"
#include "codec/h264/encoder/encoder_context.h"
#include "codec/h264/encoder/function_table.h"
#include "codec/h264/encoder/mb_cache.h"

namespace PikeEnc {
namespace {

// alpha' and beta' by indexA / indexB (ITU-T H.264 Table 8-16).
constexpr uint8_t kAlphaTable[52] = {0,  0,  0,  0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
                                     0,  0,  0,  4,   4,   5,   6,   7,   8,   9,   10,  12,  13,
                                     15, 17, 20, 22,  25,  28,  32,  36,  40,  45,  50,  56,  63,
                                     71, 80, 90, 101, 113, 127, 144, 162, 182, 203, 226, 255, 255};
constexpr uint8_t kBetaTable[52] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0,  0,  0,  0,  0,  0,  0,  0,  2,  2,  2,  3,  3,  3,  3,  4,  4,  4,
    6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14, 15, 15, 16, 16, 17, 17, 18, 18};
// tc0 by indexA and bS (ITU-T H.264 Table 8-17); bS 0 holds -1, which the filters leave alone.
constexpr int8_t kTc0Table[52][4] = {
    {-1, 0, 0, 0},    {-1, 0, 0, 0},   {-1, 0, 0, 0},   {-1, 0, 0, 0},   {-1, 0, 0, 0},
    {-1, 0, 0, 0},    {-1, 0, 0, 0},   {-1, 0, 0, 0},   {-1, 0, 0, 0},   {-1, 0, 0, 0},
    {-1, 0, 0, 0},    {-1, 0, 0, 0},   {-1, 0, 0, 0},   {-1, 0, 0, 0},   {-1, 0, 0, 0},
    {-1, 0, 0, 0},    {-1, 0, 0, 0},   {-1, 0, 0, 1},   {-1, 0, 0, 1},   {-1, 0, 0, 1},
    {-1, 0, 0, 1},    {-1, 0, 1, 1},   {-1, 0, 1, 1},   {-1, 1, 1, 1},   {-1, 1, 1, 1},
    {-1, 1, 1, 1},    {-1, 1, 1, 1},   {-1, 1, 1, 2},   {-1, 1, 1, 2},   {-1, 1, 1, 2},
    {-1, 1, 1, 2},    {-1, 1, 2, 3},   {-1, 1, 2, 3},   {-1, 2, 2, 3},   {-1, 2, 2, 4},
    {-1, 2, 3, 4},    {-1, 2, 3, 4},   {-1, 3, 3, 5},   {-1, 3, 4, 6},   {-1, 3, 4, 6},
    {-1, 4, 5, 7},    {-1, 4, 5, 8},   {-1, 4, 6, 9},   {-1, 5, 7, 10},  {-1, 6, 8, 11},
    {-1, 6, 8, 13},   {-1, 7, 10, 14}, {-1, 8, 11, 16}, {-1, 9, 12, 18}, {-1, 10, 13, 20},
    {-1, 11, 15, 23}, {-1, 13, 17, 25}};

// Types in this mask count as intra on the far side of an MB edge.
constexpr uint32_t kIntraMbTypeMask = 0x207;
// Inter-layer intra prediction, filtered as an intra MB.
constexpr uint32_t kMbTypeIntraBl = 0x200;

// The first 4x4 block (raster order) of each 8x8 quadrant.
constexpr uint8_t kQuadrantFirstBlock[4] = {0, 2, 8, 10};

constexpr uint8_t kIntraMbEdgeBs[4] = {4, 4, 4, 4};

inline uint32_t EdgeWord(const uint8_t bs[4]) {
  uint32_t word;
  memcpy(&word, bs, sizeof(word));
  return word;
}

// A component 4 quarter samples apart or more: |d| > 3 is d + 3 outside 0 .. 6, without branches.
inline bool MvsDiffer(const SMVUnitXY& a, const SMVUnitXY& b) {
  return (static_cast<uint32_t>(a.iMvX - b.iMvX + 3) > 6) |
         (static_cast<uint32_t>(a.iMvY - b.iMvY + 3) > 6);
}

// The four bS of an MB edge with an inter neighbour (direction 0: the left edge, 1: the top), from
// the table's kernel; a table without one (as some tests build) takes the portable one.
void DeblockingBsMbEdge(const SPikeFuncPtrList* funcs, const SMB* mb, const SMB* neighbour,
                        int32_t direction, uint8_t bs[4]) {
  const PikeCommon::PikeDeblockBsEdgeFunc edge = funcs->sDeblockingFunc.pfDeblockBsEdge != nullptr
                                                     ? funcs->sDeblockingFunc.pfDeblockBsEdge
                                                     : &PikeCommon::DeblockBsEdge_c;
  edge(mb->pNonZeroCount, neighbour->pNonZeroCount, &mb->sMv[0].iMvX, &neighbour->sMv[0].iMvX,
       mb->pRefIndex, neighbour->pRefIndex, direction, bs);
}

// One motion vector for all 16 blocks: P 16x16 and P-skip MBs.
inline bool HasOneMotion(uint32_t mb_type) {
  return mb_type == MB_TYPE_16x16 || mb_type == MB_TYPE_SKIP;
}

// The MB edge between two MBs of one motion vector and one reference index each, neither with
// luma coefficients, has one bS for all four segments: 1 where the references or the vectors
// differ, else 0. Sets it and returns true in that case (the common one between skipped MBs),
// where the edge kernel would compare every segment.
inline bool UniformMbEdge(const SMB* mb, const SMB* neighbour, uint8_t bs[4]) {
  if (!HasOneMotion(mb->uiMbType) || !HasOneMotion(neighbour->uiMbType)) return false;
  uint64_t counts[4];
  memcpy(&counts[0], mb->pNonZeroCount, 16);
  memcpy(&counts[2], neighbour->pNonZeroCount, 16);
  if ((counts[0] | counts[1] | counts[2] | counts[3]) != 0) return false;
  uint32_t refs, other_refs;
  memcpy(&refs, mb->pRefIndex, sizeof(refs));
  memcpy(&other_refs, neighbour->pRefIndex, sizeof(other_refs));
  if (refs != (refs & 0xff) * 0x01010101u || other_refs != (other_refs & 0xff) * 0x01010101u) {
    return false;
  }
  const bool differ = refs != other_refs || MvsDiffer(mb->sMv[0], neighbour->sMv[0]);
  memset(bs, differ ? 1 : 0, 4);
  return true;
}

// An MB edge with one bS throughout: absent (bs left 0), against an intra MB (4) or by the test
// above. Sets it and returns true in those cases.
inline bool OneStrengthMbEdge(const SMB* mb, const SMB* neighbour, int32_t edge, uint8_t bs[4]) {
  if (edge == 0) return true;
  if ((neighbour->uiMbType & kIntraMbTypeMask) != 0) {
    memcpy(bs, kIntraMbEdgeBs, 4);
    return true;
  }
  return UniformMbEdge(mb, neighbour, bs);
}

// Internal edges of a non-skipped inter MB from its non-zero flags: 2 where either block is
// coded, else 1 where the motion vectors are 4 quarter samples apart (only for MBs with several
// vectors). All partitions of an MB use its one reference index, so references are not compared.
// With 4x4 transforms the table's kernel sets all of them (the portable one without a table);
// with the 8x8 transform only edge 2 of each direction, per half, from the quadrants.
void DeblockingBsInternal(const SPikeFuncPtrList* funcs, const SMB* mb, uint8_t (*bs)[4][4],
                          const uint8_t* flags, bool compare_mvs) {
  auto strength = [mb, compare_mvs](int32_t a, int32_t b, bool coded) -> uint8_t {
    if (coded) return 2;
    return compare_mvs && MvsDiffer(mb->sMv[a], mb->sMv[b]) ? 1 : 0;
  };
  if (!mb->bTransform8x8Flag) {
    const PikeCommon::PikeDeblockBsInternalFunc internal =
        funcs->sDeblockingFunc.pfDeblockBsInternal4x4 != nullptr
            ? funcs->sDeblockingFunc.pfDeblockBsInternal4x4
            : &PikeCommon::DeblockBsInternal4x4_c;
    internal(flags, &mb->sMv[0].iMvX, compare_mvs, &bs[0][0][0]);
    return;
  }
  const bool q0 = flags[kQuadrantFirstBlock[0]] != 0, q1 = flags[kQuadrantFirstBlock[1]] != 0;
  const bool q2 = flags[kQuadrantFirstBlock[2]] != 0, q3 = flags[kQuadrantFirstBlock[3]] != 0;
  bs[0][2][0] = bs[0][2][1] = strength(0, 2, q0 || q1);
  bs[0][2][2] = bs[0][2][3] = strength(8, 10, q2 || q3);
  bs[1][2][0] = bs[1][2][1] = strength(0, 8, q0 || q2);
  bs[1][2][2] = bs[1][2][3] = strength(2, 10, q1 || q3);
}

inline int32_t ClipIndex(int32_t index) { return std::clamp(index, 0, 51); }

// The limits of every QP under the slice's offsets, once per picture or slice rather than per edge.
void FillLimits(SDeblockingParams* p) {
  for (int32_t qp = 0; qp < 52; ++qp) {
    SDeblockingLimits& l = p->sLimits[qp];
    const int32_t index_a = ClipIndex(qp + p->iAlphaOffset);
    l.uiAlpha = kAlphaTable[index_a];
    l.uiBeta = kBetaTable[ClipIndex(qp + p->iBetaOffset)];
    memcpy(l.iTc0, kTc0Table[index_a], sizeof(l.iTc0));
  }
}

// alpha and beta both 0 (index below 16) mean the filters would change nothing.
inline bool Filters(const SDeblockingLimits& l) { return (l.uiAlpha | l.uiBeta) != 0; }

inline const SDeblockingLimits& LimitsOfQp(const SDeblockingParams* p, uint32_t qp) {
  return p->sLimits[std::min<uint32_t>(qp, 51)];
}

// The luma and chroma limits of one edge, copied out of the table so that they stay in registers
// across the kernel calls (which could write any memory the compiler cannot rule out).
struct EdgeLimits {
  SDeblockingLimits luma;
  SDeblockingLimits chroma;
};

// One edge with a non-zero bS of the MB at params' pointers: kVertical a vertical edge at luma
// column 4 x edge (filters across it horizontally, the H entries), else a horizontal edge at
// luma row 4 x edge (the V entries). bS 4 in the first segment takes the strong filters, any
// other bS the normal ones; chroma only on edges 0 and 2, and not where chroma_here is false (the
// caller filters both chroma edges in one call), luma not where luma_here is false (the caller
// filters the four luma edges in one call). A filter whose alpha and beta are both 0 is not
// called.
template <bool kVertical>
__attribute__((always_inline)) inline void FilterEdge(const SDeblockingFunc* f,
                                                      const SDeblockingParams* p,
                                                      const EdgeLimits& l, int32_t edge,
                                                      const uint8_t bs[4], bool chroma_here = true,
                                                      bool luma_here = true) {
  const bool strong = bs[0] == 4;
  if (luma_here && Filters(l.luma)) {
    uint8_t* pix = p->pPlane[0] + 4 * edge * (kVertical ? 1 : p->iStride[0]);
    if (strong) {
      (kVertical ? f->pfDeblockLumaEq4H : f->pfDeblockLumaEq4V)(pix, p->iStride[0], l.luma.uiAlpha,
                                                                l.luma.uiBeta);
    } else {
      const int8_t* t = l.luma.iTc0;
      const int8_t tc[4] = {t[bs[0]], t[bs[1]], t[bs[2]], t[bs[3]]};
      (kVertical ? f->pfDeblockLumaLt4H : f->pfDeblockLumaLt4V)(pix, p->iStride[0], l.luma.uiAlpha,
                                                                l.luma.uiBeta, tc);
    }
  }
  if (!chroma_here || (edge & 1) != 0 || !Filters(l.chroma)) return;
  const int32_t offset = 2 * edge * (kVertical ? 1 : p->iStride[1]);
  uint8_t* cb = p->pPlane[1] + offset;
  uint8_t* cr = p->pPlane[2] + offset;
  if (strong) {
    (kVertical ? f->pfDeblockChromaEq4H : f->pfDeblockChromaEq4V)(
        cb, cr, p->iStride[1], l.chroma.uiAlpha, l.chroma.uiBeta);
  } else {
    const int8_t* t = l.chroma.iTc0;
    const int8_t tc[4] = {static_cast<int8_t>(t[bs[0]] + 1), static_cast<int8_t>(t[bs[1]] + 1),
                          static_cast<int8_t>(t[bs[2]] + 1), static_cast<int8_t>(t[bs[3]] + 1)};
    (kVertical ? f->pfDeblockChromaLt4H : f->pfDeblockChromaLt4V)(
        cb, cr, p->iStride[1], l.chroma.uiAlpha, l.chroma.uiBeta, tc);
  }
}

// The limits of an MB edge: from the rounded averages of both MBs' QPs.
inline EdgeLimits MbEdgeLimits(const SDeblockingParams* p, const SMB* mb, const SMB* neighbour) {
  return {LimitsOfQp(p, (mb->uiLumaQp + neighbour->uiLumaQp + 1) >> 1),
          LimitsOfQp(p, (mb->uiChromaQp + neighbour->uiChromaQp + 1) >> 1)};
}

// The internal edges of both directions share the MB's own limits.
inline EdgeLimits InternalLimits(const SDeblockingParams* p, const SMB* mb) {
  return {LimitsOfQp(p, mb->uiLumaQp), LimitsOfQp(p, mb->uiChromaQp)};
}

// Inter MBs: vertical edges (left MB edge, then internal), then horizontal ones, each where its
// bS is not all 0. Luma and chroma planes do not interact, so both go in one pass over the edges.
void FilterInterMbEdges(const SDeblockingFunc* f, const SMB* mb, const SDeblockingParams* p,
                        const uint8_t (*bs)[4][4], int32_t left_edge, int32_t top_edge) {
  const EdgeLimits internal = InternalLimits(p, mb);
  const bool internal_filters = Filters(internal.luma) || Filters(internal.chroma);
  const bool left_filters = left_edge != 0 && EdgeWord(bs[0][0]) != 0;
  EdgeLimits left;
  if (left_filters) left = MbEdgeLimits(p, mb, mb - 1);
  // Both vertical chroma edges in one call where both have a non-zero bS.
  const bool chroma_pair = f->pfDeblockChromaMbH != nullptr && left_filters && internal_filters &&
                           EdgeWord(bs[0][2]) != 0;
  // The four vertical luma edges in one call where the MB edge filters and at least two inner
  // edges filter too; an inner edge without any bS gets tc -1 (left alone).
  const int32_t inner_edges =
      internal_filters
          ? (EdgeWord(bs[0][1]) != 0) + (EdgeWord(bs[0][2]) != 0) + (EdgeWord(bs[0][3]) != 0)
          : 0;
  const bool luma_mb = f->pfDeblockLumaMbH != nullptr && left_filters && Filters(left.luma) &&
                       Filters(internal.luma) && inner_edges >= 2;
  // Otherwise the three inner ones in one call after the MB edge, where at least two filter.
  const bool luma_inner =
      !luma_mb && f->pfDeblockLumaInnerH != nullptr && Filters(internal.luma) && inner_edges >= 2;
  // Edge e's tc in tc[4 e .. 4 e + 3]; the inner edges' for either call.
  int8_t tc[16];
  if (luma_mb || luma_inner) {
    const int8_t* u = internal.luma.iTc0;
    for (int32_t e = 1; e < 4; ++e) {
      const bool on = EdgeWord(bs[0][e]) != 0;
      for (int32_t k = 0; k < 4; ++k) tc[4 * e + k] = on ? u[bs[0][e][k]] : -1;
    }
  }
  if (luma_mb) {
    // bS 4 takes the strong filter, which reads no tc (and the table has none for it).
    const bool strong = bs[0][0][0] == 4;
    for (int32_t k = 0; k < 4; ++k) tc[k] = strong ? -1 : left.luma.iTc0[bs[0][0][k]];
    const uint8_t alpha[2] = {left.luma.uiAlpha, internal.luma.uiAlpha};
    const uint8_t beta[2] = {left.luma.uiBeta, internal.luma.uiBeta};
    f->pfDeblockLumaMbH(p->pPlane[0], p->iStride[0], alpha, beta, tc, strong);
  }
  if (left_filters) FilterEdge<true>(f, p, left, 0, bs[0][0], !chroma_pair, !luma_mb);
  if (luma_inner) {
    f->pfDeblockLumaInnerH(p->pPlane[0], p->iStride[0], internal.luma.uiAlpha, internal.luma.uiBeta,
                           tc + 4);
  }
  // What the inner edges still need: luma where no call above took it, chroma on edge 2.
  const bool luma_done = luma_mb || luma_inner;
  if (internal_filters) {
    for (int32_t e = 1; e < 4; ++e) {
      if (EdgeWord(bs[0][e]) != 0) {
        FilterEdge<true>(f, p, internal, e, bs[0][e], !chroma_pair, !luma_done);
      }
    }
  }
  if (chroma_pair) {
    const int8_t* t = left.chroma.iTc0;
    const int8_t* u = internal.chroma.iTc0;
    const uint8_t* b0 = bs[0][0];
    const uint8_t* b2 = bs[0][2];
    const int8_t tc[8] = {
        static_cast<int8_t>(t[b0[0]] + 1), static_cast<int8_t>(t[b0[1]] + 1),
        static_cast<int8_t>(t[b0[2]] + 1), static_cast<int8_t>(t[b0[3]] + 1),
        static_cast<int8_t>(u[b2[0]] + 1), static_cast<int8_t>(u[b2[1]] + 1),
        static_cast<int8_t>(u[b2[2]] + 1), static_cast<int8_t>(u[b2[3]] + 1)};
    const uint8_t alpha[2] = {left.chroma.uiAlpha, internal.chroma.uiAlpha};
    const uint8_t beta[2] = {left.chroma.uiBeta, internal.chroma.uiBeta};
    f->pfDeblockChromaMbH(p->pPlane[1], p->pPlane[2], p->iStride[1], alpha, beta, tc, b0[0] == 4);
  }
  if (top_edge != 0 && EdgeWord(bs[1][0]) != 0) {
    FilterEdge<false>(f, p, MbEdgeLimits(p, mb, mb - p->iMbWidth), 0, bs[1][0]);
  }
  if (internal_filters) {
    for (int32_t e = 1; e < 4; ++e) {
      if (EdgeWord(bs[1][e]) != 0) FilterEdge<false>(f, p, internal, e, bs[1][e]);
    }
  }
}

// The strong filters of an intra MB's left (kVertical) or top MB edge.
template <bool kVertical>
__attribute__((always_inline)) inline void FilterIntraMbEdge(const SDeblockingFunc* f,
                                                             const SDeblockingParams* p,
                                                             const EdgeLimits& l,
                                                             bool with_chroma = true) {
  if (Filters(l.luma)) {
    (kVertical ? f->pfDeblockLumaEq4H : f->pfDeblockLumaEq4V)(p->pPlane[0], p->iStride[0],
                                                              l.luma.uiAlpha, l.luma.uiBeta);
  }
  if (with_chroma && Filters(l.chroma)) {
    (kVertical ? f->pfDeblockChromaEq4H : f->pfDeblockChromaEq4V)(
        p->pPlane[1], p->pPlane[2], p->iStride[1], l.chroma.uiAlpha, l.chroma.uiBeta);
  }
}

// The bS 3 filters of an intra MB's internal edges of one direction (luma edges 1-3, chroma
// edge 2), with their tc set up once for the MB.
template <bool kVertical>
__attribute__((always_inline)) inline void FilterIntraInternal(
    const SDeblockingFunc* f, const SDeblockingParams* p, const EdgeLimits& l, bool luma_on,
    bool chroma_on, const int8_t* luma_tc, const int8_t* chroma_tc) {
  if (luma_on && kVertical && f->pfDeblockLumaInnerH != nullptr) {
    const int8_t tc[12] = {luma_tc[0], luma_tc[1], luma_tc[2], luma_tc[3], luma_tc[0], luma_tc[1],
                           luma_tc[2], luma_tc[3], luma_tc[0], luma_tc[1], luma_tc[2], luma_tc[3]};
    f->pfDeblockLumaInnerH(p->pPlane[0], p->iStride[0], l.luma.uiAlpha, l.luma.uiBeta, tc);
  } else if (luma_on) {
    const PikeCommon::PikeDeblockLumaNormalFunc luma =
        kVertical ? f->pfDeblockLumaLt4H : f->pfDeblockLumaLt4V;
    const int32_t stride = p->iStride[0];
    const intptr_t step = kVertical ? 4 : 4 * static_cast<intptr_t>(stride);
    uint8_t* pix = p->pPlane[0];
    luma(pix + step, stride, l.luma.uiAlpha, l.luma.uiBeta, luma_tc);
    luma(pix + 2 * step, stride, l.luma.uiAlpha, l.luma.uiBeta, luma_tc);
    luma(pix + 3 * step, stride, l.luma.uiAlpha, l.luma.uiBeta, luma_tc);
  }
  if (chroma_on) {
    const intptr_t offset = kVertical ? 4 : 4 * static_cast<intptr_t>(p->iStride[1]);
    (kVertical ? f->pfDeblockChromaLt4H : f->pfDeblockChromaLt4V)(
        p->pPlane[1] + offset, p->pPlane[2] + offset, p->iStride[1], l.chroma.uiAlpha,
        l.chroma.uiBeta, chroma_tc);
  }
}

// Intra MBs: bS 4 on the MB edges, 3 on every internal edge (whatever the 8x8-transform flag),
// in the inter MBs' order.
void FilterIntraMb(const SDeblockingFunc* f, const SMB* mb, const SDeblockingParams* p,
                   int32_t left_edge, int32_t top_edge) {
  const EdgeLimits internal = InternalLimits(p, mb);
  const bool luma_on = Filters(internal.luma), chroma_on = Filters(internal.chroma);
  const int8_t t = internal.luma.iTc0[3];
  const int8_t luma_tc[4] = {t, t, t, t};
  const int8_t c = static_cast<int8_t>(internal.chroma.iTc0[3] + 1);
  const int8_t chroma_tc[8] = {c, c, c, c, c, c, c, c};
  if (left_edge != 0 && f->pfDeblockChromaMbH != nullptr) {
    // Both vertical chroma edges in one call (limits that do not filter are 0 and change
    // nothing); the first four tc are not read by the strong filter.
    const EdgeLimits left = MbEdgeLimits(p, mb, mb - 1);
    if (f->pfDeblockLumaMbH != nullptr && luma_on && Filters(left.luma)) {
      // The four vertical luma edges in one call too.
      const int8_t tc[16] = {t, t, t, t, t, t, t, t, t, t, t, t, t, t, t, t};
      const uint8_t alpha[2] = {left.luma.uiAlpha, internal.luma.uiAlpha};
      const uint8_t beta[2] = {left.luma.uiBeta, internal.luma.uiBeta};
      f->pfDeblockLumaMbH(p->pPlane[0], p->iStride[0], alpha, beta, tc, true);
    } else {
      FilterIntraMbEdge<true>(f, p, left, false);
      FilterIntraInternal<true>(f, p, internal, luma_on, false, luma_tc, chroma_tc);
    }
    const uint8_t alpha[2] = {left.chroma.uiAlpha, internal.chroma.uiAlpha};
    const uint8_t beta[2] = {left.chroma.uiBeta, internal.chroma.uiBeta};
    f->pfDeblockChromaMbH(p->pPlane[1], p->pPlane[2], p->iStride[1], alpha, beta, chroma_tc, true);
  } else {
    if (left_edge != 0) FilterIntraMbEdge<true>(f, p, MbEdgeLimits(p, mb, mb - 1));
    FilterIntraInternal<true>(f, p, internal, luma_on, chroma_on, luma_tc, chroma_tc);
  }
  if (top_edge != 0) FilterIntraMbEdge<false>(f, p, MbEdgeLimits(p, mb, mb - p->iMbWidth));
  FilterIntraInternal<false>(f, p, internal, luma_on, chroma_on, luma_tc, chroma_tc);
}

// In each 8x8 quadrant the four non-zero counts become their OR.
void OrQuadrantCounts(int8_t* counts) {
  for (int32_t q = 0; q < 4; ++q) {
    int8_t* c = counts + kQuadrantFirstBlock[q];
    const int8_t any = static_cast<int8_t>(c[0] | c[1] | c[4] | c[5]);
    c[0] = c[1] = c[4] = c[5] = any;
  }
}

void InitParams(const SDqLayer* layer, const SSliceHeader& header, SDeblockingParams* p) {
  for (int32_t i = 0; i < 3; ++i) p->iStride[i] = layer->iCsStride[i];
  p->iMbWidth = layer->iMbWidth;
  p->uiSameSliceRule = header.uiDisableDeblockingFilterIdc != 0 ? 1 : 0;
  p->iAlphaOffset = header.iSliceAlphaC0Offset;
  p->iBetaOffset = header.iSliceBetaOffset;
  FillLimits(p);
}

void PointAtMb(const SDqLayer* layer, int32_t x, int32_t y, SDeblockingParams* p) {
  p->pPlane[0] = layer->pCsData[0] + 16 * (x + p->iStride[0] * y);
  p->pPlane[1] = layer->pCsData[1] + 8 * (x + p->iStride[1] * y);
  p->pPlane[2] = layer->pCsData[2] + 8 * (x + p->iStride[2] * y);
}

// DeblockingMb, inlined into the picture's loop.
__attribute__((always_inline)) inline void FilterMb(SPikeFuncPtrList* funcs, SMB* mb,
                                                    SDeblockingParams* params) {
  const int32_t width = params->iMbWidth;
  const bool same_slice = params->uiSameSliceRule != 0;
  const bool left_exists = mb->iMbX > 0;
  const bool top_exists = mb->iMbY > 0;
  const int32_t left_edge =
      left_exists && (!same_slice || (mb - 1)->uiSliceIdc == mb->uiSliceIdc) ? 1 : 0;
  const int32_t top_edge =
      top_exists && (!same_slice || (mb - width)->uiSliceIdc == mb->uiSliceIdc) ? 1 : 0;
  const SDeblockingFunc* f = &funcs->sDeblockingFunc;
  const uint32_t type = mb->uiMbType;
  if (type == MB_TYPE_INTRA4x4 || type == MB_TYPE_INTRA16x16 || type == kMbTypeIntraBl) {
    FilterIntraMb(f, mb, params, left_edge, top_edge);
    return;
  }
  // A P-skip MB has no internal edges. Where each MB edge has one strength throughout, they are
  // set here without the table's full calculation; both 0 (still or evenly moving areas) filter
  // nothing.
  if (type == MB_TYPE_SKIP) {
    uint8_t left[4] = {}, top[4] = {};
    if (OneStrengthMbEdge(mb, mb - 1, left_edge, left) &&
        OneStrengthMbEdge(mb, mb - width, top_edge, top)) {
      if ((EdgeWord(left) | EdgeWord(top)) == 0) return;
      uint8_t bs[2][4][4] = {};
      memcpy(bs[0][0], left, 4);
      memcpy(bs[1][0], top, 4);
      FilterInterMbEdges(f, mb, params, bs, left_edge, top_edge);
      return;
    }
  }
  if (mb->bTransform8x8Flag) OrQuadrantCounts(mb->pNonZeroCount);
  uint8_t bs[2][4][4] = {};
  f->pfDeblockBsCalc(funcs, mb, bs, type, width, left_edge, top_edge);
  FilterInterMbEdges(f, mb, params, bs, left_edge, top_edge);
}

}  // namespace

void DeblockingLayer(SPikeEncoderContext* ctx) {
  SDqLayer* layer = ctx->pCurDq;
  switch (layer->iLoopFilterDisableIdc) {
    case 0:
      DeblockingPicture(layer, ctx->pFuncList);
      break;
    case 2: {
      const int32_t slices = GetCurrentSliceNum(layer);
      for (int32_t i = 0; i < slices; ++i) {
        DeblockingSlice(layer, ctx->pFuncList, layer->ppSliceInLayer[i]);
      }
      break;
    }
    default:
      break;
  }
}

bool LayerNeedsDeblocking(const SPikeEncoderContext* ctx) {
  const int32_t highest = ctx->pSvcParam->sLayerInternals[ctx->uiDependencyId].iHighestTemporalId;
  return ctx->pSvcParam->bDumpRecon ||
         (ctx->eNalRefIdc != 0 && (highest == 0 || ctx->uiTemporalId < highest));
}

bool DeblocksRowsInSliceLoop(const SPikeEncoderContext* ctx) {
  const SDqLayer* layer = ctx->pCurDq;
  return layer->iLoopFilterDisableIdc == 0 && layer->sSliceEncCtx.uiSliceMode == SM_SINGLE_SLICE &&
         !ctx->pSvcParam->bEnableIBC && LayerNeedsDeblocking(ctx);
}

void DeblockingPicture(SDqLayer* layer, SPikeFuncPtrList* funcs) {
  DeblockingPictureRows(layer, funcs, 0, layer->iMbHeight - 1);
}

void DeblockingPictureRows(SDqLayer* layer, SPikeFuncPtrList* funcs, int32_t first_row,
                           int32_t last_row) {
  const SSliceHeader& header = layer->ppSliceInLayer[0]->sSliceHeader;
  if (header.uiDisableDeblockingFilterIdc == 1) return;
  SDeblockingParams p;
  InitParams(layer, header, &p);
  SMB* mb = layer->sMbDataP + first_row * layer->iMbWidth;
  for (int32_t y = first_row; y <= last_row; ++y) {
    PointAtMb(layer, 0, y, &p);
    for (int32_t x = 0; x < layer->iMbWidth; ++x, ++mb) {
      FilterMb(funcs, mb, &p);
      p.pPlane[0] += 16;
      p.pPlane[1] += 8;
      p.pPlane[2] += 8;
    }
  }
}

void DeblockingSlice(SDqLayer* layer, SPikeFuncPtrList* funcs, SSlice* slice) {
  const SSliceHeader& header = slice->sSliceHeader;
  if (header.uiDisableDeblockingFilterIdc == 1) return;
  SDeblockingParams p;
  InitParams(layer, header, &p);
  const int32_t total = layer->iMbWidth * layer->iMbHeight;
  int32_t index = header.iFirstMbInSlice;
  for (int32_t n = 0; n < total && index >= 0 && index < total; ++n) {
    SMB* mb = &layer->sMbDataP[index];
    PointAtMb(layer, mb->iMbX, mb->iMbY, &p);
    DeblockingMb(funcs, mb, &p);
    index = GetNextMbInSlice(layer, index);
  }
}

void DeblockingSliceNone(SDqLayer* /*layer*/, SPikeFuncPtrList* /*funcs*/, SSlice* /*slice*/) {}

void DeblockingMb(SPikeFuncPtrList* funcs, SMB* mb, SDeblockingParams* params) {
  FilterMb(funcs, mb, params);
}

void DeblockingBsCalc(SPikeFuncPtrList* funcs, SMB* mb, uint8_t (*bs)[4][4], uint32_t mb_type,
                      int32_t mb_width, int32_t left_edge, int32_t top_edge) {
  const SMB* neighbours[2] = {mb - 1, mb - mb_width};
  const int32_t edges[2] = {left_edge, top_edge};
  for (int32_t d = 0; d < 2; ++d) {
    if (edges[d] == 0) {
      memset(bs[d][0], 0, 4);
    } else if ((neighbours[d]->uiMbType & kIntraMbTypeMask) != 0) {
      memcpy(bs[d][0], kIntraMbEdgeBs, 4);
    } else if (!UniformMbEdge(mb, neighbours[d], bs[d][0])) {
      DeblockingBsMbEdge(funcs, mb, neighbours[d], d, bs[d][0]);
    }
  }
  if (mb_type == MB_TYPE_SKIP) {
    for (int32_t d = 0; d < 2; ++d) memset(bs[d][1], 0, 3 * 4);
    return;
  }
  uint8_t* flags = reinterpret_cast<uint8_t*>(mb->pNonZeroCount);
  funcs->pfNonZeroCountToFlag(flags);
  // A P 16x16 MB has one motion vector: only coefficients count inside it.
  DeblockingBsInternal(funcs, mb, bs, flags, mb_type != MB_TYPE_16x16);
}

}  // namespace PikeEnc
