// What the engine's collaborators (stream input, music controls, live statistics, overlays) see
// of the engine: its state, its configuration, its plugin holders and the roads into its graph.
// A member of the engine implements it; a collaborator holds a reference for the engine's
// lifetime and never makes, links or releases plugins through it.
//
// Threads: the state and the holders are read from any thread (holders by atomic load, since
// the engine replaces them on its queue); the configuration is the engine's own record, read
// and written under the same rules as the engine's own bodies.
#ifndef ENGINE_PUSHER_ENGINE_PARTS_H_
#define ENGINE_PUSHER_ENGINE_PARTS_H_

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace avcore {
class AudioDevicePlugin;
class AudioEncoderPlugin;
class AudioProcessPlugin2;
class CaptureVideoPlugin;
class CustomVideoPlugin;
class ExternVideoPacketInfo;
class LivePlayerPlugin;
class LumoPusherPlugin;
class MicroCoreHandler;
class PluginInterface;
class RtmpPusherPlugin;
class SerialTaskQueue;
class VideoEncoderPlugin;
class VideoRenderPlugin;
class VideoCanvasPlugin;
struct LivePusherConfig;
}  // namespace avcore

namespace engine {

// Engine states.
constexpr int32_t kStateCreated = 1;
constexpr int32_t kStateInitialized = 2;
constexpr int32_t kStatePreviewing = 3;

// Result codes of the engine's own steps.
constexpr int32_t kErrInvalidParam = -2;
constexpr int32_t kErrInvalidState = -4;
constexpr int32_t kErrAlreadyPushing = -5;
constexpr int32_t kErrAudioSourceRefused = 0x10005005;

class EngineParts {
 public:
  // Initialised, and the engine's state (kStateCreated, kStateInitialized, kStatePreviewing).
  virtual bool IsInitialized() const = 0;
  virtual int32_t EngineState() const = 0;
  // Initialised and previewing.
  bool IsPreviewing() const { return IsInitialized() && EngineState() == kStatePreviewing; }
  virtual bool IsPushing() const = 0;
  virtual bool IsPaused() const = 0;
  // The configuration; its fields are written on the engine queue.
  virtual avcore::LivePusherConfig& EngineConfig() const = 0;
  // The encoding size (width, height), readable on any thread.
  virtual std::pair<int32_t, int32_t> EncodingSize() const = 0;
  // The url of the current (or last) push.
  virtual const std::string& PushUrl() const = 0;

  virtual avcore::MicroCoreHandler& Core() = 0;
  virtual const std::shared_ptr<avcore::SerialTaskQueue>& Queue() const = 0;

  // The plugin holders; null when not held.
  virtual std::shared_ptr<avcore::AudioDevicePlugin> AudioDevice() const = 0;
  virtual std::shared_ptr<avcore::AudioProcessPlugin2> AudioProcess() const = 0;
  virtual std::shared_ptr<avcore::AudioEncoderPlugin> AudioEncoder() const = 0;
  virtual std::shared_ptr<avcore::LivePlayerPlugin> LivePlayer() const = 0;
  virtual std::shared_ptr<avcore::CaptureVideoPlugin> VideoCapture() const = 0;
  virtual std::shared_ptr<avcore::VideoEncoderPlugin> VideoEncoder() const = 0;
  virtual std::shared_ptr<avcore::VideoRenderPlugin> VideoRender() const = 0;
  virtual std::shared_ptr<avcore::VideoCanvasPlugin> VideoCanvas() const = 0;
  virtual std::shared_ptr<avcore::CustomVideoPlugin> CustomVideo() const = 0;
  virtual std::shared_ptr<avcore::RtmpPusherPlugin> RtmpPusher() const = 0;
  virtual std::shared_ptr<avcore::LumoPusherPlugin> LumoPusher() const = 0;
  // Statistics of host-encoded screen video; null unless the host marked such a push.
  virtual std::shared_ptr<avcore::ExternVideoPacketInfo> ExternVideoInfo() const = 0;
  // The plugins held, in a fixed order.
  virtual std::vector<std::shared_ptr<avcore::PluginInterface>> HeldPlugins() const = 0;

 protected:
  ~EngineParts() = default;
};

}  // namespace engine

#endif  // ENGINE_PUSHER_ENGINE_PARTS_H_
