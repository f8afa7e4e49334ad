#include "rtmp/rtmp_chunk_stream.h"

#include <errno.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "rtmp/amf.h"
#include "rtmp/rtmp_client.h"
#include "rtmp/rtmp_io_internal.h"
#include "rtmp/rtmp_log.h"

namespace {

constexpr int kHeaderSizes[4] = {12, 8, 4, 1};

// Bytes go through the HTTP tunnel once "open" has given a client id; before that (SOCKS
// negotiation, the open itself) they go straight to the socket.
bool TunnelOpen(const RtmpClient* r) { return !r->http_client_id.empty(); }
constexpr int kWriteAttempts = 4;

int64_t SteadyMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Process-wide send statistics; updates take the lock, the averages are read lock-free.
struct SendStats {
  std::mutex lock;
  int64_t unsent_sum = 0;
  int64_t duration_sum = 0;
  int64_t count = 0;
  int64_t window_start = 0;
  int64_t window_us = kRtmpStatsWindowUs;
  std::atomic<int32_t> avg_unsent{0};
  std::atomic<int32_t> avg_duration{0};
  // Bytes handed to sockets, and of those the ones no longer queued in them at the last send.
  std::atomic<int64_t> written{0};
  std::atomic<int64_t> delivered{0};
  std::atomic<int64_t (*)()> clock{&SteadyMicros};
};

SendStats& Stats() {
  static SendStats stats;
  return stats;
}

void RecordSend(int64_t unsent, int64_t start_us, int64_t end_us) {
  SendStats& s = Stats();
  std::lock_guard<std::mutex> guard(s.lock);
  s.unsent_sum += unsent;
  if (s.window_start == 0) s.window_start = start_us;
  s.duration_sum += end_us - start_us;
  ++s.count;
  if (end_us - s.window_start >= s.window_us) {
    s.avg_unsent.store(static_cast<int32_t>(s.unsent_sum / s.count));
    s.avg_duration.store(static_cast<int32_t>(s.duration_sum / s.count));
    s.unsent_sum = 0;
    s.duration_sum = 0;
    s.count = 0;
    s.window_start = 0;
  }
}

// Basic header: ids below 64 in one byte, up to 319 in two, the rest in three.
int WriteBasicHeader(char* out, uint8_t type, int32_t channel) {
  const char fmt = static_cast<char>(type << 6);
  if (channel < 64) {
    out[0] = static_cast<char>(fmt | channel);
    return 1;
  }
  const int32_t id = channel - 64;
  if (channel < 320) {
    out[0] = fmt;
    out[1] = static_cast<char>(id);
    return 2;
  }
  out[0] = static_cast<char>(fmt | 1);
  out[1] = static_cast<char>(id & 0xFF);
  out[2] = static_cast<char>(id >> 8);
  return 3;
}

void EncodeInt32LE(char* out, int32_t value) {
  const uint32_t v = static_cast<uint32_t>(value);
  out[0] = static_cast<char>(v);
  out[1] = static_cast<char>(v >> 8);
  out[2] = static_cast<char>(v >> 16);
  out[3] = static_cast<char>(v >> 24);
}

int32_t DecodeInt32LE(const char* data) {
  const auto* p = reinterpret_cast<const uint8_t*>(data);
  return static_cast<int32_t>(uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) |
                              (uint32_t{p[3]} << 24));
}

// Records a command in the pending calls: method name and transaction id.
void RecordInvoke(RtmpClient* r, const RTMP_Message& msg, bool record) {
  const char* body = msg.body();
  const int size = static_cast<int>(msg.body_size);
  if (size < 3 || body[0] != kAmfString) return;
  AmfText method = AMF_DecodeString(body + 1);
  if (3 + method.len > size) return;
  RTMP_Log(kRtmpLogDebug, "Invoking %.*s", method.len, method.data ? method.data : "");
  if (!record) return;
  const int txn_at = 3 + method.len;
  if (txn_at + 9 > size || body[txn_at] != kAmfNumber) return;
  RtmpPendingCall call;
  call.name.assign(method.data ? method.data : "", method.len);
  call.txn = static_cast<int>(AMF_DecodeNumber(body + txn_at + 1));
  if (r->pending.capacity() == r->pending.size()) r->pending.reserve(r->pending.size() + 16);
  r->pending.push_back(std::move(call));
}

}  // namespace

