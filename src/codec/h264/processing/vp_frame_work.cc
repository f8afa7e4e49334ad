/*
 * Routes processing requests to one strategy object for each method and offers the same service as
 * a C++ object or as a table of C functions. The constructor fills a fixed chain of strategies,
 * and each later call reduces its type to a method number, takes the mutex and forwards to that
 * slot. Process checks the pictures before it takes the lock. The create and destroy functions at
 * the end select the form by a bit in the version, and both must be given the same form. A pair of
 * 16-byte aligned allocation helpers stands apart from this.
 */
#include "codec/h264/processing/vp_frame_work.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "codec/h264/common/cpu_features.h"
#include "codec/h264/processing/adaptive_quantization.h"
#include "codec/h264/processing/background_detection.h"
#include "codec/h264/processing/complexity_analysis.h"
#include "codec/h264/processing/denoiser.h"
#include "codec/h264/processing/downsampling.h"
#include "codec/h264/processing/image_rotating.h"
#include "codec/h264/processing/scene_change_detection.h"
#include "codec/h264/processing/scroll_detection.h"
#include "codec/h264/processing/vaa_calculation.h"

namespace DudoZE {

namespace {

// 36864 macroblocks of 16x16.
constexpr int64_t kMaxPictureSamples = 0x900000;

// The library's strategies; colour conversion has none here.
IStrategy* CreateLibraryStrategy(int32_t method, uint32_t cpu_flags) {
  // A failed allocation gives null just like an unknown method, so the framework is still built
  // and only that slot stays empty.
  switch (method) {
    case VP_METHOD_DENOISE:
      return new (std::nothrow) CDenoiser(cpu_flags);
    case VP_METHOD_SCENE_CHANGE_VIDEO:
      return new (std::nothrow) CSceneChangeDetectionVideo(method, cpu_flags);
    case VP_METHOD_SCENE_CHANGE_SCREEN:
      return new (std::nothrow) CSceneChangeDetectionScreen(method, cpu_flags);
    case VP_METHOD_DOWNSAMPLE:
      return new (std::nothrow) CDownsampling(cpu_flags);
    case VP_METHOD_VAA:
      return new (std::nothrow) CVAACalculation(cpu_flags);
    case VP_METHOD_BACKGROUND_DETECTION:
      return new (std::nothrow) CBackgroundDetection(cpu_flags);
    case VP_METHOD_ADAPTIVE_QUANT:
      return new (std::nothrow) CAdaptiveQuantization(cpu_flags);
    case VP_METHOD_COMPLEXITY_ANALYSIS:
      return new (std::nothrow) CComplexityAnalysis(cpu_flags);
    case VP_METHOD_COMPLEXITY_ANALYSIS_SCREEN:
      return new (std::nothrow) CComplexityAnalysisScreen(cpu_flags);
    case VP_METHOD_IMAGE_ROTATE:
      return new (std::nothrow) CImageRotating(cpu_flags);
    case VP_METHOD_SCROLL_DETECTION:
      return new (std::nothrow) CScrollDetection(cpu_flags);
    default:
      return nullptr;
  }
}

bool IsI420(int32_t format) { return format == VP_FORMAT_I420 || format == VP_FORMAT_I420_ALT; }

}  // namespace

// Only the low byte selects the method, so 0x105 and 5 mean the same. Values outside the range are
// moved to its nearest end instead of being refused, because callers use the result less 1 as an
// index without checking it again.
int32_t VpMethodOfType(int32_t type) {
  int32_t method = type & 0xFF;
  if (method < VP_METHOD_COLOR_CONVERT) return VP_METHOD_COLOR_CONVERT;
  if (method > kVpMethodCount) return kVpMethodCount;
  return method;
}

bool VpCheckPicture(const VpPixelMap& pic) {
  const VpRect& r = pic.sRect;
  if (r.iRectWidth <= 0 || r.iRectHeight <= 0) return false;
  // The product in 64 bits: 65536 x 65537 wraps to a small 32-bit value.
  if (static_cast<int64_t>(r.iRectWidth) * r.iRectHeight > kMaxPictureSamples) return false;
  // The offsets must lie inside the rectangle's own size, and a row must fit in the luma stride.
  return r.iRectTop < r.iRectHeight && r.iRectLeft < r.iRectWidth && r.iRectWidth <= pic.iStride[0];
}

// The CPU is examined once and every strategy gets the same flags. A caller's factory replaces the
// library's for all methods except colour conversion, whose slot is always null.
CVpFrameWork::CVpFrameWork(PStrategyFactory factory) {
  int32_t processors = 1;
  const uint32_t cpu_flags = PikeCommon::PikeCPUFeatureDetect(&processors);
  if (factory == nullptr) factory = &CreateLibraryStrategy;
  for (int32_t method = 1; method <= kVpMethodCount; ++method) {
    m_pStgChain[method - 1] =
        method == VP_METHOD_COLOR_CONVERT ? nullptr : factory(method, cpu_flags);
  }
}

CVpFrameWork::~CVpFrameWork() {
  for (IStrategy*& strategy : m_pStgChain) {
    if (strategy == nullptr) continue;
    // Uninit finds the strategy again through the chain, so it has to run while the slot is still
    // filled, before the delete.
    Uninit(strategy->m_eMethod);
    delete strategy;
    strategy = nullptr;
  }
}

// Always resets the strategy first, so a repeated Init starts from the state Uninit leaves. Uninit
// takes the same mutex itself, which is why the lock follows it. An empty slot counts as success.
VpResult CVpFrameWork::Init(int32_t type, void* config) {
  Uninit(type);
  PikeCommon::CPikeAutoLock lock(&m_mutes);
  IStrategy* strategy = m_pStgChain[VpMethodOfType(type) - 1];
  return strategy != nullptr ? strategy->Init(0, config) : VP_RET_SUCCESS;
}

VpResult CVpFrameWork::Uninit(int32_t type) {
  PikeCommon::CPikeAutoLock lock(&m_mutes);
  IStrategy* strategy = m_pStgChain[VpMethodOfType(type) - 1];
  return strategy != nullptr ? strategy->Uninit(0) : VP_RET_SUCCESS;
}

VpResult CVpFrameWork::Flush(int32_t, void*) { return VP_RET_SUCCESS; }

VpResult CVpFrameWork::SpecialFeature(int32_t, void*, void*) { return VP_RET_SUCCESS; }

// Works on local copies of both descriptions, so a null argument becomes a default one and a
// strategy's changes to the fields do not reach the caller. The sample planes are not copied: the
// strategy works on the caller's memory.
VpResult CVpFrameWork::Process(int32_t type, VpPixelMap* src, VpPixelMap* dst) {
  const int32_t method = VpMethodOfType(type);
  VpPixelMap src_copy;
  VpPixelMap dst_copy;
  if (src != nullptr) src_copy = *src;
  if (dst != nullptr) dst_copy = *dst;
  const bool has_src = src_copy.pPixel[0] != nullptr;
  const bool has_dst = dst_copy.pPixel[0] != nullptr;
  // Colour conversion is exempt, as its two pictures may differ in format. For the other methods
  // the source must be I420 and a destination must carry the identical format value.
  if (method != VP_METHOD_COLOR_CONVERT) {
    if (has_src && !IsI420(src_copy.eFormat)) return VP_RET_INVALID_PARAM;
    if (has_src && has_dst && dst_copy.eFormat != src_copy.eFormat) return VP_RET_INVALID_PARAM;
  }
  if (has_src && !VpCheckPicture(src_copy)) return VP_RET_INVALID_PARAM;
  if (has_dst && !VpCheckPicture(dst_copy)) return VP_RET_INVALID_PARAM;

  PikeCommon::CPikeAutoLock lock(&m_mutes);
  IStrategy* strategy = m_pStgChain[method - 1];
  // Unlike Init, Uninit, Get and Set, an empty slot is an error here, since no output would be
  // produced.
  if (strategy == nullptr) return VP_RET_NOT_SUPPORTED;
  return strategy->Process(0, &src_copy, &dst_copy);
}

VpResult CVpFrameWork::Get(int32_t type, void* param) {
  if (param == nullptr) return VP_RET_INVALID_PARAM;
  PikeCommon::CPikeAutoLock lock(&m_mutes);
  IStrategy* strategy = m_pStgChain[VpMethodOfType(type) - 1];
  return strategy != nullptr ? strategy->Get(0, param) : VP_RET_SUCCESS;
}

VpResult CVpFrameWork::Set(int32_t type, void* param) {
  if (param == nullptr) return VP_RET_INVALID_PARAM;
  PikeCommon::CPikeAutoLock lock(&m_mutes);
  IStrategy* strategy = m_pStgChain[VpMethodOfType(type) - 1];
  return strategy != nullptr ? strategy->Set(0, param) : VP_RET_SUCCESS;
}

namespace {

// Header before the returned address: the requested size (4 bytes), then the raw block (8).
constexpr uint64_t kAlignedHeader = 12;
// The 12 header bytes plus at most 15 bytes lost to rounding up.
constexpr uint64_t kAlignedExtra = 27;

// The context must have been stored as a CVpFrameWork pointer: a cast from void* does not adjust
// the address of a different base type.
CVpFrameWork* FrameWorkOf(void* ctx) { return static_cast<CVpFrameWork*>(ctx); }

// These adapters give the C table plain functions; a null context is refused before the object is
// touched.
VpResult CInit(void* ctx, int32_t type, void* config) {
  return ctx == nullptr ? VP_RET_INVALID_PARAM : FrameWorkOf(ctx)->Init(type, config);
}
VpResult CUninit(void* ctx, int32_t type) {
  return ctx == nullptr ? VP_RET_INVALID_PARAM : FrameWorkOf(ctx)->Uninit(type);
}
VpResult CFlush(void* ctx, int32_t type, void* config) {
  return ctx == nullptr ? VP_RET_INVALID_PARAM : FrameWorkOf(ctx)->Flush(type, config);
}
VpResult CProcess(void* ctx, int32_t type, VpPixelMap* src, VpPixelMap* dst) {
  return ctx == nullptr ? VP_RET_INVALID_PARAM : FrameWorkOf(ctx)->Process(type, src, dst);
}
VpResult CGet(void* ctx, int32_t type, void* param) {
  return ctx == nullptr ? VP_RET_INVALID_PARAM : FrameWorkOf(ctx)->Get(type, param);
}
VpResult CSet(void* ctx, int32_t type, void* param) {
  return ctx == nullptr ? VP_RET_INVALID_PARAM : FrameWorkOf(ctx)->Set(type, param);
}
VpResult CSpecialFeature(void* ctx, int32_t type, void* in, void* out) {
  return ctx == nullptr ? VP_RET_INVALID_PARAM : FrameWorkOf(ctx)->SpecialFeature(type, in, out);
}

}  // namespace

void* VpAlignedAlloc(uint32_t size) {
  // The sum in 64 bits: a size near 4 GiB would otherwise wrap to a tiny block.
  const uint64_t total = static_cast<uint64_t>(size) + kAlignedExtra;
  // calloc takes a size_t, so on a 64-bit build the request would not fail by itself merely for
  // passing 32 bits.
  if (total > UINT32_MAX) return nullptr;
  uint8_t* raw = static_cast<uint8_t*>(std::calloc(1, total));
  if (raw == nullptr) return nullptr;
  const uintptr_t first = reinterpret_cast<uintptr_t>(raw) + kAlignedHeader;
  // Rounds up past the header. A raw block at 0x1010 gives 0x101C, then 0x1020; the raw address
  // goes to 0x1018 and the size to 0x1014, both still inside the block.
  uint8_t* aligned = reinterpret_cast<uint8_t*>((first + 15) & ~static_cast<uintptr_t>(15));
  std::memcpy(aligned - sizeof(void*), &raw, sizeof(void*));
  std::memcpy(aligned - sizeof(void*) - sizeof(uint32_t), &size, sizeof(uint32_t));
  return aligned;
}

// Reads the raw address from just below p, so p must be exactly what VpAlignedAlloc returned. Null
// is ignored.
void VpAlignedFree(void* p) {
  if (p == nullptr) return;
  void* raw = nullptr;
  std::memcpy(&raw, static_cast<uint8_t*>(p) - sizeof(void*), sizeof(void*));
  std::free(raw);
}

}  // namespace DudoZE

