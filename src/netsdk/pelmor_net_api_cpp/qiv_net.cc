/*
 * Checks and serialises calls before handing them to a network engine. Create copies the
 * configuration into a join record, builds the engine with a wrapper for received video and starts
 * it; later calls are forwarded to that engine under the instance's mutex until Destory clears it.
 * A call made in the wrong state logs the failed condition and does not reach the engine. The log
 * callback stands apart: it belongs to the process, not to an instance.
 */
#include "netsdk/pelmor_net_api_cpp/qiv_net.h"

#include <list>
#include <utility>

#include "netsdk/common/netsdk_logger.h"
#include "netsdk/engine/netsdk/netsdk_engine.h"

namespace qivnet {
namespace {

constexpr char kSource[] = "qiv_net.cc";

// True when the precondition failed: logs the condition's text.
bool CheckFail(bool failed, const char* text) {
  if (failed) NETSDK_LOG(kSource, kNetsdkLogError, nullptr, "check fail, %s", text);
  return failed;
}

// The host's log callback and its user pointer. Each SetLogCallback makes a new entry that
// lives as long as the process: the logger may still be delivering to the previous one.
struct LogTarget {
  void* user_data;
  QivNetLogCallback callback;
};

// Adapts the logger's callback shape to the host's. `target` must be an entry made by
// KeepLogTarget, and the host's return value is dropped.
void DeliverToHost(const void* target, unsigned level, char* line) {
  const auto* host = static_cast<const LogTarget*>(target);
  host->callback(host->user_data, level, line);
}

const LogTarget* KeepLogTarget(void* user_data, QivNetLogCallback callback) {
  // The mutex and the list are allocated once and never deleted, so a line logged during process
  // exit still finds them. A std::list keeps its elements in place, so earlier entries keep their
  // address when a new one is added.
  static std::mutex* mutex = new std::mutex();
  static auto* targets = new std::list<LogTarget>();
  std::lock_guard<std::mutex> lock(*mutex);
  targets->push_back({user_data, callback});
  return &targets->back();
}

}  // namespace

// Received video goes to the host's callback with the packet held for the call.
class VideoCallbackWrapper : public VideoPacketCallback {
 public:
  explicit VideoCallbackWrapper(QivNetCallBack* callback) : callback_(callback) {}
  void OnVideoPacket(uint32_t stream_id, const std::string& track_label, uint32_t ssrc,
                     avbase::ReferCountedObject<VideoPacket>* packet) override {
    if (callback_ == nullptr) return;
    // Takes a reference of its own, released when the host returns. A host that wants the packet
    // for longer must add one itself.
    rtc::scoped_refptr<avbase::ReferCountedObject<VideoPacket>> held(packet);
    callback_->OnVideoPacket(stream_id, track_label, ssrc, packet);
  }

 private:
  QivNetCallBack* const callback_;  // not owned
};

// Keeps the engine together with the wrapper that the engine calls, so that both are taken down in
// one fixed order.
class NetSdkHandler {
 public:
  virtual ~NetSdkHandler() { Clear(); }
  void Clear() {
    // Stop comes first, then the engine goes, and the wrapper last, because the engine was given a
    // plain pointer to it. With no engine this does nothing harmful, so the destructor can follow
    // an earlier Clear.
    if (engine) engine->Stop();
    engine.reset();
    video_callback.reset();
  }

  std::unique_ptr<NetsdkEngine> engine;
  std::unique_ptr<VideoCallbackWrapper> video_callback;
};

QivNet::QivNet() : handler_(new NetSdkHandler()) {}

QivNet::~QivNet() {
  // Waits for a call that is still running on another thread before the handler is deleted.
  std::lock_guard<std::mutex> lock(mutex_);
  handler_.reset();
}

int QivNet::Create(const NetSdkConfig& config) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The handler is tested first, so the engine is not looked up through a null pointer. An
  // existing engine is refused here before anything is replaced.
  if (CheckFail(!handler_ || (handler_->engine), "!handler || (handler->engine)")) return -1;
  JoinInfo join;
  join.qos_option = config.int2;
  join.app_id = config.text1;
  join.channel_id = config.text2;
  join.user_id = config.text3;
  join.nonce = config.text4;
  join.timestamp = static_cast<uint64_t>(static_cast<int64_t>(config.int1));
  join.session_id = config.text5;
  join.version = config.text6;
  join.options = config.options;
  handler_->engine.reset(new NetsdkEngine(join, config.stream_mode != 0));
  handler_->video_callback.reset(new VideoCallbackWrapper(config.callback));
  // The engine stays in the handler whatever Start returns. After a failed start, Destory is
  // needed before Create can be tried again.
  return handler_->engine->Start(config.user_data, config.callback, handler_->video_callback.get(),
                                 nullptr);
}

int QivNet::Destory() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (CheckFail(!handler_ || !(handler_->engine), "!handler || !(handler->engine)")) return -1;
  // Only the contents are cleared. The handler itself stays, which is what lets a later Create
  // succeed.
  handler_->Clear();
  return 0;
}

void QivNet::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (CheckFail(!handler_ || !(handler_->engine), "!handler || !(handler->engine)")) return;
  handler_->engine->Reset();
}

int QivNet::Publish(const StreamParam& param, const std::string& inv) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (CheckFail(!handler_ || !(handler_->engine), "!handler || !(handler->engine)")) return -1;
  return handler_->engine->Publish(param, inv);
}

int QivNet::UnPublish(int stream_id, const std::string& inv) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (CheckFail(!handler_ || !(handler_->engine), "!handler || !(handler->engine)")) return -1;
  return handler_->engine->UnPublish(stream_id, inv);
}

int QivNet::WriteFrame(int stream_id, const std::string& track_label,
                       const rtc::scoped_refptr<Packet>& frame) {
  std::lock_guard<std::mutex> lock(mutex_);
  // An empty frame is refused with the same text as a missing engine, so the log line alone does
  // not tell the two apart.
  if (CheckFail(!handler_ || !(handler_->engine) || !(frame.get()),
                "!handler || !(handler->engine) || !(frame.get())"))
    return -1;
  return handler_->engine->WriteFrame(stream_id, track_label, frame.get());
}

int QivNet::SetUserConfig(UserConfig config) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (CheckFail(!handler_ || !(handler_->engine), "!handler || !(handler->engine)")) return -1;
  return handler_->engine->SetUserConfig(config);
}

void QivNet::SetLogCallback(void* user_data, QivNetLogCallback callback, int min_level) {
  if (callback == nullptr) {
    // The level is still passed on, so removing the callback can also change the minimum.
    NetsdkLogger::Instance().SetLogParam(nullptr, nullptr, min_level, false);
    return;
  }
  // A new entry is made on each call, even for the same callback and pointer. It is complete
  // before the logger learns its address.
  const LogTarget* target = KeepLogTarget(user_data, callback);
  NetsdkLogger::Instance().SetLogParam(const_cast<LogTarget*>(target), &DeliverToHost, min_level,
                                       false);
}

}  // namespace qivnet
