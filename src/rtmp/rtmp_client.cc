/*
 * Runs the client side of an RTMP session, from URL and options through connection, handshake and
 * command exchange to a stream that is published or played. The usual order is RTMP_ApplyUrl,
 * RTMP_ResolveAndConnect and RTMP_AwaitPublishing, then RTMP_ReadTag for a player. Once the
 * connect command is out, the server's answers drive the set-up: the read loops pass complete
 * messages to RTMP_ClientPacket, and its command handler matches results to `pending` and sends
 * the next command. Session state lives in RtmpClient, and RTMP_Close resets it, even from inside
 * a message handler. Code that runs after a handler must therefore check the socket again before
 * it relies on that state.
 */
#include "rtmp/rtmp_client.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <locale.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "common/rtcore/rtc_base/hex_encode.h"
#include "common/rtcore/rtc_base/stream_url.h"
#include "rtmp/rtmp_io_internal.h"
#include "rtmp/rtmp_log.h"

namespace {

// Process-wide, in milliseconds. Connect0 copies it into the socket's SO_SNDTIMEO once the
// connection stands, so a later change does not alter that option on a socket already open.
std::atomic<int> g_send_timeout_ms{kRtmpDefaultSendTimeoutMs};

constexpr int kCommandRoom = 512;  // bytes of a command besides its texts
constexpr int kSocksDefaultPort = 1080;
constexpr int kMaxHostLength = 255;

struct ProtocolName {
  const char* name;
  int protocol;
};
// Searched in both directions: ParseScheme finds the number for a name, ignoring case, and
// ProtocolText finds the name for a number.
const ProtocolName kProtocols[] = {
    {"rtmp", kRtmpProtoRtmp},     {"rtmpt", kRtmpProtoRtmpt}, {"rtmpe", kRtmpProtoRtmpe},
    {"rtmpte", kRtmpProtoRtmpte}, {"rtmps", kRtmpProtoRtmps}, {"rtmpts", kRtmpProtoRtmpts},
    {"rtmfp", kRtmpProtoRtmfp},
};

// A number that is not in the table reads as "rtmp", so callers can print the result without a
// null check.
const char* ProtocolText(int protocol) {
  for (const ProtocolName& p : kProtocols) {
    if (p.protocol == protocol) return p.name;
  }
  return "rtmp";
}

// Takes the bare scheme number, as Scheme() returns it. The cases compare the whole value, so a
// number that still carries the write flag would match none of them and lose its HTTP, SSL or
// encryption bits. Plain RTMP and unknown numbers give 0.
int Features(int protocol) {
  switch (protocol) {
    case kRtmpProtoRtmpt:
      return kRtmpFeatureHttp;
    case kRtmpProtoRtmpe:
      return kRtmpFeatureEnc;
    case kRtmpProtoRtmpte:
      return kRtmpFeatureHttp | kRtmpFeatureEnc;
    case kRtmpProtoRtmps:
      return kRtmpFeatureSsl;
    case kRtmpProtoRtmpts:
      return kRtmpFeatureSsl | kRtmpFeatureHttp;
    case kRtmpProtoRtmfp:
      return kRtmpFeatureMfp;
    default:
      return 0;
  }
}

// The publisher flag shares the `protocol` field with the scheme. RTMP_MarkPublisher sets it, and
// RTMP_ApplyUrl keeps it while it replaces the scheme bits beside it.
bool Publishing(const RtmpClient* r) { return (r->link.protocol & kRtmpFeatureWrite) != 0; }
int Scheme(const RtmpClient* r) { return r->link.protocol & ~kRtmpFeatureWrite; }

// Comes from the steady clock, whose zero point is arbitrary: good for differences, not as a time
// of day. HandShake cuts it to 32 bits for its time field.
int64_t ProcessMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Gives -1 for a character that is not a hexadecimal digit; DecodeEscapes tests for that before it
// combines two digits.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Replaces `escape` followed by two hexadecimal digits with that byte.
std::string DecodeEscapes(const std::string& in, char escape) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    // Both digits must lie inside the text, so an escape cut short at the end, such as "%4", is
    // copied as it stands, as is one followed by other characters. "a%20b" gives "a b": 2 * 16 + 0
    // = 32, a space.
    if (in[i] == escape && i + 2 < in.size() + 0 && HexValue(in[i + 1]) >= 0 &&
        HexValue(in[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexValue(in[i + 1]) * 16 + HexValue(in[i + 2])));
      // Steps over the two digits, and the loop's own increment over the escape character. The
      // decoded byte is not looked at again, so "%2541" becomes "%41" and not "A".
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}

bool StartsWith(const std::string& text, const char* prefix) {
  return text.compare(0, strlen(prefix), prefix) == 0;
}

// The app for logs, with any query masked.
std::string MaskQuery(const std::string& app) {
  // The query may carry credentials, so everything from the first question mark on is replaced:
  // "live?key=1" is logged as "live?***".
  size_t q = app.find('?');
  return q == std::string::npos ? app : app.substr(0, q) + "?***";
}

// ---- Options ----

enum OptionType { kOptString, kOptInt, kOptBool, kOptConn };

// One row of the option table. The type selects the branch of RTMP_SetNamedOption that reads the
// value; the description serves only the printed list.
struct OptionInfo {
  const char* name;
  OptionType type;
  const char* description;
};

// A row here makes a name known but does not store its value. A new text option also needs a row
// in kTargets and a new integer option its own test in RTMP_SetNamedOption; without them the
// option is accepted and has no effect. A new boolean must be told apart there too, because the
// last choice of that expression is the live flag.
const OptionInfo kOptions[] = {
    {"socks", kOptString, "Use the specified SOCKS proxy"},
    {"app", kOptString, "Name of target app on server"},
    {"tcUrl", kOptString, "URL to played stream"},
    {"pageUrl", kOptString, "URL of played media's web page"},
    {"swfUrl", kOptString, "URL to player SWF file"},
    {"flashver", kOptString, "Flash version string (default none)"},
    {"conn", kOptConn, "Append arbitrary AMF data to Connect message"},
    {"playpath", kOptString, "Path to target media on server"},
    {"playlist", kOptBool, "Set playlist before play command"},
    {"live", kOptBool, "Stream is live, no seeking possible"},
    {"subscribe", kOptString, "Stream to subscribe to"},
    {"jtv", kOptString, "Usher token for the server"},
    {"token", kOptString, "Key for secure token response"},
    {"swfVfy", kOptBool, "Perform SWF Verification"},
    {"swfAge", kOptInt, "Number of days to use cached SWF hash"},
    {"start", kOptInt, "Stream start position in milliseconds"},
    {"stop", kOptInt, "Stream stop position in milliseconds"},
    {"buffer", kOptInt, "Buffer time in milliseconds"},
    {"timeout", kOptInt, "Session timeout in seconds"},
    {"pubUser", kOptString, "Publisher username"},
    {"pubPasswd", kOptString, "Publisher password"},
};

const char* OptionTypeWord(OptionType type) {
  switch (type) {
    case kOptString:
      return "string";
    case kOptInt:
      return "integer";
    case kOptBool:
      return "boolean";
    case kOptConn:
      return "AMF";
  }
  return "";
}

// Copies the bytes into `link->texts` and returns a view of the copy, because a property holds
// just a pointer and a length. The kept strings must stay in place for as long as a property
// refers to them. An empty text gives a null pointer with length 0.
AmfText KeepText(RtmpLink* link, const char* data, size_t len) {
  link->texts.emplace_back(data, len);
  const std::string& kept = link->texts.back();
  AmfText view;
  view.data = kept.empty() ? nullptr : kept.data();
  view.len = static_cast<int32_t>(kept.size());
  return view;
}

// Numbers in options are read in the C locale: under a host locale with a decimal comma
// "0.5" would read as 0 and go to the server so.
locale_t CLocale() {
  // Created at first use and kept for the life of the process. Passing it to strtod_l leaves the
  // host's own locale untouched.
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return locale;
}

// One "conn" value: a type letter and a colon, optionally named with a leading N.
bool ParseConn(RtmpLink* link, const char* value) {
  AmfProperty prop;
  const char* p = value;
  bool named = false;
  // The letter N is both the prefix of a named value and the type of a number; the third character
  // tells them apart. "N:12" is the unnamed number 12, while "NN:code:12" is the number 12 under
  // the name "code".
  if (p[0] == 'N' && p[1] != '\0' && p[2] == ':') {
    named = true;
    ++p;
  }
  const char kind = p[0];
  if (kind == '\0' || p[1] != ':') return false;
  p += 2;
  if (named) {
    // The name ends at the next colon, so a name cannot contain one but a value can: "NS:url:a:b"
    // stores the string "a:b" under "url".
    const char* colon = strchr(p, ':');
    if (colon == nullptr) return false;
    prop.name = KeepText(link, p, colon - p);
    p = colon + 1;
  }
  switch (kind) {
    case 'B':
      prop.type = kAmfBoolean;
      prop.number = atoi(p) != 0 ? 1.0 : 0.0;
      break;
    case 'S':
      prop.type = kAmfString;
      prop.text = KeepText(link, p, strlen(p));
      break;
    case 'N':
      prop.type = kAmfNumber;
      prop.number = strtod_l(p, nullptr, CLocale());
      break;
    case 'Z':
      prop.type = kAmfNull;
      break;
    case 'O':
      // "O:1" opens an object and "O:0" closes it; the values given in between become its
      // properties. The open objects form a stack in `conn_open`, so they can be nested. After
      // "O:1", "NS:a:x" and "O:0", one object holding a = "x" has moved to the extras.
      if (p[0] == '1') {
        prop.type = kAmfObject;
        link->conn_open.push_back(std::move(prop));
        return true;
      }
      // A close without an open object is refused. The finished object replaces `prop`, so the
      // name that counts is the one given when the object was opened.
      if (p[0] != '0' || link->conn_open.empty()) return false;
      prop = std::move(link->conn_open.back());
      link->conn_open.pop_back();
      break;
    default:
      return false;
  }
  // A value goes into the innermost open object, or into the extras if none is open. An object
  // closed just above has already left the stack, so it lands in its parent here.
  if (link->conn_open.empty()) {
    link->extras.props.push_back(std::move(prop));
  } else {
    link->conn_open.back().object.props.push_back(std::move(prop));
  }
  return true;
}

// Ignores case, but the row returned holds the table's own spelling. RTMP_SetNamedOption compares
// that spelling exactly, so "TCURL" and "tcUrl" end up in the same place.
const OptionInfo* FindOption(const char* name) {
  for (const OptionInfo& o : kOptions) {
    if (strcasecmp(name, o.name) == 0) return &o;
  }
  return nullptr;
}

void LogOptionList() {
  RTMP_Log(kRtmpLogError, "Valid RTMP options are:\n");
  for (const OptionInfo& opt : kOptions) {
    RTMP_Log(kRtmpLogError, "%10s %-7s  %s\n", opt.name, OptionTypeWord(opt.type), opt.description);
  }
}

// Splits "host:port" in place: "proxy:1081" leaves "proxy" as the host and 1081 as the port, and
// without a colon the port is 1080. The port has to be read before the resize cuts it off.
bool ParseSocks(RtmpLink* link) {
  std::string& host = link->socks_host;
  size_t colon = host.find(':');
  link->socks_port = kSocksDefaultPort;
  if (colon != std::string::npos) {
    link->socks_port = atoi(host.c_str() + colon + 1);
    host.resize(colon);
  }
  RTMP_Log(kRtmpLogDebug, "Connecting via SOCKS proxy: %s:%d", host.c_str(), link->socks_port);
  return true;
}

// ---- Sending commands ----

// Builds an AMF0 command body: method, transaction id, then the arguments.
class Command {
 public:
  // Takes the next transaction id, by which HandleInvoke later finds the call a result belongs to;
  // the id is used up even if the command is not sent. `text_room` must cover the variable texts,
  // as the rest shares the fixed room. A part that does not fit leaves the cursor null, and the
  // later steps rely on that null being carried through to Send.
  Command(RtmpClient* r, const char* method, size_t text_room)
      : r_(r), buf_(kCommandRoom + text_room) {
    p_ = buf_.data();
    end_ = buf_.data() + buf_.size();
    String(AmfTextOf(method));
    Number(++r_->invokes);
  }
  Command& Number(double v) {
    p_ = AMF_EncodeNumber(p_, end_, v);
    return *this;
  }
  Command& String(AmfText s) {
    p_ = AMF_EncodeString(p_, end_, s);
    return *this;
  }
  Command& String(const std::string& s) {
    AmfText view;
    view.data = s.empty() ? nullptr : s.data();
    view.len = static_cast<int32_t>(s.size());
    return String(view);
  }
  Command& Null() {
    // Writes the marker by hand, so it needs its own bound check and must turn a full buffer into
    // a null cursor itself.
    if (p_ != nullptr && p_ < end_) {
      *p_++ = kAmfNull;
    } else {
      p_ = nullptr;
    }
    return *this;
  }
  // Hands out the cursor by reference, so a caller can encode what this class has no method for.
  // The caller must store the encoder's result back, null included, or Send would miss the
  // failure.
  char*& pos() { return p_; }
  char* end() { return end_; }

