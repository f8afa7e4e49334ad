// Client side of RTMP: URL and options, TCP connect (optionally through a SOCKS 4 proxy), the
// plain handshake, the NetConnection/NetStream command sequence up to "NetStream.Publish.Start"
// (publishing, after RTMP_MarkPublisher) or "NetStream.Play.Start" (playing), server message
// handling, and the close that unpublishes. A player reads the stream's tags with
// RTMP_ReadTag. RTMPT schemes go through the HTTP tunnel. No TLS, no encrypted handshake.
//
// One client record serves one connection and is used by one thread at a time. The log
// settings (rtmp_log.h), the socket send time-out and the send statistics are process-wide.
#ifndef RTMP_RTMP_CLIENT_H_
#define RTMP_RTMP_CLIENT_H_

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "common/rtcore/rtc_base/thread_checker.h"
#include "rtmp/amf.h"
#include "rtmp/rtmp_chunk_stream.h"
#include "rtmp/rtmp_play.h"

enum RtmpProtocol {
  kRtmpProtoRtmp = 0,
  kRtmpProtoRtmpt = 1,
  kRtmpProtoRtmpe = 2,
  kRtmpProtoRtmpte = 3,
  kRtmpProtoRtmps = 4,
  kRtmpProtoRtmpts = 5,
  kRtmpProtoRtmfp = 8,
};

// Scheme feature bits.
constexpr int kRtmpFeatureHttp = 1;
constexpr int kRtmpFeatureEnc = 2;
constexpr int kRtmpFeatureSsl = 4;
constexpr int kRtmpFeatureMfp = 8;
constexpr int kRtmpFeatureWrite = 16;  // publishing

// Link flags.
constexpr int kRtmpLinkSwfVerify = 1;
constexpr int kRtmpLinkPlaylist = 2;
constexpr int kRtmpLinkLive = 4;

constexpr int kRtmpDefaultPort = 1935;
constexpr int kRtmpDefaultSendTimeoutMs = 3000;
constexpr int kRtmpDefaultReceiveTimeoutS = 30;
constexpr int kRtmpConnectTimeoutMs = 5000;
constexpr int kRtmpHandshakeSize = 1536;
constexpr int64_t kRtmpStatsWindowUs = 1000000;

struct RtmpLink {
  std::string hostname;
  std::string socks_host;
  int socks_port = 0;
  std::string playpath0;  // as written in the URL or option
  std::string playpath;   // parsed
  std::string tc_url;
  std::string swf_url;
  std::string page_url;
  std::string app;
  std::string flash_ver;
  std::string subscribe_path;
  std::string usher_token;
  std::string token;
  std::string pub_user;
  std::string pub_passwd;
  bool app_set = false;     // by the "app" option
  bool tc_url_set = false;  // by the "tcUrl" option
  bool playpath_set = false;
  AmfObject extras;                    // "conn" properties
  std::vector<AmfProperty> conn_open;  // "conn" objects not yet closed
  std::deque<std::string> texts;       // storage of the texts `extras` points to
  int seek_time = 0;
  int stop_time = 0;
  int flags = 0;
  int swf_age = 30;
  int protocol = kRtmpProtoRtmp;
  int timeout = kRtmpDefaultReceiveTimeoutS;  // receive time-out in seconds
  int port = 0;
};

// A command sent with recording on, awaiting its "_result".
struct RtmpPendingCall {
  std::string name;
  int txn = 0;
};

// The last header written on an outgoing chunk stream.
struct RtmpSentHeader {
  bool valid = false;
  uint8_t type = 0;
  uint32_t body_size = 0;
  uint32_t timestamp = 0;
  uint32_t delta = 0;  // timestamp field implied by a following type-3 header
};

// The last header and partial body read on an incoming chunk stream.
struct RtmpChannelState {
  RTMP_Message msg;
  uint32_t last_timestamp = 0;
  uint32_t delta = 0;     // timestamp delta a type-3 chunk that starts a message applies
  bool extended = false;  // chunks carry the 32-bit extended timestamp
};

// Bounds of the acknowledgement window a server may set (peer bandwidth). Received bytes are
// acknowledged every window / 10 bytes.
constexpr uint32_t kRtmpMinClientWindow = 65536;
constexpr uint32_t kRtmpMaxClientWindow = 0x7FFFFFFF;