bool RTMP_AllocMessage(RTMP_Message* msg, uint32_t size) {
  if (size > kRtmpMaxBodySize) return false;
  msg->storage.assign(kRtmpMaxHeaderSize + size, 0);
  msg->body_size = size;
  msg->bytes_read = 0;
  return true;
}

void RTMP_FreeMessage(RTMP_Message* msg) {
  msg->storage.clear();
  msg->storage.shrink_to_fit();
}

namespace {

// What the peer needs to read the next chunk header: the header type actually used and the
// timestamp field it carries (absolute or delta).
struct OutgoingHeader {
  uint8_t type = kRtmpHeaderLarge;
  uint32_t ts_field = 0;
  bool extended = false;
};

bool ValidOutgoing(const RTMP_Message& msg) {
  return msg.channel >= 2 && msg.channel <= kRtmpMaxChannel && msg.body_size <= kRtmpMaxBodySize &&
         (msg.body_size == 0 || msg.storage.size() >= kRtmpMaxHeaderSize + msg.body_size);
}

// Shrinks the requested header type where the previous message on the channel allows it.
OutgoingHeader ChooseHeader(const RtmpSentHeader& prev, const RTMP_Message& msg) {
  OutgoingHeader out;
  out.type = msg.header_type;
  out.ts_field = msg.timestamp;
  if (prev.valid && out.type != kRtmpHeaderLarge) {
    if (out.type == kRtmpHeaderMedium && prev.body_size == msg.body_size && prev.type == msg.type) {
      out.type = kRtmpHeaderSmall;
    }
    out.ts_field = msg.timestamp - prev.timestamp;
    // A type-3 header makes the peer apply the previous delta again, so only a message with
    // that same delta may drop its timestamp; otherwise the peer's timestamps would drift.
    if (out.type == kRtmpHeaderSmall && out.ts_field == prev.delta) out.type = kRtmpHeaderMinimum;
  }
  out.extended = out.ts_field >= kRtmpExtendedTimestamp;
  return out;
}

// The first chunk's header; its size.
int WriteFirstHeader(char (&header)[kRtmpMaxHeaderSize], const OutgoingHeader& h,
                     const RTMP_Message& msg) {
  char* const end = header + sizeof(header);
  char* p = header + WriteBasicHeader(header, h.type, msg.channel);
  if (h.type <= kRtmpHeaderSmall) {
    p = AMF_EncodeInt24(p, end, h.extended ? kRtmpExtendedTimestamp : h.ts_field);
  }
  if (h.type <= kRtmpHeaderMedium) {
    p = AMF_EncodeInt24(p, end, msg.body_size);
    *p++ = static_cast<char>(msg.type);
  }
  if (h.type == kRtmpHeaderLarge) {
    EncodeInt32LE(p, msg.stream_id);
    p += 4;
  }
  if (h.extended) p = AMF_EncodeInt32(p, end, h.ts_field);
  return static_cast<int>(p - header);
}

// Writes the body in chunks of the negotiated size, all in one write: a body that fits one chunk
// goes from where it lies (its header in the room in front of it, the bytes it covered put
// back); a longer one is gathered, chunk headers and pieces, in the client's reused buffer. One
// write per message rather than per chunk: at the default 128-byte chunks a video frame would
// cost dozens of sends.
bool WriteChunks(RtmpClient* r, RTMP_Message* msg, const OutgoingHeader& h) {
  char first_header[kRtmpMaxHeaderSize];
  const int first_size = WriteFirstHeader(first_header, h, *msg);
  char cont_header[8];
  int cont_size = WriteBasicHeader(cont_header, kRtmpHeaderMinimum, msg->channel);
  if (h.extended) {
    AMF_EncodeInt32(cont_header + cont_size, cont_header + sizeof(cont_header), h.ts_field);
    cont_size += 4;
  }

  if (msg->storage.size() < kRtmpMaxHeaderSize) msg->storage.resize(kRtmpMaxHeaderSize);
  char* body = msg->storage.data() + kRtmpMaxHeaderSize;
  const uint32_t chunk_size = static_cast<uint32_t>(r->out_chunk_size);
  if (msg->body_size <= chunk_size) {
    // One chunk: written from where it lies.
    char* start = body - first_size;
    char saved[kRtmpMaxHeaderSize];
    memcpy(saved, start, first_size);
    memcpy(start, first_header, first_size);
    const bool ok = WriteN(r, start, first_size + static_cast<int>(msg->body_size));
    memcpy(start, saved, first_size);
    return ok;
  }
  std::vector<char>& assembled = r->out_assembly;
  assembled.clear();
  uint32_t offset = 0;
  do {
    const uint32_t piece = std::min(msg->body_size - offset, chunk_size);
    const char* chunk_header = offset == 0 ? first_header : cont_header;
    const int chunk_hsize = offset == 0 ? first_size : cont_size;
    assembled.insert(assembled.end(), chunk_header, chunk_header + chunk_hsize);
    assembled.insert(assembled.end(), body + offset, body + offset + piece);
    offset += piece;
  } while (offset < msg->body_size);
  return WriteN(r, assembled.data(), static_cast<int>(assembled.size()));
}

// The first chunk's header and the body, in hex. Command bodies stay out: connect carries the
// tcUrl and app with their query, publish the stream key.
void DumpMessage(const RTMP_Message& msg, const OutgoingHeader& h) {
  char header[kRtmpMaxHeaderSize];
  const int header_size = WriteFirstHeader(header, h, msg);
  RTMP_Log(kRtmpLogDebug2, "header:");
  RTMP_LogHex(kRtmpLogDebug2, reinterpret_cast<const uint8_t*>(header), header_size);
  if (msg.type == kRtmpMsgInvoke || msg.type == kRtmpMsgFlexMessage) {
    RTMP_Log(kRtmpLogDebug2, "body: %u bytes of a command, not dumped", msg.body_size);
    return;
  }
  RTMP_Log(kRtmpLogDebug2, "body:");
  RTMP_LogHex(kRtmpLogDebug2, reinterpret_cast<const uint8_t*>(msg.body()), msg.body_size);
}

}  // namespace