  // Wraps the encoded bytes in an invoke message. They are copied because the message keeps header
  // room in front of its body, which this buffer lacks. With `record` the call is added to the
  // pending ones, where its result is looked up.
  bool Send(int channel, uint8_t header_type, int32_t stream_id, uint32_t timestamp, bool record) {
    // Some part did not fit, so nothing is sent: a command cut short could not be decoded by the
    // server.
    if (p_ == nullptr) return false;
    RTMP_Message msg;
    const uint32_t size = static_cast<uint32_t>(p_ - buf_.data());
    if (!RTMP_AllocMessage(&msg, size)) return false;
    memcpy(msg.body(), buf_.data(), size);
    msg.channel = channel;
    msg.header_type = header_type;
    msg.type = kRtmpMsgInvoke;
    msg.stream_id = stream_id;
    msg.timestamp = timestamp;
    return RTMP_SendPacket(r_, &msg, record);
  }

 private:
  RtmpClient* r_;
  std::vector<char> buf_;
  char* p_;
  char* end_;
};

bool SendConnectPacket(RtmpClient* r) {
  const RtmpLink& l = r->link;
  // Sums the texts whose length is not known beforehand. The names and strings of the "conn"
  // option lie in `texts`, each with 16 bytes more for markers and lengths. Field names, numbers
  // and the fixed texts come out of the 512 bytes that the constructor adds.
  size_t room =
      l.app.size() + l.flash_ver.size() + l.swf_url.size() + l.tc_url.size() + l.page_url.size();
  for (const std::string& t : l.texts) room += t.size() + 16;
  Command cmd(r, "connect", room);
  // A reference to the command's own cursor: each encode below advances the command, and a null
  // stored here makes Send fail.
  char*& p = cmd.pos();
  char* end = cmd.end();
  auto named_string = [&](const char* name, const std::string& value) {
    AmfText v;
    v.data = value.empty() ? nullptr : value.data();
    v.len = static_cast<int32_t>(value.size());
    p = AMF_EncodeNamedString(p, end, AmfTextOf(name), v);
  };
  if (p != nullptr && p < end) {
    *p++ = kAmfObject;
  } else {
    p = nullptr;
  }
  named_string("app", l.app);
  if (Publishing(r)) p = AMF_EncodeNamedString(p, end, AmfTextOf("type"), AmfTextOf("nonprivate"));
  if (!l.flash_ver.empty()) named_string("flashVer", l.flash_ver);
  if (!l.swf_url.empty()) named_string("swfUrl", l.swf_url);
  if (!l.tc_url.empty()) named_string("tcUrl", l.tc_url);
  if (!Publishing(r)) {
    p = AMF_EncodeNamedBoolean(p, end, AmfTextOf("fpad"), false);
    p = AMF_EncodeNamedNumber(p, end, AmfTextOf("capabilities"), 15.0);
    p = AMF_EncodeNamedNumber(p, end, AmfTextOf("audioCodecs"), r->audio_codecs);
    p = AMF_EncodeNamedNumber(p, end, AmfTextOf("videoCodecs"), r->video_codecs);
    p = AMF_EncodeNamedNumber(p, end, AmfTextOf("videoFunction"), 1.0);
    if (!l.page_url.empty()) named_string("pageUrl", l.page_url);
  }
  if (r->encoding != 0) {
    p = AMF_EncodeNamedNumber(p, end, AmfTextOf("objectEncoding"), r->encoding);
  }
  // Written as 24 bits, the value yields two zero bytes, an empty property name, followed by the
  // end marker, which together close an AMF0 object.
  p = AMF_EncodeInt24(p, end, kAmfObjectEnd);
  // The owner's "conn" values follow the closed object as further arguments of the command; they
  // are not properties of it.
  for (const AmfProperty& prop : l.extras.props) {
    if (p != nullptr) p = AMFProp_Encode(prop, p, end);
  }
  // The full header suits the first command on this channel, as there is no earlier one to take
  // fields from. The call is recorded because its result starts the rest of the set-up.
  return cmd.Send(3, kRtmpHeaderLarge, 0, 0, true);
}

// Serves releaseStream, FCPublish and FCUnpublish, which take the same arguments: a null and the
// stream name. They are sent without being recorded, so a result for one of them finds no pending
// call and is just logged.
bool SendStreamCommand(RtmpClient* r, const char* method, bool record) {
  Command cmd(r, method, r->link.playpath.size());
  cmd.Null().String(r->link.playpath);
  return cmd.Send(3, kRtmpHeaderMedium, 0, 0, record);
}

bool SendCreateStream(RtmpClient* r) {
  Command cmd(r, "createStream", 0);
  cmd.Null();
  return cmd.Send(3, kRtmpHeaderMedium, 0, 0, true);
}

// Needs the stream id from the createStream result, as the message is sent on that stream. The
// arguments after the null are the stream name and the publishing type "live".
bool SendPublish(RtmpClient* r) {
  Command cmd(r, "publish", r->link.playpath.size());
  cmd.Null().String(r->link.playpath).String(AmfTextOf("live"));
  return cmd.Send(4, kRtmpHeaderLarge, r->stream_id, 0, true);
}

// The id is a parameter, not read from the client, because RTMP_Close has already set `stream_id`
// to 0 when it calls this. The command itself travels on stream 0 and carries the id as a number.
bool SendDeleteStream(RtmpClient* r, double stream_id) {
  Command cmd(r, "deleteStream", 0);
  cmd.Null().Number(stream_id);
  return cmd.Send(3, kRtmpHeaderMedium, 0, 0, false);
}

bool SendCheckBW(RtmpClient* r) {
  Command cmd(r, "_checkbw", 0);
  cmd.Null();
  return cmd.Send(3, kRtmpHeaderLarge, 0, 0, false);
}

// Answers under the server's transaction id, so it cannot use Command, which would assign a new
// one. The encoded answer takes 10 + 9 + 1 + 9 = 29 of the 64 bytes. Raising the counter also
// keeps a later "onBWDone" from starting another check.
bool SendCheckBWResult(RtmpClient* r, double txn) {
  RTMP_Message msg;
  char buf[64];
  char* end = buf + sizeof(buf);
  char* p = AMF_EncodeString(buf, end, AmfTextOf("_result"));
  p = AMF_EncodeNumber(p, end, txn);
  // The null marker below is written directly through the pointer, so a failed encode must be
  // caught first.
  if (p == nullptr) return false;
  *p++ = kAmfNull;
  const int counter = r->bw_check_counter++;
  p = AMF_EncodeNumber(p, end, counter);
  if (p == nullptr || !RTMP_AllocMessage(&msg, static_cast<uint32_t>(p - buf))) return false;
  memcpy(msg.body(), buf, msg.body_size);
  msg.channel = 3;
  msg.header_type = kRtmpHeaderMedium;
  msg.type = kRtmpMsgInvoke;
  // The timestamps advance by 22 from one answer to the next: 0, 22, 44 for the counters 0, 1, 2.
  msg.timestamp = 0x16u * static_cast<uint32_t>(counter);
  return RTMP_SendPacket(r, &msg, false);
}

// Built by hand like the bandwidth answer, since it must return the server's own transaction id.
// The timestamp stays at its default of 0.
bool SendPong(RtmpClient* r, double txn) {
  RTMP_Message msg;
  char buf[64];
  char* end = buf + sizeof(buf);
  char* p = AMF_EncodeString(buf, end, AmfTextOf("pong"));
  p = AMF_EncodeNumber(p, end, txn);
  if (p == nullptr) return false;
  *p++ = kAmfNull;
  if (!RTMP_AllocMessage(&msg, static_cast<uint32_t>(p - buf))) return false;
  memcpy(msg.body(), buf, msg.body_size);
  msg.channel = 3;
  msg.header_type = kRtmpHeaderMedium;
  msg.type = kRtmpMsgInvoke;
  return RTMP_SendPacket(r, &msg, false);
}

// ---- Play-side commands ----

// Secrets (stream names, tokens) in log lines, as the URL's playpath: never in the clear.
constexpr char kMasked[] = "***";

// Travels on channel 2, the one for protocol control messages, with stream id 0. The body is the
// window as a 32-bit number.
bool SendServerBW(RtmpClient* r) {
  RTMP_Message msg;
  if (!RTMP_AllocMessage(&msg, 4)) return false;
  msg.channel = 2;
  msg.header_type = kRtmpHeaderLarge;
  msg.type = kRtmpMsgServerBw;
  AMF_EncodeInt32(msg.body(), msg.body() + 4, static_cast<uint32_t>(r->server_bw));
  return RTMP_SendPacket(r, &msg, false);
}

bool SendSecureTokenResponse(RtmpClient* r, const std::string& response) {
  Command cmd(r, "secureTokenResponse", response.size());
  cmd.Null().String(response);
  return cmd.Send(3, kRtmpHeaderMedium, 0, 0, false);
}

bool SendUsherToken(RtmpClient* r) {
  RTMP_Log(kRtmpLogDebug, "UsherToken: %s", kMasked);
  Command cmd(r, "NetStream.Authenticate.UsherToken", r->link.usher_token.size());
  cmd.Null().String(r->link.usher_token);
  return cmd.Send(3, kRtmpHeaderMedium, 0, 0, false);
}

bool SendFCSubscribe(RtmpClient* r, const std::string& path) {
  RTMP_Log(kRtmpLogDebug, "FCSubscribe: %s", kMasked);
  Command cmd(r, "FCSubscribe", path.size());
  cmd.Null().String(path);
  // Answered by "onFCSubscribe", never by a result: not a pending call.
  return cmd.Send(3, kRtmpHeaderMedium, 0, 0, false);
}

// The list is an array with a single entry, the playpath under the key "0". The call stays pending
// until its result or a "playlist_ready" from the server removes it.
bool SendPlaylist(RtmpClient* r) {
  Command cmd(r, "set_playlist", r->link.playpath.size());
  cmd.Null();
  AmfObject list;
  AmfText path;
  path.data = r->link.playpath.empty() ? nullptr : r->link.playpath.data();
  path.len = static_cast<int32_t>(r->link.playpath.size());
  list.props.push_back(AmfMakeString(AmfTextOf("0"), path));
  if (cmd.pos() != nullptr) cmd.pos() = AMF_EncodeEcmaArray(list, cmd.pos(), cmd.end());
  return cmd.Send(3, kRtmpHeaderLarge, 0, 0, true);
}

// The start position: where the owner asked, or -1000 (live only) for a live stream; with a
// stop position also the length to play.
bool SendPlay(RtmpClient* r) {
  r->metadata = RtmpMetadata();  // the last play's no longer applies
  const RtmpLink& l = r->link;
  Command cmd(r, "play", l.playpath.size());
  cmd.Null().String(l.playpath);
  // A requested position wins over the live flag. With start 5000 and stop 8000 the command
  // carries 5000 and a length of 3000. A live stream without a start carries -1000, which counts
  // as 0 for the length, so stop 8000 gives 8000. A stop at or before the start adds no length.
  const int start = l.seek_time > 0 ? l.seek_time : (l.flags & kRtmpLinkLive) ? -1000 : 0;
  cmd.Number(start);
  if (l.stop_time > 0 && l.stop_time > std::max(start, 0)) {
    cmd.Number(l.stop_time - std::max(start, 0));
  }
  return cmd.Send(8, kRtmpHeaderLarge, r->stream_id, 0, true);
}

// After the connect result of a player: the acknowledgement window, a short buffer for the
// NetConnection, the tokens, the subscription, then createStream.
void StartPlaying(RtmpClient* r) {
  SendServerBW(r);
  RTMP_SendUserControl(r, 3, 0, 300);
  if (!r->link.usher_token.empty()) SendUsherToken(r);
  // A path the owner gave is subscribed to whether or not the stream is live; the playpath takes
  // its place only for a live stream.
  if (!r->link.subscribe_path.empty()) {
    SendFCSubscribe(r, r->link.subscribe_path);
  } else if (r->link.flags & kRtmpLinkLive) {
    SendFCSubscribe(r, r->link.playpath);
  }
  SendCreateStream(r);
}

// Answers a "secureToken" in the connect result when the owner gave the key ("token").
void AnswerSecureToken(RtmpClient* r, const AmfObject& result) {
  // The answer is optional for the set-up: each early return here leaves the session open, and the
  // caller goes on with the next commands.
  if (r->link.token.empty()) return;
  AmfProperty secure;
  if (!AMF_FindFirstMatchingProperty(result, AmfTextOf("secureToken"), &secure)) return;
  std::string response;
  if (secure.type != kAmfString ||
      !RTMP_DecodeSecureToken(
          secure.text.len > 0 ? std::string(secure.text.data, secure.text.len) : std::string(),
          r->link.token, &response)) {
    RTMP_Log(kRtmpLogError, "%s, secure token of %d bytes cannot be decoded, not answered",
             "HandleInvoke", secure.text.len);
    return;
  }
  SendSecureTokenResponse(r, response);
}

// Removes the pending call with that transaction id, or the first one of that name.
bool RemovePending(RtmpClient* r, const char* name, std::string* removed, int txn = -1) {
  for (size_t i = 0; i < r->pending.size(); ++i) {
    // With a name the transaction id is ignored. Without one a negative id matches nothing, so the
    // -1 that WholeNumber gives for a malformed id cannot remove a call.
    const bool match =
        name != nullptr ? r->pending[i].name == name : txn >= 0 && r->pending[i].txn == txn;
    if (match) {
      // The name has to be copied before the erase destroys the entry that holds it.
      if (removed != nullptr) *removed = r->pending[i].name;
      r->pending.erase(r->pending.begin() + i);
      return true;
    }
  }
  return false;
}

// A number from the server as an int; -1 when it is not a whole number in range.
int WholeNumber(double v) {
  // The range test is negated as a whole so that NaN fails it too, and it runs before the cast
  // because converting a double outside the range of int is undefined. 2.0 gives 2; 2.5 and -3.0
  // give -1.
  if (!(v >= 0 && v <= 0x7FFFFFFF) || v != static_cast<double>(static_cast<int>(v))) return -1;
  return static_cast<int>(v);
}

// An empty text may come with a null pointer, which must not reach the string constructor.
std::string TextString(AmfText t) { return t.len > 0 ? std::string(t.data, t.len) : std::string(); }

// A text the server sent, for a log line: escaped, at most 128 bytes of it.
std::string Shown(const std::string& text) { return rtc::PrintableBytes(text, 128); }

// Ends the session after the server refused it; the stream is not unpublished.
void Fail(RtmpClient* r, const char* why, const std::string& code) {
  RTMP_Log(kRtmpLogError, "%s: %s", why, Shown(code).c_str());
  // RTMP_Close sends FCUnpublish and deleteStream only for an id above 0, so -1 makes it close
  // without them.
  r->stream_id = -1;
  RTMP_Close(r);
}

// A media or data message of the played stream as a tag for RTMP_ReadTag.
bool QueueTag(RtmpClient* r, const RTMP_Message& msg) {
  // Copies the body, because RTMP_ReadTag reads the next message into the same RTMP_Message. A
  // message without storage becomes a tag with an empty body. The result is true so that the
  // caller can use it directly as its "media was queued" answer.
  RtmpMediaTag tag;
  tag.type = msg.type;
  tag.timestamp = msg.timestamp;
  const auto* body = reinterpret_cast<const uint8_t*>(msg.body());
  if (body != nullptr) tag.body.assign(body, body + msg.body_size);
  r->tags.push_back(std::move(tag));
  return true;
}

// A data message of the played stream: its metadata are noted and listed.
void HandleMetadata(RtmpClient* r, const char* body, uint32_t size) {
  // The body is decoded here just to check and list it; RTMP_ReadMetadata reads it again to fill
  // `r->metadata`. A body that fails to decode is logged, and the caller still queues it as a tag.
  AmfObject obj;
  if (size == 0 || AMF_DecodeObject(&obj, body, static_cast<int>(size), false) < 0) {
    RTMP_Log(kRtmpLogError, "%s, error decoding meta data packet", "HandleMetadata");
    return;
  }
  if (!RTMP_ReadMetadata(body, size, &r->metadata)) return;  // another data message
  RTMP_Log(kRtmpLogInfo, "Metadata:");
  for (const AmfProperty& p : obj.props) {
    if (p.type == kAmfObject || p.type == kAmfEcmaArray) AMF_LogMetadata(p.object);
  }
  RTMP_Log(kRtmpLogDebug, "%s, duration %.2f s, audio %d, video %d", "HandleMetadata",
           r->metadata.duration, r->metadata.has_audio ? 1 : 0, r->metadata.has_video ? 1 : 0);
}

// Acts on a command from the server and moves the set-up forward. The connect result leads to
// createStream, whose result leads to publish or play, and a result or status for that sets
// `playing`. Several branches end in RTMP_Close, which resets the client, so a value needed
// afterwards must be stored before the close or be among the fields that survive it.
void HandleInvoke(RtmpClient* r, const char* body, uint32_t size) {
  if (size < 1 || body[0] != kAmfString) {
    RTMP_Log(kRtmpLogWarning, "%s, Sanity failed. no string method in invoke packet",
             "HandleInvoke");
    return;
  }
  AmfObject obj;
  if (AMF_DecodeObject(&obj, body, static_cast<int>(size), false) < 0) {
    RTMP_Log(kRtmpLogError, "%s, error decoding invoke packet", "HandleInvoke");
    return;
  }
  AMF_LogObject(obj);
  // An empty name with an index looks a value up by position: 0 is the method, 1 the transaction
  // id, and 3 the first value after the command object. A name with index -1 looks it up by name.
  const AmfText none;
  const std::string method = TextString(AMF_GetProp(obj, none, 0).text);
  const double txn = AMF_GetProp(obj, none, 1).number;
  RTMP_Log(kRtmpLogDebug, "%s, server invoking <%s>", "HandleInvoke", Shown(method).c_str());

  if (method == "_result") {
    std::string call;
    // Results are matched by transaction id. The matching call is removed at once, so a repeated
    // result finds nothing and cannot start a step of the set-up twice.
    if (!RemovePending(r, nullptr, &call, WholeNumber(txn))) {
      RTMP_Log(kRtmpLogDebug, "%s, received result id %f without matching request", "HandleInvoke",
               txn);
      return;
    }
    RTMP_Log(kRtmpLogDebug, "%s, received result for method call <%s>", "HandleInvoke",
             call.c_str());
    if (call == "connect") {
      AnswerSecureToken(r, obj);
      if (Publishing(r)) {
        // These two are sent ahead of createStream without waiting for answers; the set-up
        // continues only on the createStream result.
        SendStreamCommand(r, "releaseStream", false);
        SendStreamCommand(r, "FCPublish", false);
        SendCreateStream(r);
      } else {
        StartPlaying(r);
      }
    } else if (call == "createStream") {
      // The stream id is the value after the command object. Zero is refused along with malformed
      // numbers, because the rest of the client takes an id above 0 to mean that a stream exists.
      r->stream_id = WholeNumber(AMF_GetProp(obj, none, 3).number);
      if (r->stream_id <= 0) {
        Fail(r, "Closing connection", "createStream result without a stream id");
      } else if (Publishing(r)) {
        SendPublish(r);
      } else {
        if (r->link.flags & kRtmpLinkPlaylist) SendPlaylist(r);
        // User control 3 tells the server the buffer length for this stream; it goes out ahead of
        // play so that it is in place when the playback starts.
        RTMP_SendUserControl(r, 3, static_cast<uint32_t>(r->stream_id),
                             static_cast<uint32_t>(r->buffer_ms));
        SendPlay(r);
      }
    } else if (call == "play" || call == "publish") {
      r->playing = true;
    }
  } else if (method == "onBWDone") {
    // The counter rises with each "_onbwcheck" answered, so a check is requested only while none
    // has been.
    if (r->bw_check_counter == 0) SendCheckBW(r);
  } else if (method == "_onbwcheck") {
    SendCheckBWResult(r, txn);
  } else if (method == "_onbwdone") {
    RemovePending(r, "_checkbw", nullptr);
  } else if (method == "_error") {
    RTMP_Log(kRtmpLogError, "rtmp server sent error");
    // A refused set-up command can never complete: fail now instead of waiting for the
    // owner's time-out.
    std::string call;
    // Once the stream runs an "_error" is just logged, and the pending call is not even looked up.
    // During set-up it is fatal only if its id belongs to one of the four commands the set-up
    // depends on.
    if (!r->playing && RemovePending(r, nullptr, &call, WholeNumber(txn)) &&
        (call == "connect" || call == "createStream" || call == "publish" || call == "play")) {
      Fail(r, "Closing connection", call);
    }
  } else if (method == "close") {
    RTMP_Log(kRtmpLogError, "rtmp server requested close");
    // Must be set before the close, which resets `playing` but keeps `stream_ended`. It lets
    // RTMP_ReadTag report a normal end, 0, and not an error, -1, when the stream was already
    // running.
    r->stream_ended = r->playing;
    RTMP_Close(r);
  } else if (method == "ping") {
    SendPong(r, txn);
  } else if (method == "onStatus") {
    const AmfObject& info = AMF_GetProp(obj, none, 3).object;
    const std::string code = TextString(AMF_GetProp(info, AmfTextOf("code"), -1).text);
    const std::string level = TextString(AMF_GetProp(info, AmfTextOf("level"), -1).text);
    RTMP_Log(kRtmpLogDebug, "%s, onStatus: %s", "HandleInvoke", Shown(code).c_str());
    // Stored before the codes are examined, so the latest status is there for the owner while the
    // session stays open.
    r->status_code = code;
    if (code == "NetStream.Failed" || code == "NetStream.Play.Failed" ||
        code == "NetStream.Play.StreamNotFound" || code == "NetConnection.Connect.InvalidApp") {
      Fail(r, "Closing connection", code);
    } else if (code == "NetStream.Publish.Start") {
      r->playing = true;
      RemovePending(r, "publish", nullptr);
    } else if (code == "NetStream.Play.Start" || code == "NetStream.Play.PublishNotify") {
      r->playing = true;
      RemovePending(r, "play", nullptr);
    } else if (code == "NetStream.Play.Complete" || code == "NetStream.Play.Stop" ||
               code == "NetStream.Play.UnpublishNotify") {
      r->stream_ended = true;
      RTMP_Close(r);
    } else if (code == "NetStream.Seek.Notify" || code == "NetStream.Pause.Notify" ||
               code == "NetStream.Unpause.Notify") {
      RTMP_Log(kRtmpLogDebug, "%s, %s at %d ms", "HandleInvoke", Shown(code).c_str(),
               r->pause_stamp);
    } else if (level == "error" && !r->playing) {
      // An error during set-up (a bad stream name, say) ends it rather than leaving the
      // owner to wait for a time-out.
      Fail(r, "Closing connection", code);
    }
  } else if (method == "onFCUnsubscribe") {
    r->stream_ended = r->playing;
    RTMP_Close(r);
  } else if (method == "playlist_ready") {
    RemovePending(r, "set_playlist", nullptr);
  }
}

// The body is a 16-bit event type followed by the event's data, for most events handled here a
// 32-bit value. A body too short for the type gives -1, which matches no case.
void HandleCtrl(RtmpClient* r, const RTMP_Message& msg) {
  const char* body = msg.body();
  const uint32_t size = msg.body_size;
  int type = size >= 2 ? AMF_DecodeInt16(body) : -1;
  RTMP_Log(kRtmpLogDebug, "%s, received ctrl. type: %d, len: %d", "HandleCtrl", type,
           static_cast<int>(size));
  // Six bytes are the type and one 32-bit value; with fewer the value is not read. Type 26 is kept
  // out because it is handled below, where a shorter body is enough.
  if (size > 5 && type != 26) {
    const uint32_t value = AMF_DecodeInt32(body + 2);
    const int v = static_cast<int>(value);
    switch (type) {
      case 0:
        RTMP_Log(kRtmpLogDebug, "%s, Stream Begin %d", "HandleCtrl", v);
        break;
      case 1:
        RTMP_Log(kRtmpLogDebug, "%s, Stream EOF %d", "HandleCtrl", v);
        // RTMP_SendPause sets 1 when it asks for a pause; the end of the stream's data then moves
        // it to 2. Without a pause under way the event changes nothing.
        if (r->pausing == 1) r->pausing = 2;
        break;
      case 2:
        RTMP_Log(kRtmpLogDebug, "%s, Stream Dry %d", "HandleCtrl", v);
        break;
      case 4:
        RTMP_Log(kRtmpLogDebug, "%s, Stream IsRecorded %d", "HandleCtrl", v);
        break;
      case 6:
        RTMP_Log(kRtmpLogDebug, "%s, Ping %d", "HandleCtrl", v);
        // The answer to a ping must return the server's value unchanged, so the unsigned original
        // is sent and not the signed copy made for the log.
        RTMP_SendUserControl(r, 7, value, 0);
        break;
      case 31:
        RTMP_Log(kRtmpLogDebug, "%s, Stream BufferEmpty %d", "HandleCtrl", v);
        break;
      case 32:
        RTMP_Log(kRtmpLogDebug, "%s, Stream BufferReady %d", "HandleCtrl", v);
        break;
      default:
        RTMP_Log(kRtmpLogDebug, "%s, Stream xx %d", "HandleCtrl", v);
        break;
    }
  }
  if (type == 26) {
    RTMP_Log(kRtmpLogDebug, "%s, SWFVerification ping received: ", "HandleCtrl");
    if (size > 2 && body[2] > 1) {
      RTMP_Log(kRtmpLogError,
               "%s: SWFVerification Type %d request not supported! Patches "
               "welcome...",
               "HandleCtrl", body[2]);
    }
    RTMP_Log(kRtmpLogError, "%s: Ignoring SWFVerification request, no CRYPTO support!",
             "HandleCtrl");
  }
}

// ---- Connecting ----

// Resolves `host` and takes `port` into the chosen address, whatever its family.
bool ResolveAddress(const std::string& host, int port, sockaddr_storage* addr,
                    socklen_t* addr_len) {
  addrinfo hints{};
  // Either address family will do, and the first result is the one used. The look-up is given no
  // service name, so the port in the result is unset and has to be written below.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0 || result == nullptr) {
    RTMP_Log(kRtmpLogError, "Problem accessing the DNS. (addr: %s)", host.c_str());
    return false;
  }
  bool ok = true;
  memset(addr, 0, sizeof(*addr));
  if (result->ai_family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(addr);
    memcpy(in6, result->ai_addr, sizeof(sockaddr_in6));
    // The port belongs in the IPv6 address itself: filling it from an IPv4 look-up would
    // leave this one at port 0.
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    *addr_len = sizeof(sockaddr_in6);
  } else if (result->ai_family == AF_INET) {
    auto* in4 = reinterpret_cast<sockaddr_in*>(addr);
    memcpy(in4, result->ai_addr, sizeof(sockaddr_in));
    in4->sin_port = htons(static_cast<uint16_t>(port));
    *addr_len = sizeof(sockaddr_in);
  } else {
    RTMP_Log(kRtmpLogError, "Problem accessing the DNS. (addr: %s)", host.c_str());
    ok = false;
  }
  freeaddrinfo(result);
  return ok;
}

