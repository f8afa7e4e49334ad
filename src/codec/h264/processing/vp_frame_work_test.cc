/*
 * Exercises the framework with fake strategies, plus a few calls into the library's own. A factory
 * given to the framework builds each fake and stores its address in a global, so a test can call
 * the framework and then look inside the strategy that was reached. The globals hold the latest
 * object made and are read only while the framework that asked for it is alive. Other tests cover
 * type decoding, picture geometry, both interface forms and the aligned allocator.
 */
#include "codec/h264/processing/vp_frame_work.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace DudoZE {
namespace {

// Records what the framework hands to it.
class RecordingStrategy : public IStrategy {
 public:
  explicit RecordingStrategy(int32_t method) { m_eMethod = method; }
  // Copies both records without a null check, so the framework has to pass real records even when
  // its caller gave null. The pixel pointers in the copies still refer to the caller's plane.
  VpResult Process(int32_t type, VpPixelMap* src, VpPixelMap* dst) override {
    last_type = type;
    src_seen = *src;
    dst_seen = *dst;
    ++process_calls;
    return VP_RET_SUCCESS;
  }
  // Writes the served method id through param, so a test can tell which strategy a type reached,
  // or that none was when the value is unchanged.
  VpResult Set(int32_t, void* param) override {
    *static_cast<int32_t*>(param) = m_eMethod;
    return VP_RET_SUCCESS;
  }
  int32_t last_type = -1;
  int32_t process_calls = 0;
  VpPixelMap src_seen;
  VpPixelMap dst_seen;
};

// Indexed directly by method id, 1 to 12, hence the extra element; slot 0 stays unused.
RecordingStrategy* g_made[kVpMethodCount + 1];

IStrategy* MakeRecording(int32_t method, uint32_t) {
  // Method 4 keeps no strategy, standing for a method not built.
  if (method == VP_METHOD_SCENE_CHANGE_SCREEN) return g_made[method] = nullptr;
  return g_made[method] = new RecordingStrategy(method);
}

VpPixelMap Picture(uint8_t* plane, int32_t width, int32_t height, int32_t stride,
                   int32_t format = VP_FORMAT_I420) {
  VpPixelMap pic;
  pic.pPixel[0] = plane;
  pic.iStride[0] = stride;
  pic.sRect.iRectWidth = width;
  pic.sRect.iRectHeight = height;
  pic.eFormat = format;
  return pic;
}

TEST(VpFrameWorkTest, TypeSelectsMethodByLowByteClamped) {
  // 0x102 is 258, whose low byte selects method 2; 0 is raised to 1 and 200 is lowered to 12.
  const struct {
    int32_t type;
    int32_t method;
  } kCases[] = {{0, 1}, {1, 1}, {5, 5}, {12, 12}, {13, 12}, {200, 12}, {255, 12}, {0x102, 2}};
  for (const auto& c : kCases) EXPECT_EQ(c.method, VpMethodOfType(c.type)) << c.type;
}

TEST(VpFrameWorkTest, ValidatesPictureGeometry) {
  uint8_t sample = 0;
  // 4096 x 2304 is exactly 0x900000 samples, so it passes and one more column fails. Offsets are
  // compared on their own: top 15 passes with height 16, although 15 + 16 runs past the height.
  const struct {
    int32_t width, height, stride, top, left;
    bool valid;
  } kCases[] = {
      {4096, 2304, 4096, 0, 0, true},
      {4097, 2304, 4097, 0, 0, false},
      {16, 16, 15, 0, 0, false},
      {16, 16, 16, 16, 0, false},
      {16, 16, 16, 0, 16, false},
      {16, 16, 16, 15, 15, true},
      {0, 16, 16, 0, 0, false},
      {16, -1, 16, 0, 0, false},
      // Wraps to 65536 in 32 bits.
      {65536, 65537, 65536, 0, 0, false},
  };
  for (const auto& c : kCases) {
    VpPixelMap pic = Picture(&sample, c.width, c.height, c.stride);
    pic.sRect.iRectTop = c.top;
    pic.sRect.iRectLeft = c.left;
    EXPECT_EQ(c.valid, VpCheckPicture(pic)) << c.width << "x" << c.height;
  }
}

TEST(VpFrameWorkTest, ProcessChecksFormatsThenForwardsCopies) {
  CVpFrameWork framework(&MakeRecording);
  std::vector<uint8_t> plane(64 * 64);
  VpPixelMap src = Picture(plane.data(), 64, 64, 64);
  VpPixelMap dst = Picture(plane.data(), 32, 32, 64, VP_FORMAT_I420_ALT);
  EXPECT_EQ(VP_RET_INVALID_PARAM, framework.Process(VP_METHOD_DOWNSAMPLE, &src, &dst));
  src.eFormat = VP_FORMAT_I420_ALT;
  EXPECT_EQ(VP_RET_SUCCESS, framework.Process(VP_METHOD_DOWNSAMPLE, &src, &dst));
  RecordingStrategy* down = g_made[VP_METHOD_DOWNSAMPLE];
  // The framework was called with type 5, but the strategy is handed 0.
  EXPECT_EQ(0, down->last_type);
  EXPECT_EQ(64, down->src_seen.sRect.iRectWidth);
  EXPECT_EQ(32, down->dst_seen.sRect.iRectWidth);
  src.eFormat = 7;
  EXPECT_EQ(VP_RET_INVALID_PARAM, framework.Process(VP_METHOD_DOWNSAMPLE, &src, nullptr));

  // Both pictures missing: the strategy gets two all-zero records.
  EXPECT_EQ(VP_RET_SUCCESS, framework.Process(VP_METHOD_VAA, nullptr, nullptr));
  RecordingStrategy* vaa = g_made[VP_METHOD_VAA];
  EXPECT_EQ(nullptr, vaa->src_seen.pPixel[0]);
  EXPECT_EQ(0, vaa->dst_seen.sRect.iRectWidth);
  // Three downsample calls were made and one arrived, so the two refused ones never reached the
  // strategy.
  EXPECT_EQ(1, down->process_calls);
}

TEST(VpFrameWorkTest, MethodsWithoutStrategy) {
  CVpFrameWork framework(&MakeRecording);
  std::vector<uint8_t> plane(16 * 16);
  VpPixelMap src = Picture(plane.data(), 16, 16, 16, 99);  // method 1 skips the format check
  int32_t param = -7;
  EXPECT_EQ(VP_RET_NOT_SUPPORTED, framework.Process(0, &src, nullptr));
  EXPECT_EQ(VP_RET_SUCCESS, framework.Get(0, &param));
  EXPECT_EQ(VP_RET_SUCCESS, framework.Set(VP_METHOD_SCENE_CHANGE_SCREEN, &param));
  EXPECT_EQ(-7, param);
  // The framework has to stop a null param itself, since the recording Set writes through it at
  // once.
  EXPECT_EQ(VP_RET_INVALID_PARAM, framework.Set(VP_METHOD_VAA, nullptr));
  EXPECT_EQ(VP_RET_SUCCESS, framework.Set(0x10C, &param));
  EXPECT_EQ(VP_METHOD_SCROLL_DETECTION, param);

  // The library as built: scroll detection refuses a call without pictures.
  CVpFrameWork library;
  EXPECT_EQ(VP_RET_INVALID_PARAM, library.Process(VP_METHOD_SCROLL_DETECTION, nullptr, nullptr));
}

TEST(VpFrameWorkTest, CreatesAndDestroysBothForms) {
  void* vp = nullptr;
  EXPECT_EQ(VP_RET_INVALID_PARAM, PikeCreateVpInterface(&vp, 0x10000));
  EXPECT_EQ(nullptr, vp);
  EXPECT_EQ(VP_RET_INVALID_PARAM, PikeDestroyVpInterface(nullptr, 0));
  EXPECT_EQ(VP_RET_SUCCESS, PikeDestroyVpInterface(nullptr, 0x8101));

  ASSERT_EQ(VP_RET_SUCCESS, PikeCreateVpInterface(&vp, 0x8101));
  // Bit 15 is set in 0x8101 and clear in 0x0101, so the void pointer is an IDudoZE here and a
  // VpCInterface below; the cast has to match the version used for creation.
  auto* object = static_cast<IDudoZE*>(vp);
  EXPECT_EQ(VP_RET_INVALID_PARAM, object->Process(VP_METHOD_SCROLL_DETECTION, nullptr, nullptr));
  EXPECT_EQ(VP_RET_SUCCESS, PikeDestroyVpInterface(vp, 0x8101));

  ASSERT_EQ(VP_RET_SUCCESS, PikeCreateVpInterface(&vp, 0x0101));
  auto* table = static_cast<VpCInterface*>(vp);
  VpScrollInfo param;
  EXPECT_EQ(VP_RET_SUCCESS, table->Set(table->pCtx, VP_METHOD_SCROLL_DETECTION, &param));
  EXPECT_EQ(VP_RET_INVALID_PARAM, table->Set(nullptr, VP_METHOD_SCROLL_DETECTION, &param));
  EXPECT_EQ(VP_RET_INVALID_PARAM, table->Process(nullptr, 6, nullptr, nullptr));
  EXPECT_EQ(VP_RET_SUCCESS, PikeDestroyVpInterface(vp, 0x0101));
}

// Counts how many calls are inside it at once.
class OverlapStrategy : public IStrategy {
 public:
  VpResult Process(int32_t, VpPixelMap*, VpPixelMap*) override {
    // fetch_add returns the count before the addition, so anything but 0 means another thread is
    // already inside. The flag is never cleared, so one overlap fails the test.
    if (inside.fetch_add(1) != 0) overlapped = true;
    // The volatile counter keeps the empty loop from being optimised away, which widens the window
    // for a second call to enter.
    for (volatile int i = 0; i < 1000; ++i) {
    }
    inside.fetch_sub(1);
    return VP_RET_SUCCESS;
  }
  // Atomic because two threads would touch these at once if the framework's lock did not separate
  // them.
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
};

OverlapStrategy* g_overlap = nullptr;
IStrategy* MakeOverlap(int32_t method, uint32_t) {
  if (method != VP_METHOD_VAA) return nullptr;
  return g_overlap = new OverlapStrategy;
}

TEST(VpFrameWorkTest, StrategyCallsNeverOverlap) {
  CVpFrameWork framework(&MakeOverlap);
  auto run = [&framework] {
    for (int i = 0; i < 2000; ++i) framework.Process(VP_METHOD_VAA, nullptr, nullptr);
  };
  std::thread a(run);
  std::thread b(run);
  a.join();
  b.join();
  EXPECT_FALSE(g_overlap->overlapped);
}

TEST(VpFrameWorkTest, AlignedAllocation) {
  auto* p = static_cast<uint8_t*>(VpAlignedAlloc(100));
  ASSERT_NE(nullptr, p);
  EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(p) % 16);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(0, p[i]);
  VpAlignedFree(p);
  VpAlignedFree(nullptr);
  // Size + header beyond 32 bits is refused, not wrapped to a small block.
  EXPECT_EQ(nullptr, VpAlignedAlloc(UINT32_MAX - 10));
}

}  // namespace
}  // namespace DudoZE