bool RTMP_SendPacket(RtmpClient* r, RTMP_Message* msg, bool record) {
  RTC_DCHECK_ONE_CALLER(r->caller_checker);
  if (!ValidOutgoing(*msg)) {
    RTMP_Log(kRtmpLogError, "%s, invalid message: channel %d, size %u", "RTMP_SendPacket",
             msg->channel, msg->body_size);
    return false;
  }
  if (msg->header_type > kRtmpHeaderMinimum) {
    RTMP_Log(kRtmpLogError, "sanity failed!! trying to send header of type: 0x%02x.",
             msg->header_type);
    return false;
  }
  if (static_cast<size_t>(msg->channel) >= r->out_channels.size()) {
    r->out_channels.resize(msg->channel + 10);
  }
  RtmpSentHeader& prev = r->out_channels[msg->channel];
  const OutgoingHeader h = ChooseHeader(prev, *msg);
  RTMP_Log(kRtmpLogDebug2, "%s: fd=%d, size=%d", "RTMP_SendPacket", r->sb.socket,
           static_cast<int>(msg->body_size));
  if (RTMP_LogHexDumpEnabled()) DumpMessage(*msg, h);
  if (!WriteChunks(r, msg, h)) return false;

  if (msg->type == kRtmpMsgInvoke) RecordInvoke(r, *msg, record);
  // The peer derives the delta of a later type-3 message from the last explicit field.
  if (h.type != kRtmpHeaderMinimum) prev.delta = h.ts_field;
  prev.valid = true;
  prev.type = msg->type;
  prev.body_size = msg->body_size;
  prev.timestamp = msg->timestamp;
  return true;
}

