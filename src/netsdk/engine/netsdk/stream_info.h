// The network engine's stream table. Every publish or subscribe request is one
// reference-counted StreamInfo; the StreamInfoManager hands out stream ids, refuses repeated
// requests for a stream that is still active, gives new tracks their SSRCs and maps SSRCs back to
// stream ids. Streams are matched by their URL cut before "?" (else "@").
//
// Thread-safe: `streams` and `ssrc_to_stream` have a mutex each (never held together), a record's
// status has its own lock. Other record fields are written by the engine's own thread while no
// other thread uses the record. Look-ups return a reference of the caller's own.
#ifndef NETSDK_ENGINE_NETSDK_STREAM_INFO_H_
#define NETSDK_ENGINE_NETSDK_STREAM_INFO_H_

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/rtcore/rtc_base/media_buffer.h"
#include "common/rtcore/rtc_base/scoped_refptr.h"
#include "netsdk/common/netsdk_msgs.h"
#include "netsdk/common/netsdk_records.h"
#include "netsdk/common/stream_param.h"

namespace qivnet {

// Stream statuses.
constexpr int32_t kStreamCreated = 1;
constexpr int32_t kStreamNameNotResolved = 2;
constexpr int32_t kStreamRequestSent = 3;
constexpr int32_t kStreamUpdateRequested = 4;
constexpr int32_t kStreamFailed = 5;
constexpr int32_t kStreamWorking = 6;
constexpr int32_t kStreamStopped = 7;

// Services.
constexpr int32_t kServiceSubscribe = 1;
constexpr int32_t kServicePublish = 2;

class StreamInfo : public avbase::ReferCountInterface {
 public:
  void SetStatus(int32_t value);
  bool IsStatus(int32_t value);
  int32_t GetStatus();

  int32_t service = 0;
  StreamParam param;  // url: the stream key
  std::string inv;
  std::string source_url;
  SignalCommonStatus signal_status;
  std::set<std::string> track_ids;
  RtpExtensionRequests audio_extensions;
  RtpExtensionList answered_audio_extensions;
  RtpExtensionRequests video_extensions;
  RtpExtensionList answered_video_extensions;

 protected:
  ~StreamInfo() override = default;

 private:
  std::mutex status_mutex_;
  int32_t status_ = 0;
};

using StreamInfoObject = avbase::ReferCountedObject<StreamInfo>;
using StreamInfoRef = rtc::scoped_refptr<StreamInfoObject>;

class StreamInfoManager {
 public:
  StreamInfoManager() = default;
  virtual ~StreamInfoManager() = default;
  StreamInfoManager(const StreamInfoManager&) = delete;
  StreamInfoManager& operator=(const StreamInfoManager&) = delete;

  // The record of a new request (status 1), or none when the key is taken by an active stream.
  StreamInfoRef GenStreamInfoRef(int stream_mode, int service, const std::string& stream_key,
                                 const StreamParam& param, const std::string& inv);
  // A fresh id, the id of a failed, unresolved or stopped stream of the same key, or -1.
  int32_t CreateNewStreamId(const std::string& stream_key, int service);

  StreamInfoRef FindStreamInfoByUrl(const std::string& url);
  StreamInfoRef GetStreamInfo(int32_t stream_id);
  // Removes the first stopped record of the URL and returns its id; -1 when there is none.
  int32_t TakeStoppedStreamId(const std::string& url);
  // Appends, in id order, every record whose status is one of `statuses`.
  void GetStreamsByStatus(const std::vector<int32_t>& statuses, std::vector<StreamInfoRef>* out);
  // -1 for an SSRC without an entry.
  int32_t GetStreamIdBySsrc(uint32_t ssrc);
  // Re-registers the first SSRC of every track of the answered stream.
  void OnUpdateSsrcToTrackList(const StreamParam& param);
  // Drops every record and SSRC entry; ids and the first stream's key carry on.
  void Clear();

  size_t StreamCount();
  size_t SsrcCount();
  std::string FirstStreamKey();
  std::string FirstInv();

 private:
  // Needs `streams_mutex_` held.
  int32_t FindStreamId(const std::string& url);
  // Leaves the track with exactly its first SSRC (a new one when it has none and `generate`)
  // and maps that SSRC to the stream.
  void GenNewTrack(int32_t stream_id, int32_t stream_mode, bool generate, TrackParam* track,
                   bool audio);

  std::mutex streams_mutex_;
  std::map<int32_t, StreamInfoRef> streams_;
  std::mutex ssrc_mutex_;
  std::map<uint32_t, int32_t> ssrc_to_stream_;
  int32_t next_stream_id_ = 0;
  // The first record's key and tag, kept for reconnection; under `streams_mutex_`.
  bool first_pending_ = true;
  std::string first_stream_key_;
  std::string first_inv_;
  UniqueIdGenerator ssrc_generator_;
};

// Id 801: the requests still open when the engine was reset, reported from the engine's own
// queue. Holds one reference per record and releases them when deleted.
class EngineResetCallBackMsg : public Msg {
 public:
  explicit EngineResetCallBackMsg(std::vector<StreamInfoRef> records)
      : Msg(kMsgIdEngineResetCallBack), streams(std::move(records)) {}

  std::vector<StreamInfoRef> streams;
};

}  // namespace qivnet

#endif  // NETSDK_ENGINE_NETSDK_STREAM_INFO_H_
