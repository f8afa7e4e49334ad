// The public face of the network kit: one network engine per instance, every call serialised
// on one mutex, results and events back through the host's QivNetCallBack. Code outside the
// real-time stack reaches the kit only through this header and the records it includes.
//
// Threads: any thread may call; callbacks come on the engine's threads, never under this
// instance's mutex. A callback must not call back into the same instance while it is inside
// Destory (the engine's Stop waits for its threads).
#ifndef NETSDK_PELMOR_NET_API_CPP_QIV_NET_H_
#define NETSDK_PELMOR_NET_API_CPP_QIV_NET_H_

#include <memory>
#include <mutex>
#include <string>

#include "common/rtcore/rtc_base/scoped_refptr.h"
#include "netsdk/common/net_event.h"
#include "netsdk/common/netsdk_records.h"
#include "netsdk/common/packet.h"
#include "netsdk/common/stream_param.h"

namespace qivnet {

class NetSdkHandler;

// A log line of the kit: `level` 1 DEBUG, 2 INFO, 3 WARN, 4 ERROR. The result is ignored.
using QivNetLogCallback = long (*)(void* user_data, unsigned level, const char* line);

class QivNet {
 public:
  QivNet();
  // Stops and deletes a remaining engine.
  virtual ~QivNet();
  QivNet(const QivNet&) = delete;
  QivNet& operator=(const QivNet&) = delete;

  // Builds and starts the engine; the engine's Start result. -1 when an engine exists.
  int Create(const NetSdkConfig& config);
  // Stops and deletes the engine; 0, or -1 without one. Create may follow.
  int Destory();
  // Ends every stream and the connection; the engine stays started. Nothing without engine.
  void Reset();
  // The new stream's id (0 or more), or -1.
  int Publish(const StreamParam& param, const std::string& inv);
  int UnPublish(int stream_id, const std::string& inv);
  // `frame` is a counted AudioPacket or VideoPacket; the caller keeps its reference.
  int WriteFrame(int stream_id, const std::string& track_label,
                 const rtc::scoped_refptr<Packet>& frame);
  int SetUserConfig(UserConfig config);

  // Process-wide: the kit's lines go to `callback` from `min_level` on (-1 silences the kit; a
  // value outside -1..4 keeps the previous minimum). A null callback sends them back to the
  // kit's own logger.
  static void SetLogCallback(void* user_data, QivNetLogCallback callback, int min_level);

 private:
  std::mutex mutex_;
  std::unique_ptr<NetSdkHandler> handler_;
};

}  // namespace qivnet

#endif  // NETSDK_PELMOR_NET_API_CPP_QIV_NET_H_