namespace {

// The basic header: the header type and the chunk stream id (one, two or three bytes).
bool ReadBasicHeader(RtmpClient* r, uint8_t* type, int32_t* channel) {
  char b[3];
  if (ReadN(r, b, 1) != 1) {
    RTMP_Log(kRtmpLogError, "%s, failed to read RTMP packet header", "RTMP_ReadPacket");
    return false;
  }
  *type = static_cast<uint8_t>(b[0]) >> 6;
  *channel = b[0] & 0x3F;
  if (*channel == 0) {
    if (ReadN(r, b + 1, 1) != 1) {
      RTMP_Log(kRtmpLogError, "%s, failed to read RTMP packet header 2nd byte", "RTMP_ReadPacket");
      return false;
    }
    *channel = static_cast<uint8_t>(b[1]) + 64;
  } else if (*channel == 1) {
    if (ReadN(r, b + 1, 2) != 2) {
      RTMP_Log(kRtmpLogError, "%s, failed to read RTMP packet header 3nd byte", "RTMP_ReadPacket");
      return false;
    }
    *channel = (static_cast<uint8_t>(b[2]) << 8) + static_cast<uint8_t>(b[1]) + 64;
    RTMP_Log(kRtmpLogDebug, "%s, m_nChannel: %0x", "RTMP_ReadPacket", *channel);
  }
  return true;
}

// The rest of the chunk header into the stream's state: size and type when given, the
// timestamp (absolute or delta, extended when the field says so).
bool ReadMessageHeader(RtmpClient* r, RtmpChannelState* state, uint8_t type) {
  RTMP_Message& cur = state->msg;
  char hbuf[kRtmpMaxHeaderSize];
  const int rest = kHeaderSizes[type] - 1;
  if (rest > 0 && ReadN(r, hbuf, rest) != rest) {
    RTMP_Log(kRtmpLogError, "%s, failed to read RTMP packet header. type: %x", "RTMP_ReadPacket",
             type);
    return false;
  }
  uint32_t ts_field = 0;
  if (type <= kRtmpHeaderSmall) {
    ts_field = AMF_DecodeInt24(hbuf);
    state->extended = ts_field == kRtmpExtendedTimestamp;
  }
  if (type <= kRtmpHeaderMedium) {
    cur.body_size = AMF_DecodeInt24(hbuf + 3);
    cur.type = static_cast<uint8_t>(hbuf[6]);
    cur.bytes_read = 0;
    cur.storage.clear();
  }
  if (type == kRtmpHeaderLarge) cur.stream_id = DecodeInt32LE(hbuf + 7);
  if (state->extended) {
    char ext[4];
    if (ReadN(r, ext, 4) != 4) {
      RTMP_Log(kRtmpLogError, "%s, failed to read extended timestamp", "RTMP_ReadPacket");
      return false;
    }
    if (type <= kRtmpHeaderSmall || cur.bytes_read == 0) ts_field = AMF_DecodeInt32(ext);
  }
  if (type <= kRtmpHeaderSmall) state->delta = ts_field;
  if (cur.bytes_read == 0) {
    // A message starts: type 0 carries the absolute time, the others a delta.
    cur.has_abs_timestamp = type == kRtmpHeaderLarge;
    cur.timestamp = cur.has_abs_timestamp ? ts_field : state->last_timestamp + state->delta;
    state->last_timestamp = cur.timestamp;
  }
  return true;
}

// This chunk's piece of the body.
bool ReadChunkBody(RtmpClient* r, RTMP_Message* cur) {
  const uint32_t remaining = cur->body_size - cur->bytes_read;
  const uint32_t piece = std::min<uint32_t>(remaining, static_cast<uint32_t>(r->in_chunk_size));
  if (piece == 0) return true;
  // The body grows as its chunks arrive, so a forged size costs no memory up front.
  cur->storage.resize(kRtmpMaxHeaderSize + cur->bytes_read + piece);
  if (ReadN(r, cur->body() + cur->bytes_read, static_cast<int>(piece)) != static_cast<int>(piece)) {
    RTMP_Log(kRtmpLogError, "%s, failed to read RTMP packet body. len: %u", "RTMP_ReadPacket",
             cur->body_size);
    return false;
  }
  cur->bytes_read += piece;
  return true;
}

void CopyHeaderFields(const RTMP_Message& from, RTMP_Message* to) {
  to->header_type = from.header_type;
  to->type = from.type;
  to->channel = from.channel;
  to->timestamp = from.timestamp;
  to->stream_id = from.stream_id;
  to->body_size = from.body_size;
}

}  // namespace