namespace {
// The low 16 bits must not be zero; which value they hold makes no difference here.
bool HasVersion(int32_t version) { return (version & 0xFFFF) != 0; }
bool IsObjectForm(int32_t version) { return (version & DudoZE::kVpObjectVersionBit) != 0; }
}  // namespace

int32_t PikeCreateVpInterface(void** out, int32_t version) {
  if (out == nullptr || !HasVersion(version)) return DudoZE::VP_RET_INVALID_PARAM;
  auto* framework = new (std::nothrow) DudoZE::CVpFrameWork();
  if (framework == nullptr) return DudoZE::VP_RET_INVALID_PARAM;
  // The object form hands out the interface pointer, the type that PikeDestroyVpInterface casts
  // back to. In the other form the caller gets the table, which owns the framework through pCtx.
  if (IsObjectForm(version)) {
    *out = static_cast<DudoZE::IDudoZE*>(framework);
    return DudoZE::VP_RET_SUCCESS;
  }
  auto* table = new (std::nothrow) DudoZE::VpCInterface;
  if (table == nullptr) {
    // Nothing has been handed out yet, so the framework must be released here; *out stays
    // unchanged on every failure.
    delete framework;
    return DudoZE::VP_RET_INVALID_PARAM;
  }
  table->pCtx = framework;
  table->Init = &DudoZE::CInit;
  table->Uninit = &DudoZE::CUninit;
  table->Flush = &DudoZE::CFlush;
  table->Process = &DudoZE::CProcess;
  table->Get = &DudoZE::CGet;
  table->Set = &DudoZE::CSet;
  table->SpecialFeature = &DudoZE::CSpecialFeature;
  *out = table;
  return DudoZE::VP_RET_SUCCESS;
}

// version must name the form used at creation, because the void pointer does not tell the two
// apart. A null vp succeeds, but only after the version has been accepted.
int32_t PikeDestroyVpInterface(void* vp, int32_t version) {
  if (!HasVersion(version)) return DudoZE::VP_RET_INVALID_PARAM;
  if (vp == nullptr) return DudoZE::VP_RET_SUCCESS;
  if (IsObjectForm(version)) {
    delete static_cast<DudoZE::IDudoZE*>(vp);
    return DudoZE::VP_RET_SUCCESS;
  }
  auto* table = static_cast<DudoZE::VpCInterface*>(vp);
  // The framework goes first, since the table holds the only pointer to it.
  delete static_cast<DudoZE::CVpFrameWork*>(table->pCtx);
  delete table;
  return DudoZE::VP_RET_SUCCESS;
}
