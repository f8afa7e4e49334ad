// Records reliable commands so that they can be sent again at a fixed interval until the
// server answers, a temporary response stops the resends, or the command expires. Process runs
// the resend and expiry pass on every timer tick of the owner. Not thread-safe: the owner
// guards it.
#ifndef NETSDK_SIGNALING_NUBO_COMMAND_RECORDER_H_
#define NETSDK_SIGNALING_NUBO_COMMAND_RECORDER_H_

#include <cstdint>
#include <list>
#include <string>

#include "netsdk/common/netsdk_config.h"
#include "netsdk/signaling/nubo/signaling_processor.h"

namespace qivnet {

class CommandRecorderCallback {
 public:
  virtual ~CommandRecorderCallback() = default;
  // Sends a recorded command again.
  virtual int OnSend(const SignalCommandRecord& record) = 0;
  // A recorded command expired; the recorder drops it afterwards.
  virtual void OnTimeOut(const SignalCommandRecord& record) = 0;
  virtual const SignalingConfig* GetSignalingConfig() { return nullptr; }
};

class CommandRecorder {
 public:
  static constexpr int32_t kDefaultResendIntervalMs = 100;
  static constexpr int32_t kDefaultExpiryMs = 4000;

  CommandRecorder() = default;
  virtual ~CommandRecorder() = default;
  CommandRecorder(const CommandRecorder&) = delete;
  CommandRecorder& operator=(const CommandRecorder&) = delete;

  void SetCallabck(CommandRecorderCallback* callback);
  void Add(const SignalCommandRecord& record);
  bool Find(uint16_t message_id, SignalCommandRecord* out) const;
  void Remove(uint16_t message_id);
  void Clear(const std::string& url);
  void ClearAll();
  void StopCommandResend(uint16_t message_id);
  // Expires old records and resends the due ones.
  void Process();

  size_t size() const { return commands_.size(); }

 private:
  std::list<SignalCommandRecord> commands_;
  CommandRecorderCallback* callback_ = nullptr;  // not owned
  int32_t resend_interval_ms_ = kDefaultResendIntervalMs;
  int32_t expiry_ms_ = kDefaultExpiryMs;
};

}  // namespace qivnet

#endif  // NETSDK_SIGNALING_NUBO_COMMAND_RECORDER_H_