bool RTMP_ReadPacket(RtmpClient* r, RTMP_Message* msg) {
  RTC_DCHECK_ONE_CALLER(r->caller_checker);
  RTMP_Log(kRtmpLogDebug2, "%s: fd=%d", "RTMP_ReadPacket", r->sb.socket);
  uint8_t type = 0;
  int32_t channel = 0;
  if (!ReadBasicHeader(r, &type, &channel)) return false;
  if (static_cast<size_t>(channel) >= r->in_channels.size()) {
    r->in_channels.resize(channel + 10);
  }
  RtmpChannelState& state = r->in_channels[channel];
  RTMP_Message& cur = state.msg;
  cur.channel = channel;
  cur.header_type = type;
  if (!ReadMessageHeader(r, &state, type) || !ReadChunkBody(r, &cur)) return false;

  if (cur.complete()) {
    *msg = std::move(cur);
    // Keep the header for the next chunks on this stream; the body went to the caller.
    CopyHeaderFields(*msg, &cur);
    cur.bytes_read = 0;
    cur.storage.clear();
  } else {
    // The caller sees the header and progress, never a partial body.
    CopyHeaderFields(cur, msg);
    msg->bytes_read = cur.bytes_read;
    msg->storage.clear();
  }
  return true;
}

int ReadN(RtmpClient* r, char* buffer, int n) {
  const int wanted = n;
  const bool tunnelled = TunnelOpen(r);
  while (n > 0) {
    RtmpSockBuf& sb = r->sb;
    while (tunnelled && r->http_resplen == 0) {
      if (sb.socket < 0) return wanted - n;
      if (r->http_unacked == 0 && HTTP_Post(r, "idle", "", 1) < 0) return wanted - n;
      if (!HTTP_Read(r)) {
        RTMP_Log(kRtmpLogError, "%s, No valid HTTP response found", "ReadN");
        RTMPSockBuf_Close(&sb);
        return wanted - n;
      }
    }
    if (sb.size == 0) {
      if (sb.socket < 0) return wanted - n;
      const int got = RTMPSockBuf_Fill(&sb, r->interrupt);
      if (got <= 0) {
        if (got == 0 && !sb.timed_out) {
          RTMP_Log(kRtmpLogDebug, "%s, RTMP socket closed by peer", "ReadN");
        }
        if (got < 0 || !sb.timed_out) RTMPSockBuf_Close(&sb);
        return wanted - n;
      }
    }
    int take = std::min(n, sb.size);
    if (tunnelled) take = std::min(take, r->http_resplen);
    memcpy(buffer, sb.buf + sb.start, take);
    sb.start += take;
    sb.size -= take;
    buffer += take;
    n -= take;
    if (tunnelled) r->http_resplen -= take;
    r->bytes_in += take;
    if (r->send_acks && r->bytes_in - r->bytes_in_acked > r->client_bw / 10) {
      RTMP_Message ack;
      RTMP_AllocMessage(&ack, 4);
      ack.channel = 2;
      ack.header_type = kRtmpHeaderMedium;
      ack.type = kRtmpMsgBytesRead;
      AMF_EncodeInt32(ack.body(), ack.body() + 4, static_cast<uint32_t>(r->bytes_in));
      r->bytes_in_acked = r->bytes_in;
      if (!RTMP_SendPacket(r, &ack, false)) return wanted - n;
    }
  }
  return wanted;
}