struct RtmpClient {
  int in_chunk_size = kRtmpDefaultChunkSize;
  int out_chunk_size = kRtmpDefaultChunkSize;
  std::vector<char> out_assembly;  // the chunks of the message being sent, kept for reuse
  int buffer_ms = 30000;
  int server_bw = 2500000;
  int client_bw = 2500000;
  int client_bw2 = 2;
  double audio_codecs = 3191.0;
  double video_codecs = 252.0;
  double encoding = 0;  // object encoding; never set here
  int stream_id = 0;
  int invokes = 0;
  int bw_check_counter = 0;
  bool playing = false;
  int pausing = 0;            // playing: 1 after a pause was sent, 2 once the stream then ended
  int pause_stamp = 0;        // ms position of the last pause
  bool stream_ended = false;  // the server ended the played stream; kept through the close
  std::string status_code;    // code of the last onStatus
  int media_channel = 0;      // chunk stream and timestamp of the last media message
  uint32_t media_stamp = 0;
  RtmpMetadata metadata;          // of the played stream; kept through the close
  std::deque<RtmpMediaTag> tags;  // received, not yet read by RTMP_ReadTag
  bool send_acks = false;
  int64_t bytes_in = 0;
  int64_t bytes_in_acked = 0;
  std::vector<RtmpPendingCall> pending;
  std::vector<RtmpSentHeader> out_channels;
  std::vector<RtmpChannelState> in_channels;
  RtmpLink link;
  RTMP_Interrupt interrupt;
  RtmpSockBuf sb;
  // HTTP tunnel (schemes with kRtmpFeatureHttp).
  std::string http_client_id;  // "/" and the id the server gave; empty before "open"
  int http_counter = 0;        // request counter
  int http_unacked = 0;        // requests whose response is not read yet
  int http_resplen = 0;        // RTMP bytes left in the current response
  int http_polling = 0;        // the server's polling byte
  // One thread at a time may use a client: the entry points check it in debug builds.
  rtc::SingleCallerChecker caller_checker;
};

using RtmpClientPtr = std::unique_ptr<RtmpClient>;

RtmpClientPtr RTMP_NewClient();
// Closes the socket without unpublishing when still open, and releases the client.
void RTMP_Free(RtmpClientPtr client);
void RTMP_SetDefaults(RtmpClient* r);

// Process-wide socket send time-out in ms (kRtmpDefaultSendTimeoutMs until set).
void RTMP_SetSendTimeout(int ms);
int RTMP_GetSendTimeout();
void RTMP_SetInterruptCallback(RtmpClient* r, const RTMP_Interrupt& interrupt);

// Parsed parts of an RTMP URL.
struct RtmpUrlParts {
  int protocol = kRtmpProtoRtmp;
  std::string host;
  int port = 0;
  std::string app;
  int app_end = -1;  // offset in the URL just past the app, -1 without an app
  std::string playpath;
};
bool RTMP_SplitUrl(const char* url, RtmpUrlParts* parts);
// The URL (options after the first space) into the link parameters.
bool RTMP_ApplyUrl(RtmpClient* r, const char* url);
bool RTMP_SetNamedOption(RtmpClient* r, const char* name, const char* value);
void RTMP_MarkPublisher(RtmpClient* r);

bool RTMP_ResolveAndConnect(RtmpClient* r, RTMP_Message* first_msg);
// True once publishing, or playing, has started.
bool RTMP_AwaitPublishing(RtmpClient* r, int seek_time);
bool RTMP_HasSocket(const RtmpClient* r);
void RTMP_Close(RtmpClient* r);
// Handles one complete server message. While playing, media, data and aggregate messages
// become tags for RTMP_ReadTag; true for those.
bool RTMP_ClientPacket(RtmpClient* r, RTMP_Message* msg);
bool RTMP_SendUserControl(RtmpClient* r, int type, uint32_t value, uint32_t value2);
// Playing only: pauses (true) or resumes the stream at `time_ms`.
bool RTMP_SendPause(RtmpClient* r, bool pause, int time_ms);
// Playing only, after RTMP_AwaitPublishing: the next audio, video or data tag of the stream,
// aggregates split into their tags. 1 with a tag, 0 once the server has ended the stream (it
// stopped, completed or was unpublished), -1 when the connection failed or was refused.
int RTMP_ReadTag(RtmpClient* r, RtmpMediaTag* tag);

#endif  // RTMP_RTMP_CLIENT_H_
