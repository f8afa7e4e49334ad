// The picture-processing framework: one strategy per method id (type AND 0xFF, clamped to
// 1..12), picture validation before every Process, and one mutex held for every strategy
// call, so at most one strategy of a framework runs at a time. Methods without a strategy
// answer Process with -4 and Get, Set, Init and Uninit with 0. Creation and destruction are
// not protected: the owner must not call the framework while destroying it.
#ifndef CODEC_H264_PROCESSING_VP_FRAME_WORK_H_
#define CODEC_H264_PROCESSING_VP_FRAME_WORK_H_

#include <cstdint>

#include "codec/h264/common/pike_lock.h"
#include "codec/h264/processing/vp_interface.h"

namespace DudoZE {

// Base of every strategy: the method id it serves; every operation but Process succeeds
// without touching its arguments by default.
class IStrategy : public IDudoZE {
 public:
  VpResult Init(int32_t, void*) override { return VP_RET_SUCCESS; }
  VpResult Uninit(int32_t) override { return VP_RET_SUCCESS; }
  VpResult Flush(int32_t, void*) override { return VP_RET_SUCCESS; }
  VpResult Get(int32_t, void*) override { return VP_RET_SUCCESS; }
  VpResult Set(int32_t, void*) override { return VP_RET_SUCCESS; }
  VpResult SpecialFeature(int32_t, void*, void*) override { return VP_RET_SUCCESS; }

  int32_t m_eMethod = 0;
};

// Makes the strategy of a method id for the CPU flag word, or null when the method has none.
typedef IStrategy* (*PStrategyFactory)(int32_t method, uint32_t cpu_flags);

class CVpFrameWork : public IDudoZE {
 public:
  // `factory` stands in for the library's own strategies (tests).
  explicit CVpFrameWork(PStrategyFactory factory = nullptr);
  ~CVpFrameWork() override;
  CVpFrameWork(const CVpFrameWork&) = delete;
  CVpFrameWork& operator=(const CVpFrameWork&) = delete;

  VpResult Init(int32_t type, void* config) override;
  VpResult Uninit(int32_t type) override;
  VpResult Flush(int32_t type, void* config) override;
  VpResult Process(int32_t type, VpPixelMap* src, VpPixelMap* dst) override;
  VpResult Get(int32_t type, void* param) override;
  VpResult Set(int32_t type, void* param) override;
  VpResult SpecialFeature(int32_t type, void* in, void* out) override;

 private:
  IStrategy* m_pStgChain[kVpMethodCount] = {};
  PikeCommon::CPikeLock m_mutes;
};

// The method a type selects: its low byte clamped to 1..12.
int32_t VpMethodOfType(int32_t type);
// Validates the geometry of a picture that has a luma plane: positive width and height, at
// most 0x900000 samples, width <= luma stride, top < height and left < width.
bool VpCheckPicture(const VpPixelMap& pic);

}  // namespace DudoZE

#endif  // CODEC_H264_PROCESSING_VP_FRAME_WORK_H_