// The SOCKS request has room for a four-byte address only, so IPv6 is not asked for. A dotted
// address is taken as it is, without a look-up.
bool ResolveIPv4(const std::string& host, in_addr* out) {
  if (inet_pton(AF_INET, host.c_str(), out) == 1) return true;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0 || result == nullptr) {
    RTMP_Log(kRtmpLogError, "Problem accessing the DNS. (addr: %s)", host.c_str());
    return false;
  }
  *out = reinterpret_cast<sockaddr_in*>(result->ai_addr)->sin_addr;
  freeaddrinfo(result);
  return true;
}

// Reads the descriptor's flags first so that only O_NONBLOCK changes and the others are kept.
bool SetBlocking(int fd, bool blocking) {
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0) {
    RTMP_Log(kRtmpLogError, "Error fcntl(..., F_GETFL) (%s)", strerror(errno));
    return false;
  }
  flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  if (fcntl(fd, F_SETFL, flags) < 0) {
    RTMP_Log(kRtmpLogError, "Error fcntl(..., F_SETFL) (%s)", strerror(errno));
    return false;
  }
  return true;
}

// Non-blocking connect bounded by kRtmpConnectTimeoutMs; 0 or an errno value.
int ConnectWithin(int fd, const sockaddr* addr, socklen_t len) {
  // A blocking connect could wait far longer than the limit; this way it returns at once and the
  // poll below bounds the wait. The descriptor is left non-blocking: on success Connect0 switches
  // it back, on failure it closes it.
  SetBlocking(fd, false);
  if (connect(fd, addr, len) == 0) return 0;
  int err = errno;
  if (err != EINPROGRESS) {
    RTMP_Log(kRtmpLogError, "Error connecting %d - %s", err, strerror(err));
    return err;
  }
  RTMP_Log(kRtmpLogDebug, "EINPROGRESS in connect() - selecting");
  pollfd pfd{};
  pfd.fd = fd;
  pfd.events = POLLOUT;
  int n;
  do {
    n = poll(&pfd, 1, kRtmpConnectTimeoutMs);
  } while (n < 0 && errno == EINTR);
  if (n == 0) {
    RTMP_Log(kRtmpLogError, "Timeout in select() - Cancelling!");
    return ETIMEDOUT;
  }
  if (n < 0) {
    err = errno;
    RTMP_Log(kRtmpLogError, "Error connecting %d - %s", err, strerror(err));
    return err;
  }
  // The socket also becomes writable when the connection attempt fails, so the poll alone does not
  // prove success; SO_ERROR holds the real outcome.
  int so_error = 0;
  socklen_t so_len = sizeof(so_error);
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &so_len) != 0) {
    err = errno;
    RTMP_Log(kRtmpLogError, "Error in getsockopt() %d - %s", err, strerror(err));
    return err;
  }
  if (so_error != 0) {
    RTMP_Log(kRtmpLogError, "Error in delayed connection() %d - %s", so_error, strerror(so_error));
    return so_error;
  }
  return 0;
}

