// The command record by which the render plugins change the canvas's view tree. Always
// heap-allocated and owned through a unique pointer; a handler that takes an operation
// resets the caller's pointer, one that does not leaves it with the caller.
#ifndef RENDER_RENDER_OPERATION_H_
#define RENDER_RENDER_OPERATION_H_

#include <cstdint>
#include <vector>

namespace avcore {

// Route bits of an operation code.
constexpr int32_t kOpRouteView = 0x10000;
constexpr int32_t kOpRouteCanvas = 0x100000;
constexpr int32_t kOpRouteAnimation = 0x1000000;

// View operations handled by every view.
constexpr int32_t kOpSetPosition = 0x1005B;
constexpr int32_t kOpSetRotation = 0x1005D;
constexpr int32_t kOpSetSize = 0x10061;
constexpr int32_t kOpToggleMirrorX = 0x10063;
constexpr int32_t kOpToggleMirrorY = 0x10064;
constexpr int32_t kOpFreezeLayout = 0x1006A;

// Handler results.
constexpr int32_t kOpResultHandled = 0;
constexpr int32_t kOpResultNotMine = 2;
constexpr int32_t kOpResultUnknown = 3;
constexpr int32_t kOpResultNothingToDraw = 8;

struct RenderOperation {
  int64_t start_time = 0;  // µs, animation codes only
  int64_t duration = 0;    // µs, animation codes only
  int32_t code = 0;
  int32_t id = 0;
  int32_t layer = 0;
  int32_t target_view = 0;
  std::vector<float> values;  // payload of the view codes, in the order of each code
};

}  // namespace avcore

#endif  // RENDER_RENDER_OPERATION_H_
