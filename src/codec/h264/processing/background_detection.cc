#include "codec/h264/processing/background_detection.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace DudoZE {

namespace {

enum { kLeft = 0, kRight = 1, kUp = 2, kDown = 3 };

int32_t InitialFlag(const VpBackgroundUnit& u) {
  const bool spread_ok = u.iMaxDiffSubSd <= (u.iSAD >> 3) || u.iMaxDiffSubSd < 129;
  if (u.iMAD > 63 || u.iSAD > 1023 || !spread_ok) return 0;
  if (u.iSAD <= 128) return 1;
  if (u.iSAD <= 511) return u.iSD < ((3 * u.iSAD) >> 2) ? 1 : 0;
  return 2 * u.iSD < u.iSAD ? 1 : 0;
}

}  // namespace

CBackgroundDetection::CBackgroundDetection(uint32_t) { m_eMethod = VP_METHOD_BACKGROUND_DETECTION; }

CBackgroundDetection::~CBackgroundDetection() { VpAlignedFree(m_pUnits); }

VpResult CBackgroundDetection::Set(int32_t, void* param) {
  if (param == nullptr) return VP_RET_INVALID_PARAM;
  m_sParam = *static_cast<VpBackgroundParam*>(param);
  return VP_RET_SUCCESS;
}

VpResult CBackgroundDetection::Process(int32_t, VpPixelMap* src, VpPixelMap* ref) {
  // Without a Set or a picture there is nothing to read or write.
  if (m_sParam.pBackgroundMbFlag == nullptr || m_sParam.pCalcRes == nullptr) {
    return VP_RET_INVALID_PARAM;
  }
  for (int32_t p = 0; p < 3; ++p) {
    if (src->pPixel[p] == nullptr || ref->pPixel[p] == nullptr) return VP_RET_INVALID_PARAM;
    m_pCur[p] = src->pPixel[p];
    m_pRef[p] = ref->pPixel[p];
    m_iCurStride[p] = src->iStride[p];
    m_iRefStride[p] = ref->iStride[p];
  }
  m_iWidth = src->sRect.iRectWidth;
  m_iHeight = src->sRect.iRectHeight;
  const int64_t area = static_cast<int64_t>(m_iWidth) * m_iHeight;
  if (m_pUnits == nullptr || area > m_iAllocatedArea) {
    VpAlignedFree(m_pUnits);
    m_iAllocatedArea = 0;
    const int64_t units = static_cast<int64_t>((m_iWidth + 15) >> 4) * ((m_iHeight + 15) >> 4);
    m_pUnits = static_cast<VpBackgroundUnit*>(
        VpAlignedAlloc(static_cast<uint32_t>(units * sizeof(VpBackgroundUnit))));
    if (m_pUnits == nullptr) return VP_RET_INVALID_PARAM;
    m_iAllocatedArea = area;
  }
  if (m_iWidth < 16 || m_iHeight < 16) return VP_RET_SUCCESS;
  // The analysis arrays hold width / 16 macroblocks per row; stepping by the rounded-up count
  // would read the wrong macroblocks (and past the arrays) for widths not a multiple of 16.
  m_iMbWidth = m_iWidth / 16;
  m_iMbHeight = m_iHeight / 16;
  ComputeUnits();
  Refine();
  return VP_RET_SUCCESS;
}

