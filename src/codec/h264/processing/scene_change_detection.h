// Scene change detection (methods 3, camera, and 4, screen): counts the 8x8 luma blocks whose SAD
// against the reference exceeds 320 and grades the picture as similar, medium or large change
// against fractions of the block count. The screen variant also classifies every block as moving,
// still or still after the scroll found by scroll detection, into the caller's still-block map,
// and sums the SADs of the moving blocks as the frame complexity. The camera variant counts SADs
// the caller already has for the pair when its record carries them.
// Runs under the framework's mutex; the record persists between calls.
#ifndef CODEC_H264_PROCESSING_SCENE_CHANGE_DETECTION_H_
#define CODEC_H264_PROCESSING_SCENE_CHANGE_DETECTION_H_

#include <cstdint>

#include "codec/h264/common/block_difference.h"
#include "codec/h264/processing/vp_frame_work.h"

namespace DudoZE {

enum : uint8_t { VP_BLOCK_MOVING = 0, VP_BLOCK_STILL = 1, VP_BLOCK_SCROLLED = 2 };

// A block counts as moving in the count when its SAD is above this.
constexpr int32_t kSceneChangeMotionSad = 320;

// Working values of one Process call.
struct SSceneChangeWork {
  int32_t iWidth = 0;
  int32_t iHeight = 0;
  int32_t iBlockColumns = 0;
  int32_t iBlockRows = 0;
  const uint8_t* pRef = nullptr;
  const uint8_t* pCur = nullptr;
  int32_t iRefStride = 0;
  int32_t iCurStride = 0;
  uint8_t* pStaticCursor = nullptr;
};

class CSceneChangeDetectorVideo {
 public:
  CSceneChangeDetectorVideo(PikeCommon::PikeBlockSadFunc sad,
                            PikeCommon::PikeBlockSad8x8RowFunc sad_row, VpSceneChangeResult* result)
      : m_pfSad(sad), m_pfSadRow(sad_row), m_pResult(result) {}
  virtual ~CSceneChangeDetectorVideo() = default;
  // Counts the blocks above the motion SAD (from the record's SADs when it has them); 0.
  int32_t Detect(SSceneChangeWork& work);

 protected:
  int32_t CountGivenSads(const SSceneChangeWork& work) const;

  PikeCommon::PikeBlockSadFunc m_pfSad;
  PikeCommon::PikeBlockSad8x8RowFunc m_pfSadRow;
  VpSceneChangeResult* m_pResult;
};

class CSceneChangeDetectorScreen : public CSceneChangeDetectorVideo {
 public:
  using CSceneChangeDetectorVideo::CSceneChangeDetectorVideo;
  // Classifies every block into the still-block map; -2 without a map (nothing is written).
  int32_t Detect(SSceneChangeWork& work);
};

template <typename Detector>
class CSceneChangeDetection : public IStrategy {
 public:
  // Method 3 (camera) or 4 (screen).
  CSceneChangeDetection(int32_t method, uint32_t cpu_flags);
  VpResult Set(int32_t type, void* param) override;  // -2 for null
  VpResult Get(int32_t type, void* param) override;  // -2 for null
  // 0; -2 when a picture has no luma plane, for the screen variant without a still-block map,
  // and for the camera variant given SADs in rows narrower than the picture.
  VpResult Process(int32_t type, VpPixelMap* src, VpPixelMap* ref) override;

 private:
  VpSceneChangeResult m_sResult;
  SSceneChangeWork m_sWork;
  Detector m_cDetector;
  float m_fLargeFraction;
  float m_fMediumFraction;
};

typedef CSceneChangeDetection<CSceneChangeDetectorVideo> CSceneChangeDetectionVideo;
typedef CSceneChangeDetection<CSceneChangeDetectorScreen> CSceneChangeDetectionScreen;

// The grade of `motion_blocks` out of `blocks` for the two fractions.
int32_t SceneChangeGrade(int32_t motion_blocks, int32_t blocks, float large, float medium);

}  // namespace DudoZE

#endif  // CODEC_H264_PROCESSING_SCENE_CHANGE_DETECTION_H_
