// The host's beauty filter, run by the render plugin on the main frame view's texture. The
// engine creates one filter and hands it to the render plugin; the host fills the callbacks
// later and the engine clears the user data at shut-down. Callbacks are swapped under a lock
// from the host's thread; the render thread calls them outside it.
#ifndef COMMON_PUSHER_RECORDS_CUSTOM_FILTER_H_
#define COMMON_PUSHER_RECORDS_CUSTOM_FILTER_H_

#include <cstdint>
#include <mutex>

namespace platform {
class EglContext;
}

namespace avcore {

class CustomBeautyFilter {
 public:
  virtual ~CustomBeautyFilter() = default;
  // With the render thread's GL context, once it exists.
  virtual void OnCreate(platform::EglContext* context) = 0;
  // The texture to draw instead of `texture`.
  virtual uint32_t OnProcess(uint32_t texture, int32_t width, int32_t height, int64_t extra) = 0;
  // Whether OnProcess would look at its texture now: while it would not, the render loop
  // need not make one for it.
  virtual bool Processes() { return true; }
  virtual void OnDestroy() = 0;
};

class CustomFilter : public CustomBeautyFilter {
 public:
  using CreateFn = void (*)(void* user, platform::EglContext* context);
  using ProcessFn = uint32_t (*)(uint32_t texture, uint32_t width, uint32_t height, int64_t extra,
                                 void* user);
  using DestroyFn = void (*)(void* user);
  // Whether the process callback would look at its texture now (a bridge that forwards to a
  // host's filter when there is one).
  using ActiveFn = bool (*)(void* user);
  static constexpr int32_t kErrMissingCallback = -2;

  // kErrMissingCallback (nothing stored) when any callback is null, else 0.
  int32_t SetCallbacks(void* user, CreateFn create, ProcessFn process, DestroyFn destroy);
  // The callbacks stay; no callback runs again until new user data is set.
  void ResetUserDataPtr();

  void OnCreate(platform::EglContext* context) override;
  // The input texture unchanged while no process callback or user data is set.
  uint32_t OnProcess(uint32_t texture, int32_t width, int32_t height, int64_t extra) override;
  // Optional: without it a set process callback always counts as looking.
  void SetActiveCallback(ActiveFn active);
  // True while a process callback and user data are set and the active callback, when set,
  // says so.
  bool Processes() override;
  void OnDestroy() override;

 private:
  std::mutex lock_;
  CreateFn create_ = nullptr;
  ProcessFn process_ = nullptr;
  DestroyFn destroy_ = nullptr;
  ActiveFn active_ = nullptr;
  void* user_ = nullptr;
};

}  // namespace avcore

#endif  // COMMON_PUSHER_RECORDS_CUSTOM_FILTER_H_