namespace {

// Four macroblocks' values, one per lane; comparisons give -1 or 0 per lane. Integer lanes, so
// the results are those of the one-macroblock code on every target.
typedef int32_t Lanes4 __attribute__((vector_size(16)));
typedef uint32_t ULanes4 __attribute__((vector_size(16)));

Lanes4 Max(Lanes4 a, Lanes4 b) { return b ^ ((a ^ b) & (a > b)); }
Lanes4 Min(Lanes4 a, Lanes4 b) { return b ^ ((a ^ b) & (a < b)); }

Lanes4 Load4(const void* p) {
  Lanes4 v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

// Transposes four rows of four lanes in place.
void Transpose(Lanes4& a, Lanes4& b, Lanes4& c, Lanes4& d) {
  const Lanes4 ab_lo = __builtin_shufflevector(a, b, 0, 4, 1, 5);
  const Lanes4 cd_lo = __builtin_shufflevector(c, d, 0, 4, 1, 5);
  const Lanes4 ab_hi = __builtin_shufflevector(a, b, 2, 6, 3, 7);
  const Lanes4 cd_hi = __builtin_shufflevector(c, d, 2, 6, 3, 7);
  a = __builtin_shufflevector(ab_lo, cd_lo, 0, 1, 4, 5);
  b = __builtin_shufflevector(ab_lo, cd_lo, 2, 3, 6, 7);
  c = __builtin_shufflevector(ab_hi, cd_hi, 0, 1, 4, 5);
  d = __builtin_shufflevector(ab_hi, cd_hi, 2, 3, 6, 7);
}

}  // namespace

void CBackgroundDetection::ComputeUnits() {
  const VpVaaResult& r = *m_sParam.pCalcRes;
  const int32_t count = m_iMbWidth * m_iMbHeight;
  int32_t k = 0;
  // Four macroblocks at a time; InitialFlag's tests as lane masks.
  for (; k + 4 <= count; k += 4) {
    const int32_t* sad = r.sad8x8 + 4 * k;
    const int32_t* sd = r.pSumOfDiff8x8 + 4 * k;
    // Row m holds macroblock k + m's quadrants; transposed, lane m of row q holds quadrant q.
    Lanes4 sad0 = Load4(sad), sad1 = Load4(sad + 4), sad2 = Load4(sad + 8), sad3 = Load4(sad + 12);
    Lanes4 sd0 = Load4(sd), sd1 = Load4(sd + 4), sd2 = Load4(sd + 8), sd3 = Load4(sd + 12);
    Transpose(sad0, sad1, sad2, sad3);
    Transpose(sd0, sd1, sd2, sd3);
    // Lane m holds macroblock k + m's four bytes.
    const ULanes4 mad = reinterpret_cast<ULanes4>(Load4(r.pMad8x8 + 4 * k));
    const Lanes4 mad0 = reinterpret_cast<Lanes4>(mad & 0xFF);
    const Lanes4 mad1 = reinterpret_cast<Lanes4>((mad >> 8) & 0xFF);
    const Lanes4 mad2 = reinterpret_cast<Lanes4>((mad >> 16) & 0xFF);
    const Lanes4 mad3 = reinterpret_cast<Lanes4>(mad >> 24);
    const Lanes4 sum_sad = sad0 + sad1 + sad2 + sad3;
    const Lanes4 sum_sd = sd0 + sd1 + sd2 + sd3;
    const Lanes4 sign = sum_sd >> 31;
    const Lanes4 abs_sd = (sum_sd ^ sign) - sign;
    const Lanes4 max_mad = Max(Max(mad0, mad1), Max(mad2, mad3));
    const Lanes4 min_mad = Min(Min(mad0, mad1), Min(mad2, mad3));
    const Lanes4 spread = Max(Max(sd0, sd1), Max(sd2, sd3)) - Min(Min(sd0, sd1), Min(sd2, sd3));
    const Lanes4 spread_ok = (spread <= (sum_sad >> 3)) | (spread < 129);
    const Lanes4 candidate = ~((max_mad > 63) | (sum_sad > 1023)) & spread_ok;
    const Lanes4 middle = sum_sad <= 511;
    const Lanes4 still = (sum_sad <= 128) | (middle & (abs_sd < ((3 * sum_sad) >> 2))) |
                         (~middle & (2 * abs_sd < sum_sad));
    const Lanes4 flag = candidate & still & 1;
    // Back to one macroblock per row: the unit's first four fields, then the last two.
    Lanes4 u0 = flag, u1 = sum_sad, u2 = abs_sd, u3 = max_mad;
    Transpose(u0, u1, u2, u3);
    const Lanes4 tail01 = __builtin_shufflevector(min_mad, spread, 0, 4, 1, 5);
    const Lanes4 tail23 = __builtin_shufflevector(min_mad, spread, 2, 6, 3, 7);
    static_assert(sizeof(VpBackgroundUnit) == 24 && offsetof(VpBackgroundUnit, iMinSubMad) == 16,
                  "unit layout");
    char* u = reinterpret_cast<char*>(static_cast<void*>(m_pUnits + k));
    constexpr size_t kUnit = sizeof(VpBackgroundUnit);
    std::memcpy(u, &u0, 16);
    std::memcpy(u + 16, &tail01, 8);
    std::memcpy(u + kUnit, &u1, 16);
    std::memcpy(u + kUnit + 16, reinterpret_cast<const char*>(&tail01) + 8, 8);
    std::memcpy(u + 2 * kUnit, &u2, 16);
    std::memcpy(u + 2 * kUnit + 16, &tail23, 8);
    std::memcpy(u + 3 * kUnit, &u3, 16);
    std::memcpy(u + 3 * kUnit + 16, reinterpret_cast<const char*>(&tail23) + 8, 8);
  }
  for (; k < count; ++k) {
    VpBackgroundUnit& u = m_pUnits[k];
    const int32_t* sad = r.sad8x8 + 4 * k;
    const int32_t* sd = r.pSumOfDiff8x8 + 4 * k;
    const uint8_t* mad = r.pMad8x8 + 4 * k;
    u.iSAD = sad[0] + sad[1] + sad[2] + sad[3];
    u.iSD = std::abs(sd[0] + sd[1] + sd[2] + sd[3]);
    u.iMAD = std::max(std::max(mad[0], mad[1]), std::max(mad[2], mad[3]));
    u.iMinSubMad = std::min(std::min(mad[0], mad[1]), std::min(mad[2], mad[3]));
    u.iMaxDiffSubSd = std::max(std::max(sd[0], sd[1]), std::max(sd[2], sd[3])) -
                      std::min(std::min(sd[0], sd[1]), std::min(sd[2], sd[3]));
    u.iBackgroundFlag = InitialFlag(u);
  }
}

bool CBackgroundDetection::TextureOk(const VpBackgroundUnit& u,
                                     const VpBackgroundUnit* const n[4]) const {
  if (u.iMAD <= 2 * u.iMinSubMad) return true;
  int32_t fore = 0, back = 0;
  for (int32_t k = 0; k < 4; ++k) {
    int32_t& largest = n[k]->iBackgroundFlag ? back : fore;
    largest = std::max(largest, n[k]->iMAD);
  }
  if (fore > 4 * u.iMinSubMad) return false;
  if (u.iMAD <= 2 * back) return true;
  return u.iMAD > ((3 * fore) >> 1);
}

namespace {

// Sum of the differences of 8 samples `step` apart.
int32_t EdgeDifference(const uint8_t* cur, intptr_t cur_step, const uint8_t* ref,
                       intptr_t ref_step) {
  int32_t sum = 0;
  for (int32_t t = 0; t < 8; ++t) sum += cur[t * cur_step] - ref[t * ref_step];
  return sum;
}

// Sum of 8 adjacent samples: byte pairs into four 16-bit fields, which one multiplication adds
// into the top field (at most 2040, no carry out of a field). The order of the bytes in the
// word does not matter.
int32_t RowSum(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  constexpr uint64_t kLowBytes = 0x00FF00FF00FF00FFull;
  v = (v & kLowBytes) + ((v >> 8) & kLowBytes);
  return static_cast<int32_t>((v * 0x0001000100010001ull) >> 48);
}

// EdgeDifference of 8 adjacent samples.
int32_t RowDifference(const uint8_t* cur, const uint8_t* ref) {
  return RowSum(cur) - RowSum(ref);
}

}  // namespace

bool CBackgroundDetection::ChromaEdgeDiffers(int32_t i, int32_t j,
                                             const VpBackgroundUnit* const n[4]) const {
  for (int32_t plane : {2, 1}) {
    // Each picture with its own stride: the reference need not share the current one's.
    const intptr_t cs = m_iCurStride[plane];
    const intptr_t rs = m_iRefStride[plane];
    const uint8_t* cur = m_pCur[plane] + 8 * i * cs + 8 * j;
    const uint8_t* ref = m_pRef[plane] + 8 * i * rs + 8 * j;
    // Only the edges shared with a moving neighbour count: the first and last column, the
    // first and last row of the 8x8 block.
    const auto differs = [](int32_t sum) { return std::abs(sum) > 32; };
    if (n[kLeft]->iBackgroundFlag == 0 && differs(EdgeDifference(cur, cs, ref, rs))) return true;
    if (n[kRight]->iBackgroundFlag == 0 && differs(EdgeDifference(cur + 7, cs, ref + 7, rs))) {
      return true;
    }
    if (n[kUp]->iBackgroundFlag == 0 && differs(RowDifference(cur, ref))) return true;
    if (n[kDown]->iBackgroundFlag == 0 && differs(RowDifference(cur + 7 * cs, ref + 7 * rs))) {
      return true;
    }
  }
  return false;
}

void CBackgroundDetection::Refine() {
  // Locals throughout: the map's byte stores could otherwise alias every member read.
  int8_t* const map = m_sParam.pBackgroundMbFlag;
  const int32_t map_stride = (m_iWidth + 15) / 16;
  const int32_t width = m_iMbWidth;
  const int32_t height = m_iMbHeight;
  VpBackgroundUnit* const units = m_pUnits;
  for (int32_t i = 0; i < height; ++i) {
    VpBackgroundUnit* const row = units + static_cast<intptr_t>(i) * width;
    int8_t* const map_row = map + static_cast<intptr_t>(i) * map_stride;
    // A neighbour outside the picture is the macroblock itself.
    const intptr_t up = i > 0 ? -width : 0;
    const intptr_t down = i < height - 1 ? width : 0;
    // From the third row on, a background macroblock above with a SAD from 129 and at most one
    // background neighbour (this one included) loses its flag.
    const bool check_above = i >= 2;
    for (int32_t j = 0; j < width; ++j) {
      VpBackgroundUnit& u = row[j];
      const VpBackgroundUnit* const n[4] = {j > 0 ? &u - 1 : &u, j < width - 1 ? &u + 1 : &u,
                                            &u + up, &u + down};
      // Flags are 0 or 1; read before u's own flag changes (u may stand for a neighbour).
      const int32_t left = n[kLeft]->iBackgroundFlag;
      const int32_t right = n[kRight]->iBackgroundFlag;
      const int32_t upper = n[kUp]->iBackgroundFlag;
      const int32_t lower = n[kDown]->iBackgroundFlag;
      const int32_t count = left + right + upper + lower;
      if (u.iBackgroundFlag) {
        if (u.iSAD >= 129 && count != 4) {
          if (count <= 1 || !TextureOk(u, n)) {
            u.iBackgroundFlag = 0;
          } else {
            u.iBackgroundFlag = ChromaEdgeDiffers(i, j, n) ? 0 : 1;
          }
        }
      } else if (u.iMaxDiffSubSd <= 128) {
        const int32_t neighbour_sad = (left ? n[kLeft]->iSAD : 0) + (right ? n[kRight]->iSAD : 0) +
                                      (upper ? n[kUp]->iSAD : 0) + (lower ? n[kDown]->iSAD : 0);
        if (u.iSAD * count <= ((3 * neighbour_sad) >> 1)) {
          if (count == 4) {
            u.iBackgroundFlag = 1;
          } else if ((left && right) || (upper && lower)) {
            u.iBackgroundFlag = TextureOk(u, n) ? 1 : 0;
          }
        }
      }
      if (check_above && j >= 1 && j <= width - 2) {
        VpBackgroundUnit& above = row[j - width];
        if (above.iBackgroundFlag == 1 && above.iSAD >= 129) {
          const int32_t around = row[j - width - 1].iBackgroundFlag +
                                 row[j - width + 1].iBackgroundFlag +
                                 row[j - 2 * width].iBackgroundFlag + u.iBackgroundFlag;
          if (around <= 1) {
            above.iBackgroundFlag = 0;
            map_row[j - map_stride] = 0;
          }
        }
      }
      map_row[j] = static_cast<int8_t>(u.iBackgroundFlag);
    }
  }
}

}  // namespace DudoZE
