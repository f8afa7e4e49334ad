// The signaling processor of every stream mode but 0. Sends plain version-2 packets and makes
// reliable commands reliable itself: each is recorded and sent again every
// signal_retransmission_interval until the server answers, a temporary response stops the
// resends, or it is signal_response_timeout old, when it is reported with result 6.
// Unreliable commands leave as four identical packets and are not recorded.
//
// Runs on the signaling plugin's thread; the recorder mutex also guards the recorder against
// any other caller.
#ifndef NETSDK_SIGNALING_NUBO_RECORDER_SIGNALING_PROCESSOR_H_
#define NETSDK_SIGNALING_NUBO_RECORDER_SIGNALING_PROCESSOR_H_

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "netsdk/signaling/nubo/command_recorder.h"
#include "netsdk/signaling/nubo/signaling_processor.h"

namespace qivnet {

class RecorderSignalingProcessor : public SignalingProcessor, public CommandRecorderCallback {
 public:
  explicit RecorderSignalingProcessor(uint32_t stream_mode);
  ~RecorderSignalingProcessor() override;

  void OnMobility(const std::string& nonce) override;
  void Reset() override;
  void SendMessage(const nubo::NuboCommand& command, const std::string& name, uint8_t reliable,
                   bool quiet) override;
  void OnTimer() override;
  void ClearSignaling(const std::string& url) override;
  // Always false: the result carries no meaning for this processor's callers.
  bool SendSignaling(int32_t command_type, const std::string& url, void* extra_data,
                     int32_t message_type, const std::string& tag, uint8_t reliable,
                     bool callback) override;
  void SignalingResponse(uint16_t message_id, uint32_t message_type) override;
  void StopSignalingResend(uint16_t message_id) override;

  // Called by the recorder under the recorder mutex: both only queue the record. OnTimer sends
  // and reports once the mutex is released, so the container's lock is never taken under it.
  int OnSend(const SignalCommandRecord& record) override;
  void OnTimeOut(const SignalCommandRecord& record) override;
  const SignalingConfig* GetSignalingConfig() override;

  size_t recorded_count();

 private:
  void ResendRecord(const SignalCommandRecord& record);
  void ReportTimeOut(const SignalCommandRecord& record);

  std::recursive_mutex recorder_mutex_;
  CommandRecorder recorder_;
  // Filled by Process under the recorder mutex, emptied by OnTimer after it.
  std::vector<SignalCommandRecord> due_sends_;
  std::vector<SignalCommandRecord> due_timeouts_;
};

}  // namespace qivnet

#endif  // NETSDK_SIGNALING_NUBO_RECORDER_SIGNALING_PROCESSOR_H_
