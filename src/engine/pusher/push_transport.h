// The push transports: the RTMP pusher plugin and the lumo (real-time) pusher plugin, their
// initialisation from the engine's configuration, start, stop, release and reconnect. The
// engine holds the plugins; this makes them on first use (through the engine) and drives them
// for the scheme of the push. A lumo push sends AAC at 44100 Hz or more.
//
// Threads: the engine queue, inside the engine's push steps; FollowEvent any thread.
#ifndef ENGINE_PUSHER_PUSH_TRANSPORT_H_
#define ENGINE_PUSHER_PUSH_TRANSPORT_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "engine/pusher/engine_parts.h"

namespace avcore {
class EventNotifyReq;
class PluginInterface;
}  // namespace avcore

namespace engine {

class PushTransport {
 public:
  // `make_rtmp` and `make_lumo` make the engine's pusher plugin of that scheme.
  PushTransport(EngineParts* engine, std::function<void()> make_rtmp,
                std::function<void()> make_lumo)
      : engine_(*engine), make_rtmp_(std::move(make_rtmp)), make_lumo_(std::move(make_lumo)) {}

  PushTransport(const PushTransport&) = delete;
  PushTransport& operator=(const PushTransport&) = delete;

  // Each step does nothing (0) when its plugin is not held, except the initialisations, which
  // make it. Results are the plugin's.
  int32_t InitRtmp();
  int32_t StartRtmp();
  int32_t StopRtmp();
  int32_t UninitRtmp();
  int32_t InitLumo();
  int32_t StartLumo();
  int32_t StopLumo();
  int32_t UninitLumo();
  // Lower configured sample rates are raised to 44100 for a lumo push, also in the audio
  // process plugin's output.
  void RaiseLumoSampleRate();
  // The pusher plugin of the scheme (null when not held).
  std::shared_ptr<avcore::PluginInterface> Plugin(bool lumo) const;
  // Reconnects the pusher of `url`'s scheme to `url`; 0 without one.
  int32_t Reconnect(const std::string& url);
  // Follows an event of the transport that carries the push (the one last started or
  // reconnected; the other's events and those raised before that start are ignored). From the
  // loss of the connection, a reconnect start or failure until a start, a successful reconnect
  // or a stop, no transport can send: the render and the canvas draw and read back nothing for
  // the encoder, and the encoder, which encodes nothing meanwhile, starts again with a key
  // frame. Any thread (the plugins raise their events on their own threads): the hold changes
  // one at a time, in the order the events were raised, so the three stages end alike.
  void FollowEvent(const avcore::EventNotifyReq& event);

 private:
  // The plugin id of the transport now carrying the push; -1 for none (a stop also ends a hold).
  void SetCarrier(int32_t plugin_id);
  // Under `hold_mutex_`.
  void HoldVideoOutput(bool held);

  EngineParts& engine_;
  const std::function<void()> make_rtmp_;
  const std::function<void()> make_lumo_;
  std::mutex hold_mutex_;  // guards the two members below and every hold change
  int32_t carrier_id_ = -1;
  uint64_t last_event_sequence_ = 0;  // of the last event followed, or of the carrier's start
};

}  // namespace engine

#endif  // ENGINE_PUSHER_PUSH_TRANSPORT_H_