// Speaks SOCKS version 4 over the connection to the proxy. The target's name is resolved on this
// side, since the request carries only an IPv4 address.
bool SocksNegotiate(RtmpClient* r) {
  in_addr target{};
  if (!ResolveIPv4(r->link.hostname, &target)) return false;
  const uint16_t port = static_cast<uint16_t>(r->link.port);
  // Version 4, command 1 (connect), then the port with its high byte first: 1935 is 0x078F, so the
  // bytes 0x07 and 0x8F. The address already is in network order and is copied unchanged; the last
  // zero ends an empty user id.
  char request[9] = {4, 1, static_cast<char>(port >> 8), static_cast<char>(port & 0xFF)};
  memcpy(request + 4, &target, 4);
  request[8] = 0;
  RTMP_Log(kRtmpLogDebug, "%s ... SOCKS negotiation", "SocksNegotiate");
  if (!WriteN(r, request, sizeof(request))) return false;
  char reply[8];
  if (ReadN(r, reply, sizeof(reply)) != sizeof(reply)) return false;
  // In a version 4 reply the first byte is 0 and the second is 0x5A when the request was granted;
  // other codes are refusals.
  if (reply[0] != 0 || reply[1] != 0x5A) {
    RTMP_Log(kRtmpLogError, "%s, SOCKS returned error code %d", "SocksNegotiate",
             static_cast<uint8_t>(reply[1]));
    return false;
  }
  return true;
}

