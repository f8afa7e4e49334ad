// The host's face-detector bridge: three plain callbacks and the host's user pointer, filled
// through the engine and fed raw frames by the video detect plugin. Each slot does nothing
// while its callback or the user pointer is missing; the engine clears the user pointer at
// shut-down so no call reaches a host object that is going away. Callbacks are swapped under
// a lock from the engine's thread; the detect thread calls them outside it.
#ifndef PLUGINS_CUSTOM_DETECTOR_H_
#define PLUGINS_CUSTOM_DETECTOR_H_

#include <cstdint>
#include <mutex>

namespace avcore {

class CustomDetector {
 public:
  using CreateFn = void (*)(void* user);
  using ProcessFn = intptr_t (*)(void* data, uint32_t width, uint32_t height, int32_t rotation,
                                 int32_t format, void* extra, void* user);
  using DestroyFn = void (*)(void* user);
  // Whether the host would look at a frame now (a bridge installed for every pusher may have no
  // one behind it).
  using ActiveFn = bool (*)(void* user);
  static constexpr int32_t kErrMissingCallback = -2;

  virtual ~CustomDetector() = default;

  // kErrMissingCallback (nothing stored) when any callback is null, else 0.
  int32_t SetCallbacks(void* user, CreateFn create, ProcessFn process, DestroyFn destroy);
  // The callbacks stay; no callback runs again until new user data is set.
  void ResetUserDataPtr();

  // Optional: without it a set process callback always counts as looking.
  void SetActiveCallback(ActiveFn active);
  // True while a process callback and user data are set and the active callback, when set,
  // says so: only then does a frame need preparing for the host.
  bool CanProcess();

  virtual void OnCreate();
  // The host's result, or 0 while no process callback or user data is set.
  virtual intptr_t OnProcess(void* data, uint32_t width, uint32_t height, int32_t rotation,
                             int32_t format, void* extra);
  virtual void OnDestroy();

 private:
  std::mutex lock_;
  CreateFn create_ = nullptr;
  ProcessFn process_ = nullptr;
  DestroyFn destroy_ = nullptr;
  ActiveFn active_ = nullptr;
  void* user_ = nullptr;
};

}  // namespace avcore

#endif  // PLUGINS_CUSTOM_DETECTOR_H_