bool WriteN(RtmpClient* r, const char* data, int n) {
  int attempts = 0;
  while (n > 0) {
    if (r->sb.socket < 0) return false;
    const int sent =
        TunnelOpen(r) ? HTTP_Post(r, "send", data, n) : tcp_write(&r->sb, data, n, &r->interrupt);
    if (sent < 0) {
      const int err = errno;
      RTMP_Log(kRtmpLogError, "%s, RTMP send error %d (%d bytes)", "WriteN", err, n);
      if (err == EINTR && ++attempts < kWriteAttempts) continue;
      RTMPSockBuf_Close(&r->sb);
      return false;
    }
    if (sent == 0) return false;
    data += sent;
    n -= sent;
  }
  return true;
}

int RTMPSockBuf_Fill(RtmpSockBuf* sb, const RTMP_Interrupt& interrupt) {
  sb->timed_out = false;
  if (sb->size == 0) {
    sb->start = 0;
  } else if (sb->start > 0) {
    memmove(sb->buf, sb->buf + sb->start, sb->size);  // room for what follows a partial read
    sb->start = 0;
  }
  for (;;) {
    if (RTMP_WaitSocket(sb->socket, interrupt) < 0) return -1;
    const int free_at = sb->start + sb->size;
    const int room = kRtmpBufferCacheSize - 1 - free_at;
    if (room <= 0) return 0;
    const ssize_t got = recv(sb->socket, sb->buf + free_at, room, 0);
    if (got >= 0) {
      sb->size += static_cast<int>(got);
      return static_cast<int>(got);
    }
    const int err = errno;
    RTMP_Log(kRtmpLogDebug, "%s, recv returned %d. GetSockError(): %d (%s)", "RTMPSockBuf_Fill",
             static_cast<int>(got), err, strerror(err));
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      sb->timed_out = true;
      return 0;
    }
    return -1;
  }
}

void RTMPSockBuf_Close(RtmpSockBuf* sb) {
  if (sb->socket >= 0) close(sb->socket);
  sb->socket = -1;
  sb->start = 0;
  sb->size = 0;
}

void RTMP_SetSendBuffering(int socket) {
  int sndbuf = kRtmpSendBufferSize;
  setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof(sndbuf));
  // A send waits while the socket holds this much not yet sent (tcp_write): on a narrow link
  // the backlog then stays in the pusher's queue, where whole groups of frames can be dropped,
  // instead of adding seconds of delay in the kernel that nothing can take back.
  int not_sent = kRtmpNotSentLowWater;
  setsockopt(socket, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &not_sent, sizeof(not_sent));
}

int RTMP_WaitSocket(int socket, const RTMP_Interrupt& interrupt) {
  for (;;) {
    if (interrupt.callback != nullptr && interrupt.callback(interrupt.user) != 0) return -1;
    pollfd pfd{};
    pfd.fd = socket;
    pfd.events = POLLIN;
    const int n = poll(&pfd, 1, kRtmpWaitPollMs);
    if (n < 0 && errno != EINTR) return 0;  // let the receive report the error
    if (n > 0 && (pfd.revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL)) != 0) return 0;
  }
}