// Opens the TCP connection to `addr`, which is the proxy if one is set. Up to the point where the
// descriptor is stored in the client, a failure closes the bare descriptor; after that the client
// owns it and RTMP_Close must do it.
bool Connect0(RtmpClient* r, const sockaddr* addr, socklen_t len) {
  r->sb.timed_out = false;
  r->pausing = 0;
  // This flag outlives a close so that the owner can read it, so a new connection has to clear it
  // or a later read failure would pass for a normal end of the stream.
  r->stream_ended = false;
  const int fd = socket(addr->sa_family, SOCK_STREAM, IPPROTO_TCP);
  if (fd < 0) {
    RTMP_Log(kRtmpLogError, "%s, failed to create socket. Error: %d", "RTMP_Connect0", errno);
    return false;
  }
  const int err = ConnectWithin(fd, addr, len);
  if (err != 0) {
    RTMP_Log(kRtmpLogError, "%s, failed to connect socket. %d (%s)", "RTMP_Connect0", err,
             strerror(err));
    close(fd);
    return false;
  }
  SetBlocking(fd, true);
  r->sb.socket = fd;
  // Drops bytes left unread from an earlier connection, which would otherwise be taken for the
  // start of this one.
  r->sb.start = 0;
  r->sb.size = 0;
  if (!r->link.socks_host.empty() && !SocksNegotiate(r)) {
    RTMP_Log(kRtmpLogError, "%s, SOCKS negotiation failed.", "RTMP_Connect0");
    RTMP_Close(r);
    return false;
  }
  timeval rcv{};
  rcv.tv_sec = r->link.timeout;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &rcv, sizeof(rcv)) != 0) {
    RTMP_Log(kRtmpLogError, "%s, Setting socket timeout to %ds failed!", "RTMP_Connect0",
             r->link.timeout);
  }
  const int send_ms = g_send_timeout_ms.load();
  timeval snd{};
  snd.tv_sec = send_ms / 1000;
  // The rest below a whole second, in microseconds: 2500 ms becomes 2 s and 500000 µs. A failure
  // to set either time-out is logged and the connection is kept.
  snd.tv_usec = (send_ms % 1000) * 1000;
  if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &snd, sizeof(snd)) != 0) {
    RTMP_Log(kRtmpLogError, "%s, Setting socket timeout to %ds failed!", "RTMP_Connect0",
             send_ms / 1000);
  }
  // SIGPIPE is suppressed on every send (MSG_NOSIGNAL); Linux has no socket option for it.
  RTMP_SetSendBuffering(fd);
  return true;
}

// The plain handshake: version byte and own block out in one write, the server's version and block
// in, that block echoed back, then the server's echo read. The order matters, as each side waits
// for the other's bytes. A short read or failed write ends it, while a different version or an
// echo that does not match is only logged.
bool HandShake(RtmpClient* r) {
  char c0c1[kRtmpHandshakeSize + 1];
  char* c1 = c0c1 + 1;
  c0c1[0] = 0x03;
  const uint32_t uptime = static_cast<uint32_t>(ProcessMillis());
  AMF_EncodeInt32(c1, c1 + 4, uptime);
  memset(c1 + 4, 0, 4);
  std::random_device seed;
  std::mt19937 rng(seed());
  // The first eight bytes are the time and four zeros; the remainder is random, which lets the
  // check at the end recognise the echo as this client's block.
  for (int i = 8; i < kRtmpHandshakeSize; ++i) c1[i] = static_cast<char>(rng());
  if (!WriteN(r, c0c1, sizeof(c0c1))) return false;

  char type = 0;
  if (ReadN(r, &type, 1) != 1) return false;
  RTMP_Log(kRtmpLogDebug, "%s: Type Answer   : %02X", "HandShake", static_cast<uint8_t>(type));
  if (type != c0c1[0]) {
    RTMP_Log(kRtmpLogWarning, "%s: Type mismatch: client sent %d, server answered %d", "HandShake",
             c0c1[0], type);
  }
  char s1[kRtmpHandshakeSize];
  if (ReadN(r, s1, kRtmpHandshakeSize) != kRtmpHandshakeSize) return false;
  RTMP_Log(kRtmpLogDebug, "%s: Server Uptime : %d", "HandShake",
           static_cast<int>(AMF_DecodeInt32(s1)));
  RTMP_Log(kRtmpLogDebug, "%s: FMS Version   : %d.%d.%d.%d", "HandShake",
           static_cast<uint8_t>(s1[4]), static_cast<uint8_t>(s1[5]), static_cast<uint8_t>(s1[6]),
           static_cast<uint8_t>(s1[7]));
  // The server expects its own block back unchanged, so `s1` must not be altered before this.
  if (!WriteN(r, s1, kRtmpHandshakeSize)) return false;
  char s2[kRtmpHandshakeSize];
  if (ReadN(r, s2, kRtmpHandshakeSize) != kRtmpHandshakeSize) return false;
  if (memcmp(s2, c1, kRtmpHandshakeSize) != 0) {
    RTMP_Log(kRtmpLogWarning, "%s, client signature does not match!", "HandShake");
  }
  return true;
}

