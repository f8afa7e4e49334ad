// The picture-processing interface the encoder drives: method ids, result codes, the picture
// record, the object form (IDudoZE) and the function-table form (VpCInterface) with their
// creation and destruction, and the library's aligned allocation helpers.
#ifndef CODEC_H264_PROCESSING_VP_INTERFACE_H_
#define CODEC_H264_PROCESSING_VP_INTERFACE_H_

#include <cstdint>

namespace DudoZE {

typedef int32_t VpResult;
enum : int32_t {
  VP_RET_SUCCESS = 0,
  VP_RET_INVALID_PARAM = -2,  // null or out-of-range argument, invalid picture
  VP_RET_NOT_SUPPORTED = -4,  // the method has no strategy
};

enum VpMethod : int32_t {
  VP_METHOD_COLOR_CONVERT = 1,
  VP_METHOD_DENOISE = 2,
  VP_METHOD_SCENE_CHANGE_VIDEO = 3,
  VP_METHOD_SCENE_CHANGE_SCREEN = 4,
  VP_METHOD_DOWNSAMPLE = 5,
  VP_METHOD_VAA = 6,
  VP_METHOD_BACKGROUND_DETECTION = 7,
  VP_METHOD_ADAPTIVE_QUANT = 8,
  VP_METHOD_COMPLEXITY_ANALYSIS = 9,
  VP_METHOD_COMPLEXITY_ANALYSIS_SCREEN = 10,
  VP_METHOD_IMAGE_ROTATE = 11,
  VP_METHOD_SCROLL_DETECTION = 12,
};
constexpr int32_t kVpMethodCount = 12;

constexpr int32_t VP_FORMAT_I420 = 23;
constexpr int32_t VP_FORMAT_I420_ALT = 24;  // accepted and treated as 23

struct VpRect {
  int32_t iRectTop = 0;
  int32_t iRectLeft = 0;
  int32_t iRectWidth = 0;
  int32_t iRectHeight = 0;
};

// A picture; a null luma pointer means no picture is given.
struct VpPixelMap {
  uint8_t* pPixel[3] = {};
  int32_t iSizeInBits = 0;
  int32_t iStride[3] = {};
  VpRect sRect;
  int32_t eFormat = 0;
};

// The scroll record of scroll detection and of the screen scene-change record.
struct VpScrollInfo {
  int32_t iRegionTop = 0;
  int32_t iRegionLeft = 0;
  int32_t iRegionWidth = 0;
  int32_t iRegionHeight = 0;
  bool bRegionGiven = false;
  int32_t iScrollMvX = 0;  // output
  int32_t iScrollMvY = 0;  // output: reference row minus current row
  bool bScrollDetectFlag = false;
};

enum : int32_t { VP_SCENE_SIMILAR = 0, VP_SCENE_MEDIUM_CHANGE = 1, VP_SCENE_LARGE_CHANGE = 2 };

// The Set/Get record of scene-change detection (methods 3 and 4).
struct VpSceneChangeResult {
  int32_t eSceneChangeIdc = VP_SCENE_SIMILAR;
  int32_t iMotionBlockNum = 0;
  int64_t iFrameComplexity = 0;        // screen only
  uint8_t* pStaticBlockIdc = nullptr;  // screen only: one byte per 8x8 block
  VpScrollInfo sScrollResult;          // screen only
  // Camera only, optional: the 8x8 SADs of the same picture pair, four per macroblock in raster
  // order of quadrants, rows of iSadMbWidth macroblocks covering every block (the variance
  // analysis's layout). They are counted instead of measured again.
  const int32_t* pSad8x8 = nullptr;
  int32_t iSadMbWidth = 0;
};

class IDudoZE {
 public:
  virtual ~IDudoZE() = default;
  virtual VpResult Init(int32_t type, void* config) = 0;
  virtual VpResult Uninit(int32_t type) = 0;
  virtual VpResult Flush(int32_t type, void* config) = 0;
  virtual VpResult Process(int32_t type, VpPixelMap* src, VpPixelMap* dst) = 0;
  virtual VpResult Get(int32_t type, void* param) = 0;
  virtual VpResult Set(int32_t type, void* param) = 0;
  virtual VpResult SpecialFeature(int32_t type, void* in, void* out) = 0;
};

// The function-table form: each entry forwards to the framework in `pCtx` (-2 when it is null).
struct VpCInterface {
  void* pCtx = nullptr;
  VpResult (*Init)(void* ctx, int32_t type, void* config) = nullptr;
  VpResult (*Uninit)(void* ctx, int32_t type) = nullptr;
  VpResult (*Flush)(void* ctx, int32_t type, void* config) = nullptr;
  VpResult (*Process)(void* ctx, int32_t type, VpPixelMap* src, VpPixelMap* dst) = nullptr;
  VpResult (*Get)(void* ctx, int32_t type, void* param) = nullptr;
  VpResult (*Set)(void* ctx, int32_t type, void* param) = nullptr;
  VpResult (*SpecialFeature)(void* ctx, int32_t type, void* in, void* out) = nullptr;
};

// Version bit of the object form; the encoder passes 0x8101.
constexpr int32_t kVpObjectVersionBit = 0x8000;

// Zero-filled, 16-byte aligned; null when the allocator fails or the size plus its header does
// not fit 32 bits. Free with VpAlignedFree (null is ignored).
void* VpAlignedAlloc(uint32_t size);
void VpAlignedFree(void* p);

}  // namespace DudoZE

// Creates the framework: with version bit 15 the IDudoZE object, with only bits 0-14 a
// VpCInterface table. 0, or -2 when the low 16 bits are all clear (nothing stored).
int32_t PikeCreateVpInterface(void** out, int32_t version);
// Destroys what PikeCreateVpInterface made with the same version; null is ignored. 0 or -2.
int32_t PikeDestroyVpInterface(void* vp, int32_t version);

#endif  // CODEC_H264_PROCESSING_VP_INTERFACE_H_