int tcp_write(RtmpSockBuf* sb, const char* data, int n, const RTMP_Interrupt* interrupt) {
  int unsent = 0;
  if (ioctl(sb->socket, SIOCOUTQ, &unsent) != 0) unsent = 0;
  SendStats& stats = Stats();
  stats.delivered.store(stats.written.load() - unsent);
  auto now = stats.clock.load();
  const int64_t start = now();
  // A blocking send takes data while the socket buffer has room, whatever its low-water mark
  // for unsent data says; waiting for writability first honours the mark, so a slow link
  // holds its backlog in the caller's queue. Bounded by the send time-out, like the send.
  pollfd pfd{};
  pfd.fd = sb->socket;
  pfd.events = POLLOUT;
  // In short polls, so that a stop ends a wait for room rather than the time-out. A socket with
  // room is written even after a stop: the close's own messages go out that way.
  const int wait_ms = RTMP_GetSendTimeout();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  int ready = 0;
  for (;;) {
    int slice = kRtmpWaitPollMs;
    if (wait_ms > 0) {
      const int64_t left = std::chrono::duration_cast<std::chrono::milliseconds>(
                               deadline - std::chrono::steady_clock::now())
                               .count();
      slice = static_cast<int>(std::clamp<int64_t>(left, 0, slice));
    }
    ready = poll(&pfd, 1, slice);
    if (ready > 0 || (ready < 0 && errno != EINTR)) break;
    ready = 0;
    if (interrupt != nullptr && interrupt->stopped != nullptr &&
        interrupt->stopped(interrupt->user) != 0) {
      RecordSend(unsent, start, now());
      RTMP_Log(kRtmpLogDebug, "%s, stopped while waiting to write", "tcp_write");
      errno = ECANCELED;
      return -1;
    }
    if (wait_ms > 0 && std::chrono::steady_clock::now() >= deadline) break;
  }
  if (ready == 0) {
    RecordSend(unsent, start, now());
    RTMP_Log(kRtmpLogDebug, "%s, socket not writable within the send time-out", "tcp_write");
    errno = EAGAIN;
    return -1;
  }
  // No SIGPIPE when the peer has gone: the error comes back as EPIPE.
  const ssize_t sent = send(sb->socket, data, n, MSG_NOSIGNAL);
  const int err = errno;
  RecordSend(unsent, start, now());
  if (sent > 0) stats.written.fetch_add(sent);
  if (sent < 0) {
    RTMP_Log(kRtmpLogDebug, "%s, send returned %d. GetSockError(): %d (%s)", "tcp_write",
             static_cast<int>(sent), err, strerror(err));
    errno = err;
    return -1;
  }
  return static_cast<int>(sent);
}

namespace {

constexpr int kMaxClientIdLength = 256;

const char* FindText(const char* begin, const char* end, const char* text, bool any_case) {
  const size_t len = strlen(text);
  for (const char* p = begin; p + len <= end; ++p) {
    if ((any_case ? strncasecmp(p, text, len) : strncmp(p, text, len)) == 0) return p;
  }
  return nullptr;
}

enum class HttpParse { kDone, kNeedMore, kInvalid };

// Parses one response at the front of the receive buffer.
HttpParse ParseHttpResponse(RtmpClient* r) {
  RtmpSockBuf& sb = r->sb;
  const char* begin = sb.buf + sb.start;
  const char* end = begin + sb.size;
  static const char kStatus[] = "HTTP/1.1 200 ";
  const size_t status_len = sizeof(kStatus) - 1;
  if (static_cast<size_t>(sb.size) < status_len) return HttpParse::kNeedMore;
  if (strncmp(begin, kStatus, status_len) != 0) return HttpParse::kInvalid;
  const char* blank = FindText(begin, end, "\r\n\r\n", false);
  if (blank == nullptr) return HttpParse::kNeedMore;
  const char* header_end = blank + 4;
  const char* length = FindText(begin, header_end, "Content-length:", true);
  if (length == nullptr) return HttpParse::kInvalid;
  length += strlen("Content-length:");
  while (length < header_end && *length == ' ') ++length;
  char* digits_end = nullptr;
  const long content = strtol(length, &digits_end, 10);
  if (digits_end == length || content < 0 || content > kRtmpMaxBodySize) {
    return HttpParse::kInvalid;
  }
  const bool opening = r->http_client_id.empty();
  if (opening && content > kMaxClientIdLength) return HttpParse::kInvalid;
  const long needed = opening ? content : std::min(content, 1L);
  if (end - header_end < needed) return HttpParse::kNeedMore;
  const int header_size = static_cast<int>(header_end - begin);
  if (opening) {
    std::string id(header_end, content);
    while (!id.empty() && (id.back() == '\n' || id.back() == '\r')) id.pop_back();
    r->http_client_id = "/" + id;
    r->http_resplen = 0;
  } else {
    r->http_polling = content > 0 ? static_cast<uint8_t>(*header_end) : 0;
    r->http_resplen = content > 0 ? static_cast<int>(content - 1) : 0;
  }
  sb.start += header_size + static_cast<int>(needed);
  sb.size -= header_size + static_cast<int>(needed);
  if (r->http_unacked > 0) --r->http_unacked;
  return HttpParse::kDone;
}

}  // namespace