// Takes an open socket through tunnel, handshake and first command; each failure closes and resets
// the client. A `first_msg` replaces the built-in connect command and is not recorded, so a result
// for it finds no pending call and does not start the set-up commands.
bool Connect1(RtmpClient* r, RTMP_Message* first_msg) {
  const int features = Features(Scheme(r));
  if (features & kRtmpFeatureSsl) {
    RTMP_Log(kRtmpLogError, "%s, no SSL/TLS support", "RTMP_Connect1");
    RTMP_Close(r);
    return false;
  }
  // Refused here: rtmpe would otherwise publish in the clear with the plain handshake, and
  // rtmpte would wait on its tunnel until the owner's time-out, saying nothing.
  if (features & kRtmpFeatureEnc) {
    RTMP_Log(kRtmpLogError, "%s, %s: no encrypted handshake support", "RTMP_Connect1",
             ProtocolText(Scheme(r)));
    RTMP_Close(r);
    return false;
  }
  // The tunnel must be open before the handshake, whose bytes already travel through it.
  if ((features & kRtmpFeatureHttp) && !RTMP_HttpOpen(r)) {
    RTMP_Log(kRtmpLogError, "%s, Could not connect for handshake", "RTMP_Connect1");
    RTMP_Close(r);
    return false;
  }
  RTMP_Log(kRtmpLogDebug, "%s, ... connected, handshaking", "RTMP_Connect1");
  if (!HandShake(r)) {
    RTMP_Log(kRtmpLogError, "%s, handshake failed.", "RTMP_Connect1");
    RTMP_Close(r);
    return false;
  }
  RTMP_Log(kRtmpLogDebug, "%s, handshaked", "RTMP_Connect1");
  const bool sent =
      first_msg != nullptr ? RTMP_SendPacket(r, first_msg, false) : SendConnectPacket(r);
  if (!sent) {
    RTMP_Log(kRtmpLogError, "%s, RTMP connect failed.", "RTMP_Connect1");
    RTMP_Close(r);
    return false;
  }
  return true;
}

}  // namespace

RtmpClientPtr RTMP_NewClient() { return std::make_unique<RtmpClient>(); }

// Takes ownership and destroys the client on return. It just closes the socket; a stream that
// should be unpublished or deleted on the server needs RTMP_Close first.
void RTMP_Free(RtmpClientPtr client) {
  if (client != nullptr) RTMPSockBuf_Close(&client->sb);
}

// Returns the whole client to its defaults, including the options and the interrupt, which
// RTMP_Close would keep. The socket is closed first because the assignment would lose its
// descriptor. The send statistics it clears are process-wide, so this also affects the figures of
// other clients.
void RTMP_SetDefaults(RtmpClient* r) {
  RTC_DCHECK_ONE_CALLER(r->caller_checker);
  RTMPSockBuf_Close(&r->sb);
  *r = RtmpClient();
  RTMP_ResetSendStats(kRtmpStatsWindowUs);
}

namespace {

// Every field of a connection goes back to its default, so a field added later is reset too.
// What the owner gave survives: the link parameters it set (those parsed from the URL are
// cleared), the interrupt and the buffer option; so do the end of a played stream and its
// metadata, which the owner reads after the close.
void ResetConnection(RtmpClient* r) {
  RtmpClient fresh;
  fresh.link = std::move(r->link);
  if (!fresh.link.tc_url_set) fresh.link.tc_url.clear();
  if (!fresh.link.app_set) fresh.link.app.clear();
  if (!fresh.link.playpath_set) fresh.link.playpath.clear();
  fresh.interrupt = r->interrupt;
  fresh.buffer_ms = r->buffer_ms;
  fresh.stream_id = -1;
  fresh.stream_ended = r->stream_ended;
  fresh.metadata = r->metadata;  // read after the end of the stream too; cleared by the next play
  *r = std::move(fresh);
}

}  // namespace

void RTMP_SetSendTimeout(int ms) { g_send_timeout_ms.store(ms); }

int RTMP_GetSendTimeout() { return g_send_timeout_ms.load(); }

void RTMP_SetInterruptCallback(RtmpClient* r, const RTMP_Interrupt& interrupt) {
  r->interrupt = interrupt;
}

namespace {

// Expects a variable named `log` in the function that uses it. The do-while makes the macro a
// single statement, so it can stand in an if/else without braces.
#define URL_LOG(...)                \
  do {                              \
    if (log) RTMP_Log(__VA_ARGS__); \
  } while (0)

// The scheme before "://" into the protocol; the host part after it, or null without one.
const char* ParseScheme(const char* url, RtmpUrlParts* parts, bool log) {
  // An unknown scheme is warned about but not refused: `protocol` keeps the default of
  // RtmpUrlParts, and the parse goes on behind the three characters of "://".
  const char* sep = strstr(url, "://");
  if (sep == nullptr) {
    URL_LOG(kRtmpLogError, "RTMP URL: No :// in url!");
    return nullptr;
  }
  const std::string scheme(url, sep - url);
  bool known = false;
  for (const ProtocolName& p : kProtocols) {
    if (strcasecmp(scheme.c_str(), p.name) == 0) {
      parts->protocol = p.protocol;
      known = true;
    }
  }
  if (known) {
    URL_LOG(kRtmpLogDebug, "Parsed protocol: %d", parts->protocol);
  } else {
    URL_LOG(kRtmpLogWarning, "Unknown protocol!\n");
  }
  return sep + 3;
}

// Host and optional port; what follows them, or null without a host.
const char* ParseHostAndPort(const char* host, RtmpUrlParts* parts, bool log) {
  // The host runs to the first colon or slash. One of more than 255 characters is left empty and
  // the parse continues; RTMP_ResolveAndConnect later refuses an empty host.
  const char* host_end = host + strcspn(host, ":/");
  const size_t host_len = host_end - host;
  if (host_len == 0) {
    URL_LOG(kRtmpLogWarning, "No hostname in URL!");
    return nullptr;
  }
  if (host_len > kMaxHostLength) {
    URL_LOG(kRtmpLogWarning, "Hostname exceeds 255 characters!");
  } else {
    parts->host.assign(host, host_len);
    URL_LOG(kRtmpLogDebug, "Parsed host    : %.*s", static_cast<int>(host_len), host);
  }
  const char* p = host_end;
  if (*p == ':') {
    ++p;
    char* digits_end = nullptr;
    // strtol also reports where the digits end, and the parse resumes there even if the port is
    // refused. For "host:70000/app" the port keeps its default and "/app" is what remains.
    const long port = strtol(p, &digits_end, 10);
    if (port > 65535 || port < 0) {
      URL_LOG(kRtmpLogWarning, "Invalid port number!");
    } else {
      parts->port = static_cast<int>(port);
    }
    p = digits_end;
  }
  return p;
}

// Length of the application at the start of `rest` (the text after the host's slash): up to
// a query with a server list, "ondemand", or up to the third, second or first slash.
size_t AppLength(const std::string& rest) {
  // With no special form the number of slashes decides: "live/stream" gives "live", "a/b/c" gives
  // "a/b", and "a/b/c/d" gives "a/b/c". Text without a slash is all application.
  const size_t q = rest.find('?');
  if (q != std::string::npos && rest.find("slist=") != std::string::npos) return q;
  if (StartsWith(rest, "ondemand/")) return 8;
  const size_t s1 = rest.find('/');
  const size_t s2 = s1 == std::string::npos ? s1 : rest.find('/', s1 + 1);
  const size_t s3 = s2 == std::string::npos ? s2 : rest.find('/', s2 + 1);
  return s3 != std::string::npos   ? s3
         : s2 != std::string::npos ? s2
         : s1 != std::string::npos ? s1
                                   : rest.size();
}

// The playpath as the server wants it: taken from a server-list query, with the container
// named by the extension before any query ("mp4:", "mp3:", ".flv" dropped), escapes decoded.
std::string PlaypathOf(std::string path) {
  // Cuts the value out of a query: "?slist=foo&x=1" becomes "foo". The 6 is the length of
  // "slist=".
  if (!path.empty() && path[0] == '?') {
    const size_t slist = path.find("slist=");
    if (slist != std::string::npos) {
      path = path.substr(slist + 6);
      path = path.substr(0, path.find('&'));
    }
  }
  // The extension is sought in front of the query, which itself is kept. "clip.mp4?k=1" becomes
  // "mp4:clip?k=1" and "song.flv" becomes "song". A path that already starts with the right prefix
  // is left as it is, extension included.
  const size_t query = path.find('?');
  const size_t stem_end = query == std::string::npos ? path.size() : query;
  if (stem_end >= 4) {
    const std::string ext = path.substr(stem_end - 4, 4);
    const char* prefix = nullptr;
    bool drop = false;
    if (strcasecmp(ext.c_str(), ".f4v") == 0 || strcasecmp(ext.c_str(), ".mp4") == 0) {
      prefix = "mp4:";
    } else if (strcasecmp(ext.c_str(), ".mp3") == 0) {
      prefix = "mp3:";
    } else if (strcasecmp(ext.c_str(), ".flv") == 0) {
      drop = true;
    }
    if (prefix != nullptr && !StartsWith(path, prefix)) {
      path = prefix + path.substr(0, stem_end - 4) + path.substr(stem_end);
    } else if (drop) {
      path = path.substr(0, stem_end - 4) + path.substr(stem_end);
    }
  }
  // Decoding comes last, so an escaped question mark or dot counts as part of the name and does
  // not affect the steps above.
  return DecodeEscapes(path, '%');
}

// Starts from fresh parts, so nothing of an earlier URL remains. It fails on a user part, a
// missing "://" or an empty host; a URL without an application is warned about and accepted.
bool SplitUrl(const char* url, RtmpUrlParts* parts, bool log) {
  *parts = RtmpUrlParts();
  URL_LOG(kRtmpLogDebug, "Parsing...");
  // RTMP has no place for a user part: read as the host it would send the push elsewhere, and
  // dropped it would leave the server without what the user meant it to check.
  if (rtc::StreamUrlHasUserPart(url)) {
    URL_LOG(kRtmpLogError,
            "RTMP URL: a user part (user:password@) is not supported; give the server's "
            "credentials in the stream name or query");
    return false;
  }
  const char* host = ParseScheme(url, parts, log);
  if (host == nullptr) return false;
  const char* p = ParseHostAndPort(host, parts, log);
  if (p == nullptr) return false;
  const char* slash = strchr(p, '/');
  if (slash == nullptr) {
    URL_LOG(kRtmpLogWarning, "No application or playpath in URL!");
    return true;
  }
  const char* rest = slash + 1;
  const std::string rest_text(rest);
  const size_t app_len = AppLength(rest_text);
  parts->app = rest_text.substr(0, app_len);
  parts->app_end = static_cast<int>(rest - url + app_len);
  URL_LOG(kRtmpLogDebug, "Parsed app     : %s", MaskQuery(parts->app).c_str());

  size_t path_at = app_len;
  // Only a slash is skipped here. A question mark stays, because PlaypathOf recognises a
  // server-list query by it.
  if (path_at < rest_text.size() && rest_text[path_at] == '/') ++path_at;
  if (path_at < rest_text.size()) parts->playpath = PlaypathOf(rest_text.substr(path_at));
  return true;
}

#undef URL_LOG

}  // namespace

