// The host's face-detector hook: three plain callbacks and a user pointer, filled by the
// engine. Each operation does nothing while its callback or the user pointer is missing.
#ifndef PLUGINS_CUSTOM_DETECTOR_H_
#define PLUGINS_CUSTOM_DETECTOR_H_

#include <cstdint>

namespace avcore {

class ICustomDetector {
 public:
  virtual ~ICustomDetector() = default;
  virtual void create() = 0;
  virtual int64_t process(void* data, int32_t width, int32_t height, int32_t rotation,
                          int32_t format, int32_t extra) = 0;
  virtual void destroy() = 0;
};

class CustomDetector : public ICustomDetector {
 public:
  using CreateFn = void (*)(void* user);
  using ProcessFn = int64_t (*)(void* data, int32_t width, int32_t height, int32_t rotation,
                                int32_t format, int32_t extra, void* user);
  using DestroyFn = void (*)(void* user);

  void create() override {
    if (create_fn && user) create_fn(user);
  }
  int64_t process(void* data, int32_t width, int32_t height, int32_t rotation, int32_t format,
                  int32_t extra) override {
    if (!process_fn || !user) return 0;
    return process_fn(data, width, height, rotation, format, extra, user);
  }
  void destroy() override {
    if (destroy_fn && user) destroy_fn(user);
  }

  CreateFn create_fn = nullptr;
  ProcessFn process_fn = nullptr;
  DestroyFn destroy_fn = nullptr;
  void* user = nullptr;
};

}  // namespace avcore

#endif  // PLUGINS_CUSTOM_DETECTOR_H_
