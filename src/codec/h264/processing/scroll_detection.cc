/*
 * Finds a vertical shift that maps rows of the current luma plane onto the reference. One stored
 * record carries both the request and the result: Set fills it, Process updates its result fields
 * and Get copies it out, so the calls belong in that order. Process picks either the given region
 * or preset strips, and SearchStrip does the matching for both. A vector of 7 means current row y
 * equals reference row y + 7.
 */
#include "codec/h264/processing/scroll_detection.h"

#include <algorithm>
#include <cstring>

namespace DudoZE {
namespace {

constexpr int32_t kMaxSearchRange = 511;
constexpr int32_t kMaxCheckRows = 50;
constexpr int32_t kHalfCheckRows = 25;
constexpr int32_t kMinMatchWidth = 13;  // narrower rows are not distinctive enough to match
constexpr int32_t kRegionMinHeight = 51;
constexpr int32_t kRegionMinWidth = 102;
constexpr int32_t kDefaultStrips = 9;

// A row is distinctive with at least 4 sample values, or 2 or 3 values changing more than 3
// times.
bool PassesLineTest(const uint8_t* row, int32_t n) {
  bool seen[256] = {};
  int32_t distinct = 0;
  int32_t transitions = 0;
  for (int32_t k = 0; k < n; ++k) {
    if (!seen[row[k]]) {
      seen[row[k]] = true;
      ++distinct;
    }
    if (k > 0 && row[k] != row[k - 1]) ++transitions;
  }
  // Two-valued rows need at least four changes: 5 5 9 9 5 9 has three and fails, while 5 9 5 9 5
  // passes. Plainer rows could match at many distances and give a false shift.
  return distinct >= 4 || (distinct >= 2 && transitions > 3);
}

bool RowsEqual(const uint8_t* a, const uint8_t* b, int32_t w) {
  return w >= kMinMatchWidth && std::memcmp(a, b, static_cast<size_t>(w)) == 0;
}

}  // namespace

CScrollDetection::CScrollDetection(uint32_t /*cpu_flags*/) {
  m_eMethod = VP_METHOD_SCROLL_DETECTION;
}

VpResult CScrollDetection::Set(int32_t, void* param) {
  if (param == nullptr) return VP_RET_INVALID_PARAM;
  m_sScrollDetectInfo = *static_cast<const VpScrollInfo*>(param);
  return VP_RET_SUCCESS;
}

VpResult CScrollDetection::Get(int32_t, void* param) {
  if (param == nullptr) return VP_RET_INVALID_PARAM;
  *static_cast<VpScrollInfo*>(param) = m_sScrollDetectInfo;
  return VP_RET_SUCCESS;
}

VpResult CScrollDetection::Process(int32_t, VpPixelMap* src, VpPixelMap* ref) {
  if (src == nullptr || ref == nullptr || src->pPixel[0] == nullptr || ref->pPixel[0] == nullptr) {
    return VP_RET_INVALID_PARAM;
  }
  const int32_t width = src->sRect.iRectWidth;
  const int32_t height = src->sRect.iRectHeight;
  if (width != ref->sRect.iRectWidth || height != ref->sRect.iRectHeight) {
    return VP_RET_INVALID_PARAM;
  }
  // Each picture is read with its own stride (one stride for both would misread a picture laid
  // out differently).
  const Plane cur{src->pPixel[0], src->iStride[0]};
  const Plane reference{ref->pPixel[0], ref->iStride[0]};
  VpScrollInfo& info = m_sScrollDetectInfo;
  if (info.bRegionGiven) {
    // Cleared before the size checks, so a refused region returns success with no scroll instead
    // of a result left over from Set.
    info.iScrollMvX = info.iScrollMvY = 0;
    info.bScrollDetectFlag = false;
    const int32_t t = info.iRegionTop, l = info.iRegionLeft;
    const int32_t w = info.iRegionWidth, h = info.iRegionHeight;
    // A region reaching outside the picture would make the search read outside it.
    const bool inside = t >= 0 && l >= 0 && w <= width - l && h <= height - t;
    if (inside && h >= kRegionMinHeight && w >= kRegionMinWidth) {
      // Only the middle half of the columns is compared: a region 200 wide at column 40 gives 100
      // columns from 90.
      SearchStrip(cur, reference, height, w / 2, h, l + w / 4, t);
    }
    return VP_RET_SUCCESS;
  }
  const int32_t border = height >> 4;
  const int32_t a = width - 2 * border;
  // For 320x240 the border is 15 and a strip is 48 columns by 210 rows, starting at columns 39,
  // 135 and 231 and rows -35, 15 and 65; SearchStrip clips rows outside the picture.
  for (int32_t i = 0; i < kDefaultStrips; ++i) {
    SearchStrip(cur, reference, height, a / 6, (7 * height) >> 3,
                border + a / 12 + (i % 3) * (a / 3),
                (-7 * height) / 48 + (i / 3) * ((5 * height) / 24));
    // A strip that matches in place does not end the search, since other parts may have moved.
    // Each call resets the flag, so without a shift the last strip decides it.
    if (info.bScrollDetectFlag && info.iScrollMvY != 0) break;
  }
  return VP_RET_SUCCESS;
}

void CScrollDetection::SearchStrip(const Plane& cur, const Plane& ref, int32_t rows, int32_t w,
                                   int32_t h, int32_t x0, int32_t y0) {
  VpScrollInfo& info = m_sScrollDetectInfo;
  info.bScrollDetectFlag = false;
  if (h < 2 || w <= 0 || x0 < 0) return;
  auto cur_row = [&](int32_t y) { return cur.pixels + static_cast<intptr_t>(y) * cur.stride + x0; };
  auto ref_row = [&](int32_t y) { return ref.pixels + static_cast<intptr_t>(y) * ref.stride + x0; };
  const int32_t top = std::max(y0, 0);
  const int32_t bottom = std::min(y0 + h, rows);  // exclusive
  const int32_t half = h >> 1;
  const int32_t middle = y0 + half;
  int32_t anchor = -1;
  for (int32_t k = 0; k < half && anchor < 0; ++k) {
    if (middle + k >= 0 && middle + k < rows && PassesLineTest(cur_row(middle + k), w)) {
      anchor = middle + k;
    } else if (middle - k >= 0 && middle - k < rows && PassesLineTest(cur_row(middle - k), w)) {
      anchor = middle - k;
    }
  }
  if (anchor < 0) return;
  const int32_t up = anchor - top;
  const int32_t down = bottom - 1 - anchor;
  const int32_t range = std::min(std::max(up - 1, down), kMaxSearchRange);
  if (range < 0) return;
  auto window_equal = [&](int32_t cur_first, int32_t ref_first, int32_t count) {
    for (int32_t i = 0; i < count; ++i) {
      if (!RowsEqual(cur_row(cur_first + i), ref_row(ref_first + i), w)) return false;
    }
    return true;
  };
  for (int32_t j = 0; j <= range; ++j) {
    const int32_t r_down = anchor + j;
    if (r_down < bottom && RowsEqual(cur_row(anchor), ref_row(r_down), w)) {
      // The window holds up to 50 rows and stays inside the strip in both pictures. With anchor
      // 70, j = 7, top 0 and bottom 175, d is 25 and q is 50, so current rows 45 to 94 are
      // compared with reference rows 52 to 101.
      const int32_t d = std::min(bottom - 1 - r_down, kHalfCheckRows);
      const int32_t q = std::min(up + d, kMaxCheckRows);
      if (window_equal(anchor + d - q, r_down + d - q, q)) {
        info.bScrollDetectFlag = true;
        info.iScrollMvX = 0;
        info.iScrollMvY = j;
        return;
      }
    }
    // Shifts are tried as 0, -1, 1, -2, 2 and so on, so the nearest confirmed one wins; the extra
    // 1 keeps zero from being tested twice.
    const int32_t r_up = anchor - j - 1;
    if (r_up >= top && RowsEqual(cur_row(anchor), ref_row(r_up), w)) {
      const int32_t above = std::min(r_up - top, kHalfCheckRows);
      const int32_t q = std::min(above + down, kMaxCheckRows);
      if (window_equal(anchor - above, r_up - above, q)) {
        info.bScrollDetectFlag = true;
        info.iScrollMvX = 0;
        info.iScrollMvY = r_up - anchor;
        return;
      }
    }
  }
}

}  // namespace DudoZE