bool RTMP_SplitUrl(const char* url, RtmpUrlParts* parts) { return SplitUrl(url, parts, true); }

// Returns false for an unknown name or a value the option cannot take, and the caller tells the
// two apart with FindOption. The `_set` flags mark what the owner chose; RTMP_ApplyUrl and the
// reset at close leave those values alone.
bool RTMP_SetNamedOption(RtmpClient* r, const char* name, const char* value) {
  RTC_DCHECK_ONE_CALLER(r->caller_checker);
  const OptionInfo* opt = FindOption(name);
  if (opt == nullptr) return false;
  RtmpLink& l = r->link;
  const std::string n = opt->name;
  switch (opt->type) {
    case kOptString: {
      struct Target {
        const char* name;
        std::string RtmpLink::*text;
        bool RtmpLink::*set;
      };
      static const Target kTargets[] = {
          {"socks", &RtmpLink::socks_host, nullptr},
          {"app", &RtmpLink::app, &RtmpLink::app_set},
          {"tcUrl", &RtmpLink::tc_url, &RtmpLink::tc_url_set},
          {"pageUrl", &RtmpLink::page_url, nullptr},
          {"swfUrl", &RtmpLink::swf_url, nullptr},
          {"flashver", &RtmpLink::flash_ver, nullptr},
          {"playpath", &RtmpLink::playpath0, &RtmpLink::playpath_set},
          {"subscribe", &RtmpLink::subscribe_path, nullptr},
          {"jtv", &RtmpLink::usher_token, nullptr},
          {"token", &RtmpLink::token, nullptr},
          {"pubUser", &RtmpLink::pub_user, nullptr},
          {"pubPasswd", &RtmpLink::pub_passwd, nullptr},
      };
      for (const Target& t : kTargets) {
        if (n != t.name) continue;
        l.*t.text = value;
        if (t.set != nullptr) l.*t.set = true;
      }
      // The table stores the value in `playpath0`; the commands send `playpath`, so it has to be
      // set as well.
      if (n == "playpath") l.playpath = value;
      if (n == "socks") return ParseSocks(&l);
      return true;
    }
    case kOptInt: {
      // Base 0 accepts prefixes: "0x10" is 16 and "010" is 8. Text that does not start with a
      // number reads as 0.
      const int v = static_cast<int>(strtol(value, nullptr, 0));
      if (n == "swfAge") l.swf_age = v;
      if (n == "start") l.seek_time = v;
      if (n == "stop") l.stop_time = v;
      if (n == "buffer") r->buffer_ms = v;
      if (n == "timeout") l.timeout = v;
      return true;
    }
    case kOptBool: {
      const bool on = strcasecmp(value, "1") == 0 || strcasecmp(value, "on") == 0 ||
                      strcasecmp(value, "yes") == 0 || strcasecmp(value, "true") == 0;
      const int flag = n == "swfVfy"     ? kRtmpLinkSwfVerify
                       : n == "playlist" ? kRtmpLinkPlaylist
                                         : kRtmpLinkLive;
      if (on) l.flags |= flag;
      return true;
    }
    case kOptConn:
      return ParseConn(&l, value);
  }
  return false;
}

// Takes a URL, optionally followed by "name=value" options separated by spaces. The options are
// applied first, so that their `_set` flags already hold when the URL's own values are considered.
// A space inside a value is written as "\20". When a later option or the URL is refused, the
// options applied before it stay in force.
bool RTMP_ApplyUrl(RtmpClient* r, const char* url) {
  RTC_DCHECK_ONE_CALLER(r->caller_checker);
  if (url == nullptr) return false;
  std::string text(url);
  const size_t space = text.find(' ');
  if (space != std::string::npos) {
    std::string options = text.substr(space + 1);
    text.resize(space);
    size_t pos = 0;
    while (pos < options.size()) {
      while (pos < options.size() && options[pos] == ' ') ++pos;
      if (pos >= options.size()) break;
      size_t end = options.find(' ', pos);
      if (end == std::string::npos) end = options.size();
      const std::string pair = options.substr(pos, end - pos);
      pos = end;
      // Splits at the first equals sign, so the value may contain more of them.
      const size_t eq = pair.find('=');
      if (eq == std::string::npos) {
        RTMP_Log(kRtmpLogError, "Missing '=' in option list");
        return false;
      }
      const std::string key = pair.substr(0, eq);
      const std::string value = DecodeEscapes(pair.substr(eq + 1), '\\');
      if (!RTMP_SetNamedOption(r, key.c_str(), value.c_str())) {
        if (FindOption(key.c_str()) != nullptr) {
          // The value may be a credential: name the option only.
          RTMP_Log(kRtmpLogError, "Invalid value for option %s", key.c_str());
        } else {
          RTMP_Log(kRtmpLogError, "Unknown option %s", key.c_str());
          LogOptionList();
        }
        return false;
      }
    }
  }
  RtmpUrlParts parts;
  if (!RTMP_SplitUrl(text.c_str(), &parts)) return false;
  RtmpLink& l = r->link;
  // Replaces the scheme but keeps the write flag, so RTMP_MarkPublisher may be called before or
  // after this.
  l.protocol = (l.protocol & kRtmpFeatureWrite) | parts.protocol;
  l.hostname = parts.host;
  l.port = parts.port;
  if (!l.playpath_set) {
    l.playpath = parts.playpath;
    l.playpath0 = parts.playpath;
  }
  if (!l.app_set) l.app = parts.app;
  const int features = Features(parts.protocol);
  if (l.port == 0) {
    l.port = (features & kRtmpFeatureSsl)    ? 443
             : (features & kRtmpFeatureHttp) ? 80
                                             : kRtmpDefaultPort;
  }
  if (!l.tc_url_set) {
    // With the application taken from the URL, the tcUrl is simply the URL up to its end, in the
    // user's own spelling. If the owner set another application, or the URL has none, it is put
    // together from the parts, with the port written out.
    if (!l.app_set && parts.app_end >= 0) {
      l.tc_url = text.substr(0, parts.app_end);
    } else {
      char buf[1024];
      snprintf(buf, sizeof(buf), "%s://%s:%d/%s", ProtocolText(parts.protocol), l.hostname.c_str(),
               l.port, l.app.c_str());
      l.tc_url = buf;
    }
  }
  return true;
}

// To be called before connecting: the connect command and the handling of its result both depend
// on the flag. The flag is part of the link, so it survives RTMP_Close.
void RTMP_MarkPublisher(RtmpClient* r) { r->link.protocol |= kRtmpFeatureWrite; }

// Success means that the connect command was sent, not that the server accepted it;
// RTMP_AwaitPublishing reads the answers.
bool RTMP_ResolveAndConnect(RtmpClient* r, RTMP_Message* first_msg) {
  RTC_DCHECK_ONE_CALLER(r->caller_checker);
  const RtmpLink& l = r->link;
  if (l.hostname.empty()) {
    RTMP_Log(kRtmpLogError, "%s, no host to connect to", "RTMP_ResolveAndConnect");
    return false;
  }
  sockaddr_storage addr;
  socklen_t addr_len = 0;
  const bool via_socks = !l.socks_host.empty();
  // With a proxy the connection goes to the proxy's address, and the real target is named in the
  // SOCKS request afterwards.
  if (!ResolveAddress(via_socks ? l.socks_host : l.hostname, via_socks ? l.socks_port : l.port,
                      &addr, &addr_len)) {
    return false;
  }
  if (!Connect0(r, reinterpret_cast<sockaddr*>(&addr), addr_len)) return false;
  r->send_acks = true;
  return Connect1(r, first_msg);
}

// Serves players as well: it reads and handles messages until `playing` is set, or returns false
// once the socket is gone. `seek_time` applies to a player only and must be in place before the
// play command, which is sent from inside this loop.
bool RTMP_AwaitPublishing(RtmpClient* r, int seek_time) {
  RTC_DCHECK_ONE_CALLER(r->caller_checker);
  if (seek_time > 0 && !Publishing(r)) r->link.seek_time = seek_time;
  RTMP_Message msg;
  while (!r->playing) {
    // Handling a message may have closed the client, so the socket is checked again before each
    // read.
    if (!RTMP_HasSocket(r)) return false;
    if (!RTMP_ReadPacket(r, &msg)) return false;
    // One read takes one chunk, so a longer message needs several passes before it can be handled.
    if (!msg.complete()) continue;
    if (msg.type == kRtmpMsgAudio || msg.type == kRtmpMsgVideo || msg.type == kRtmpMsgInfo) {
      RTMP_Log(kRtmpLogWarning, "Received FLV packet before play()! Ignoring.");
      continue;
    }
    RTMP_ClientPacket(r, &msg);
  }
  return r->playing;
}

bool RTMP_HasSocket(const RtmpClient* r) { return r->sb.socket >= 0; }