int HTTP_Post(RtmpClient* r, const char* command, const char* data, int n) {
  char header[512];
  const int len = snprintf(header, sizeof(header),
                           "POST /%s%s/%d HTTP/1.1\r\n"
                           "Host: %.*s:%d\r\n"
                           "Accept: */*\r\n"
                           "User-Agent: Shockwave Flash\r\n"
                           "Connection: Keep-Alive\r\n"
                           "Cache-Control: no-cache\r\n"
                           "Content-type: application/x-fcs\r\n"
                           "Content-length: %d\r\n\r\n",
                           command, r->http_client_id.c_str(), r->http_counter,
                           static_cast<int>(std::min<size_t>(r->link.hostname.size(), 255)),
                           r->link.hostname.c_str(), r->link.port, n);
  if (len <= 0 || len >= static_cast<int>(sizeof(header))) return -1;
  if (tcp_write(&r->sb, header, len) != len) return -1;
  ++r->http_counter;
  ++r->http_unacked;
  return tcp_write(&r->sb, data, n);
}

bool HTTP_Read(RtmpClient* r) {
  for (;;) {
    const HttpParse result = ParseHttpResponse(r);
    if (result == HttpParse::kDone) return true;
    if (result == HttpParse::kInvalid) return false;
    if (r->sb.size >= kRtmpBufferCacheSize - 1) return false;  // a header that never ends
    if (RTMPSockBuf_Fill(&r->sb, r->interrupt) <= 0) return false;
  }
}

bool RTMP_HttpOpen(RtmpClient* r) {
  r->http_client_id.clear();
  r->http_counter = 1;
  r->http_unacked = 0;
  r->http_resplen = 0;
  return HTTP_Post(r, "open", "", 1) == 1 && HTTP_Read(r);
}

void RTMP_HttpClose(RtmpClient* r) {
  HTTP_Post(r, "close", "", 1);
  r->http_client_id.clear();
}

int RTMP_GetAvgQueuedBytes() { return Stats().avg_unsent.load(); }

int RTMP_GetAvgSendTime() { return Stats().avg_duration.load(); }

int RTMP_GetSendBufferSize() { return kRtmpSendBufferSize; }

int64_t RTMP_GetDeliveredBytes() { return Stats().delivered.load(); }

void RTMP_ResetSendStats(int64_t window_us) {
  SendStats& s = Stats();
  std::lock_guard<std::mutex> guard(s.lock);
  s.unsent_sum = 0;
  s.duration_sum = 0;
  s.count = 0;
  s.window_start = 0;
  s.window_us = window_us;
  s.avg_unsent.store(0);
  s.avg_duration.store(0);
}

void RTMP_SetSendStatsClock(int64_t (*now_us)()) {
  Stats().clock.store(now_us != nullptr ? now_us : &SteadyMicros);
}