// The order is fixed: stream commands while the connection is open, the end of the HTTP tunnel,
// the socket, then the reset. Without a socket nothing is sent, so a second call does no harm to
// the session. The reset drops what came from the URL, so a new connection needs RTMP_ApplyUrl
// again.
void RTMP_Close(RtmpClient* r) {
  RTC_DCHECK_ONE_CALLER(r->caller_checker);
  RTMP_Log(kRtmpLogDebug, "RTMP_Close");
  RTMP_Log(kRtmpLogDebug, "Close Internal, reconnect %d", 0);
  if (RTMP_HasSocket(r) && r->stream_id > 0) {
    const int stream_id = r->stream_id;
    // Cleared ahead of the sends, so a close entered again from a failing send does not repeat
    // these commands.
    r->stream_id = 0;
    if (Publishing(r)) SendStreamCommand(r, "FCUnpublish", false);
    SendDeleteStream(r, stream_id);
  }
  if (RTMP_HasSocket(r) && !r->http_client_id.empty()) RTMP_HttpClose(r);
  RTMPSockBuf_Close(&r->sb);
  ResetConnection(r);
}

// Expects a complete message and returns true only if it queued at least one tag. The body pointer
// may be null when the size is 0, so each case checks the size before it reads, or leaves that to
// the function it calls.
bool RTMP_ClientPacket(RtmpClient* r, RTMP_Message* msg) {
  RTC_DCHECK_ONE_CALLER(r->caller_checker);
  const char* body = msg->body();
  const uint32_t size = msg->body_size;
  // Media is only taken once playing has started; a publisher takes none.
  const bool take_media = r->playing && !Publishing(r);
  bool media = false;
  switch (msg->type) {
    case kRtmpMsgChunkSize:
      if (size >= 4) {
        // Held in 64 bits so that the comparison cannot wrap: 0x80000000 stays 2147483648 and
        // exceeds the upper bound, where a 32-bit int would turn it negative.
        const int64_t chunk = AMF_DecodeInt32(body);
        // Bound the chunk size: 0 from the server would make the reader loop forever.
        if (chunk < kRtmpMinChunkSize || chunk > kRtmpMaxChunkSize) {
          RTMP_Log(kRtmpLogError, "%s, invalid chunk size %lld from server, closing",
                   "RTMP_ClientPacket", static_cast<long long>(chunk));
          // Closes the socket alone: no commands are sent and the session state stays. The read
          // loops notice through RTMP_HasSocket.
          RTMPSockBuf_Close(&r->sb);
          break;
        }
        r->in_chunk_size = static_cast<int>(chunk);
        RTMP_Log(kRtmpLogDebug, "%s, received: chunk size change to %d", "RTMP_ClientPacket",
                 r->in_chunk_size);
      }
      break;
    case kRtmpMsgBytesRead:
      RTMP_Log(kRtmpLogDebug, "%s, received: bytes read report", "RTMP_ClientPacket");
      break;
    case kRtmpMsgControl:
      HandleCtrl(r, *msg);
      break;
    case kRtmpMsgServerBw:
      if (size >= 4) {
        r->server_bw = static_cast<int>(AMF_DecodeInt32(body));
        RTMP_Log(kRtmpLogDebug, "%s: server BW = %d", "RTMP_ClientPacket", r->server_bw);
      }
      break;
    case kRtmpMsgClientBw:
      if (size >= 4) {
        // Clamped: a window of 0, or one of 2^31 and above (negative as int), would make the
        // reader acknowledge after every read.
        r->client_bw = static_cast<int>(
            std::clamp(AMF_DecodeInt32(body), kRtmpMinClientWindow, kRtmpMaxClientWindow));
        // The limit type is an optional fifth byte; 255 records that the server left it out.
        r->client_bw2 = size > 4 ? static_cast<uint8_t>(body[4]) : 255;
        RTMP_Log(kRtmpLogDebug, "%s: client BW = %d %d", "RTMP_ClientPacket", r->client_bw,
                 r->client_bw2);
      }
      break;
    case kRtmpMsgInfo:
      RTMP_Log(kRtmpLogDebug, "%s, received: notify %u bytes", "RTMP_ClientPacket", size);
      if (take_media) {
        HandleMetadata(r, body, size);
        media = QueueTag(r, *msg);
      }
      break;
    case kRtmpMsgAudio:
    case kRtmpMsgVideo:
      if (take_media) {
        r->media_channel = msg->channel;
        r->media_stamp = msg->timestamp;
        media = QueueTag(r, *msg);
      } else {
        RTMP_Log(kRtmpLogDebug, "%s, received: media type 0x%02x, %u bytes, ignored",
                 "RTMP_ClientPacket", msg->type, size);
      }
      break;
    case kRtmpMsgAggregate:
      if (take_media) {
        // The queue may already hold tags, so its growth shows whether this message added any. If
        // the split fails the queue is unchanged and the result is false.
        const size_t before = r->tags.size();
        std::vector<RtmpMediaTag> tags;
        if (RTMP_SplitAggregate(body, size, msg->timestamp, &tags)) {
          for (RtmpMediaTag& t : tags) {
            // The metadata must be read before the move below takes the tag's body away.
            if (t.type == kRtmpMsgInfo)
              HandleMetadata(r, reinterpret_cast<const char*>(t.body.data()),
                             static_cast<uint32_t>(t.body.size()));
            r->tags.push_back(std::move(t));
          }
        }
        media = r->tags.size() > before;
        if (media) {
          r->media_channel = msg->channel;
          r->media_stamp = r->tags.back().timestamp;
        }
      } else {
        RTMP_Log(kRtmpLogDebug, "%s, received: media type 0x%02x, %u bytes, ignored",
                 "RTMP_ClientPacket", msg->type, size);
      }
      break;
    case kRtmpMsgFlexStreamSend:
      RTMP_Log(kRtmpLogDebug, "%s, flex stream send, size %u bytes, not supported, ignoring",
               "RTMP_ClientPacket", size);
      break;
    case kRtmpMsgFlexSharedObject:
      RTMP_Log(kRtmpLogDebug, "%s, flex shared object, size %u bytes, not supported, ignoring",
               "RTMP_ClientPacket", size);
      break;
    case kRtmpMsgSharedObject:
      RTMP_Log(kRtmpLogDebug, "%s, shared object, not supported, ignoring", "RTMP_ClientPacket");
      break;
    case kRtmpMsgFlexMessage:
      RTMP_Log(kRtmpLogDebug, "%s, flex message, size %u bytes, not fully supported",
               "RTMP_ClientPacket", size);
      // The command follows one leading byte, which is skipped; the remainder is handled like an
      // ordinary invoke.
      if (size > 1) HandleInvoke(r, body + 1, size - 1);
      break;
    case kRtmpMsgInvoke:
      RTMP_Log(kRtmpLogDebug, "%s, received: invoke %u bytes", "RTMP_ClientPacket", size);
      HandleInvoke(r, body, size);
      break;
    default:
      RTMP_Log(kRtmpLogDebug, "%s, unknown packet type received: 0x%02x", "RTMP_ClientPacket",
               msg->type);
      break;
  }
  return media;
}

// Sent on the played stream, so it needs a player whose createStream was answered. The state is
// changed before the command goes out, and the call is not recorded: progress shows in `pausing`,
// which HandleCtrl moves on.
bool RTMP_SendPause(RtmpClient* r, bool pause, int time_ms) {
  RTC_DCHECK_ONE_CALLER(r->caller_checker);
  if (Publishing(r) || r->stream_id <= 0) {
    RTMP_Log(kRtmpLogError, "%s, no played stream to pause", "RTMP_SendPause");
    return false;
  }
  RTMP_Log(kRtmpLogDebug, "%s, %d, pauseTime=%d", "RTMP_SendPause", pause ? 1 : 0, time_ms);
  r->pausing = pause ? 1 : 0;
  r->pause_stamp = time_ms;
  Command cmd(r, "pause", 0);
  cmd.Null();
  if (cmd.pos() != nullptr) cmd.pos() = AMF_EncodeBoolean(cmd.pos(), cmd.end(), pause);
  cmd.Number(time_ms);
  return cmd.Send(8, kRtmpHeaderLarge, r->stream_id, 0, false);
}

// Returns 1 with a tag, 0 after a normal end of the stream and -1 on an error or for a publisher.
// The socket is read only while the queue is empty, so the tags of an aggregate are all handed out
// first and a close during a read here finds no tag waiting.
int RTMP_ReadTag(RtmpClient* r, RtmpMediaTag* tag) {
  RTC_DCHECK_ONE_CALLER(r->caller_checker);
  if (Publishing(r)) {
    RTMP_Log(kRtmpLogError, "%s, a publishing client reads no tags", "RTMP_ReadTag");
    return -1;
  }
  RTMP_Message msg;
  while (r->tags.empty()) {
    // The server's end of the stream closes the client from inside RTMP_ClientPacket;
    // `stream_ended` survives that close and separates it from a lost connection.
    if (!RTMP_HasSocket(r)) return r->stream_ended ? 0 : -1;
    if (!RTMP_ReadPacket(r, &msg)) return r->stream_ended ? 0 : -1;
    if (msg.complete()) RTMP_ClientPacket(r, &msg);
  }
  *tag = std::move(r->tags.front());
  r->tags.pop_front();
  return 1;
}

// Type 3 carries a stream id and a buffer length, 2 + 4 + 4 = 10 bytes; other types carry one
// value, 2 + 4 = 6 bytes, and `value2` is ignored.
bool RTMP_SendUserControl(RtmpClient* r, int type, uint32_t value, uint32_t value2) {
  RTC_DCHECK_ONE_CALLER(r->caller_checker);
  RTMP_Message msg;
  const uint32_t size = type == 3 ? 10 : 6;
  if (!RTMP_AllocMessage(&msg, size)) return false;
  msg.channel = 2;
  msg.header_type = kRtmpHeaderMedium;
  msg.type = kRtmpMsgControl;
  char* body = msg.body();
  char* end = body + size;
  char* p = AMF_EncodeInt16(body, end, static_cast<uint16_t>(type));
  p = AMF_EncodeInt32(p, end, value);
  if (type == 3) AMF_EncodeInt32(p, end, value2);
  return RTMP_SendPacket(r, &msg, false);
}
