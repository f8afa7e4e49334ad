/*
 * Speaks the client side of the WebSocket protocol over a libcurl transfer. cws_open builds an
 * HTTP upgrade request and adds it to a multi handle, and cws_on_header checks the server's
 * answer. From then on cws_receive_data feeds raw bytes to ParseFrame, which rebuilds frames and
 * hands whole messages to the client's callbacks. Outgoing frames are masked and queued in
 * send_buffer, which cws_send_data drains when libcurl asks for bytes. Both directions share one
 * cws_client, whose dispatching count puts off freeing while a callback runs. cws_release ends its
 * use.
 */
#include "netsdk/transport/ws/curl_websocket.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "common/rtcore/rtc_base/base64.h"
#include "common/rtcore/rtc_base/logging.h"
#include "common/rtcore/rtc_base/message_digest.h"
#include "common/rtcore/rtc_base/random_generator.h"

namespace qivnet {
namespace {

// Log lines carry this source name.
constexpr char kSource[] = "curl_websocket";
#define CWS_LOG(sev) RTC_LOG_IF_ENABLED(sev, kSource, __LINE__, ::rtc::sev)

// Appended to the request key before hashing. The server does the same, so one changed character
// here makes every handshake fail.
constexpr char kGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr char kBase64Chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr long kConnectTimeoutMs = 15000;
// Stack space for masking; a longer payload goes through it in several rounds.
constexpr size_t kMaskChunk = 4096;

// kCont being 0 lets fragmented.opcode == 0 mean that no fragmented message is open, since a
// continuation never starts one.
enum Opcode { kCont = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10 };
// kCloseNoReason and kCloseRefused are reported to on_close here: the first when a CLOSE frame has
// no payload, the second when the upgrade is refused.
enum CloseCode {
  kCloseNormal = 1000,
  kCloseProtocolError = 1002,
  kCloseNoReason = 1005,
  kCloseTooBig = 1009,
  kCloseRefused = 1011,
};

std::string RandomChars(size_t n) {
  std::string out;
  if (!rtc::CreateRandomString(n, kBase64Chars, 64, &out)) out.assign(n, 'A');
  return out;
}

// Sixteen random characters encode to a 24-character key. The expected answer is the base64 of a
// 20-byte SHA-1, so it has exactly 28 characters, and accept_key needs room for 29 with the
// terminator. cws_on_header later compares the server's value with it.
void MakeKey(cws_client* client, std::string* key) {
  const std::string random = RandomChars(16);
  *key = rtc::Base64::Encode(reinterpret_cast<const uint8_t*>(random.data()), random.size());
  const std::string input = *key + kGuid;
  uint8_t digest[20];
  rtc::ComputeDigest("sha-1", input.data(), input.size(), digest, sizeof(digest));
  const std::string accept = rtc::Base64::Encode(digest, sizeof(digest));
  memcpy(client->accept_key, accept.data(), 28);
  client->accept_key[28] = '\0';
}

// Relies on cws_open having stored the client as the handle's private pointer. A null handle gives
// null.
cws_client* ClientOf(CURL* easy) {
  if (!easy) return nullptr;
  char* p = nullptr;
  curl_easy_getinfo(easy, CURLINFO_PRIVATE, &p);
  return reinterpret_cast<cws_client*>(p);
}

// Frees what the client owns once it is marked deleted and no dispatch is in progress. The struct
// itself belongs to the caller and is only zeroed, callbacks included. The null easy left behind
// makes a repeated call return early and ends the loop in cws_receive_data.
void ReleaseIfIdle(cws_client* client) {
  if (client->dispatching || !client->deleted || !client->easy) return;
  curl_slist_free_all(client->headers);
  curl_slist_free_all(client->resolve);
  free(client->websocket_protocols_sent);
  free(client->websocket_protocols_received);
  free(client->send_buffer);
  free(client->recv.payload);
  free(client->fragmented.payload);
  curl_easy_cleanup(client->easy);
  memset(static_cast<void*>(client), 0, sizeof(*client));
}

// Appends to the send queue. On a failed realloc the old buffer and length stay as they were, so
// bytes already queued are kept.
bool Write(cws_client* client, const void* bytes, size_t len) {
  auto* grown = static_cast<uint8_t*>(realloc(client->send_buffer, client->send_len + len));
  if (!grown) return false;
  memcpy(grown + client->send_len, bytes, len);
  client->send_buffer = grown;
  client->send_len += len;
  // cws_send_data pauses sending when the queue runs dry, so new bytes must lift the pause or they
  // would sit there. Buffer and length are updated first, so the read callback finds them. The
  // whole mask is passed because curl_easy_pause sets both directions at once.
  if (client->pause_flags & CURLPAUSE_SEND) {
    client->pause_flags &= ~CURLPAUSE_SEND;
    curl_easy_pause(client->easy, client->pause_flags);
  }
  return true;
}

// Masks into a local chunk so the caller's payload stays unchanged. The key index uses the offset
// in the whole payload, so byte 4096, the first of the second chunk, takes key[0]. An empty
// payload skips the loop and never reaches realloc with a zero size.
bool WriteMasked(cws_client* client, const uint8_t key[4], const uint8_t* payload, size_t len) {
  uint8_t chunk[kMaskChunk];
  for (size_t done = 0; done < len;) {
    const size_t n = len - done < kMaskChunk ? len - done : kMaskChunk;
    for (size_t i = 0; i < n; ++i) chunk[i] = payload[done + i] ^ key[(done + i) & 3];
    if (!Write(client, chunk, n)) {
      CWS_LOG(kLogError)
          << "[sendMsg][websocket][_cws_write_masked] _cws_write_masked _cws_write error";
      return false;
    }
    done += n;
  }
  return true;
}

// Queues one complete frame: FIN is always set, so outgoing messages are not fragmented. The order
// is two header bytes, extended length, mask key, masked payload.
bool SendFrame(cws_client* client, int opcode, const void* payload, size_t len) {
  if (client->closed) {
    CWS_LOG(kLogError) << "[sendMsg][websocket][cws_send] p has closed";
    return false;
  }
  uint8_t header[2] = {static_cast<uint8_t>(0x80 | opcode), 0x80};
  uint8_t extended[8];
  size_t extended_len = 0;
  // The second byte holds lengths up to 125 itself; 126 and 127 announce a 2-byte or 8-byte
  // big-endian length. A text message of 300 bytes (0x012C) starts 81 FE 01 2C, where FE is the
  // mask bit 0x80 plus 126.
  if (len < 126) {
    header[1] |= static_cast<uint8_t>(len);
  } else if (len < 65536) {
    header[1] |= 126;
    extended[0] = static_cast<uint8_t>(len >> 8);
    extended[1] = static_cast<uint8_t>(len);
    extended_len = 2;
  } else {
    header[1] |= 127;
    for (int i = 0; i < 8; ++i) extended[i] = static_cast<uint8_t>(uint64_t{len} >> (56 - 8 * i));
    extended_len = 8;
  }
  const std::string key = RandomChars(4);
  if (!Write(client, header, 2)) {
    CWS_LOG(kLogError) << "[sendMsg][websocket][cws_send] _cws_write first write error";
    return false;
  }
  if (extended_len && !Write(client, extended, extended_len)) {
    CWS_LOG(kLogError) << (extended_len == 2
                               ? "[sendMsg][websocket][cws_send] _cws_write third write error"
                               : "[sendMsg][websocket][cws_send] _cws_write second write error");
    return false;
  }
  if (!Write(client, key.data(), 4)) {
    CWS_LOG(kLogError) << "[sendMsg][websocket][cws_send] _cws_write last write error";
    return false;
  }
  return WriteMasked(client, reinterpret_cast<const uint8_t*>(key.data()),
                     static_cast<const uint8_t*>(payload), len);
}

// Code 0 means a CLOSE without payload. Otherwise the code leads in big-endian order, so 1002
// becomes 03 EA, followed by the reason text.
bool SendClose(cws_client* client, int code, const char* reason, size_t len) {
  if (code == 0) return SendFrame(client, kClose, nullptr, 0);
  std::string payload;
  payload += static_cast<char>((code >> 8) & 0xff);
  payload += static_cast<char>(code & 0xff);
  if (reason) payload.append(reason, len);
  return SendFrame(client, kClose, payload.data(), payload.size());
}

// Only queues the CLOSE frame. Calling on_close and deciding what to do next stay with the caller.
void ProtocolError(cws_client* client, const char* reason) {
  SendClose(client, kCloseProtocolError, reason, reason ? strlen(reason) : 0);
}

// Leaves out 1004 to 1006, which may not appear in a frame; 1005, for example, stands for a
// missing code. Values from 3000 to 4999 are for libraries and applications.
bool ValidCloseCode(int code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1011) ||
         (code >= 3000 && code <= 4999);
}

// Moves the current payload into the fragmented slot (swapping buffers, so both are kept).
void MoveToFragmented(cws_client* client, int opcode) {
  uint8_t* spare = client->fragmented.payload;
  client->fragmented.payload = client->recv.payload;
  client->fragmented.used = client->recv.used;
  client->fragmented.total = client->recv.total;
  // A nonzero opcode here marks a message as open and remembers its type, because continuation
  // frames carry opcode 0.
  client->fragmented.opcode = opcode;
  client->recv.payload = spare;
}

// Decides whether a complete frame may reach Deliver. Once closed is set, only a CLOSE still
// passes. Opcodes above kBinary must arrive in one piece, and a continuation needs an open
// message.
bool CheckFrame(cws_client* client) {
  const int opcode = client->recv.opcode;
  if (client->closed && opcode != kClose) return false;
  if ((opcode > kBinary && !client->recv.fin) ||
      (opcode == kCont && client->fragmented.opcode == 0)) {
    ProtocolError(client, nullptr);
    return false;
  }
  return true;
}

void Deliver(cws_client* client) {
  cws_client* c = client;
  // Text callbacks get a non-null, zero-terminated string even when no payload was ever allocated;
  // ParseFrame writes the terminator.
  const char* text = c->recv.payload ? reinterpret_cast<const char*>(c->recv.payload) : "";
  const size_t used = static_cast<size_t>(c->recv.used);
  switch (c->recv.opcode) {
    case kCont:
      if (!c->recv.fin) {
        // Passes the stored type on, so the last fragment still knows whether the message is text
        // or binary.
        MoveToFragmented(c, c->fragmented.opcode);
      } else {
        if (c->fragmented.opcode == kBinary && c->on_binary) {
          c->on_binary(c->data, c->easy, c->recv.payload, used);
        } else if (c->fragmented.opcode == kText && c->on_text) {
          c->on_text(c->data, c->easy, text, used);
        }
        c->fragmented.opcode = 0;
      }
      break;
    case kText:
    case kBinary:
      if (!c->recv.fin) {
        MoveToFragmented(c, c->recv.opcode);
      } else if (c->recv.opcode == kText && c->on_text) {
        c->on_text(c->data, c->easy, text, used);
      } else if (c->recv.opcode == kBinary && c->on_binary) {
        c->on_binary(c->data, c->easy, c->recv.payload, used);
      }
      break;
    case kClose: {
      int code = kCloseNoReason;
      const char* reason = "";
      size_t reason_len = 0;
      if (used == 1) {
        ProtocolError(c, "invalid close payload length");
      } else if (used >= 2) {
        // Big-endian code: 03 E8 gives 1000. The bytes are unsigned, so the high one is not
        // sign-extended.
        code = (c->recv.payload[0] << 8) | c->recv.payload[1];
        reason = text + 2;
        reason_len = used - 2;
        if (!ValidCloseCode(code)) {
          ProtocolError(c, "invalid close reason");
          code = kCloseProtocolError;
        }
      }
      if (c->on_close) c->on_close(c->data, c->easy, code, reason, reason_len);
      // closed is read after on_close, so a callback that sets it suppresses the reply. A CLOSE
      // without a code is answered with an empty one, because 1005 must not be sent.
      if (!c->closed) SendClose(c, code == kCloseNoReason ? 0 : code, reason, reason_len);
      break;
    }
    case kPing:
      // An on_ping handler replaces the automatic answer, so it has to send the PONG itself.
      // Without one, the ping's payload is echoed back as the protocol requires.
      if (c->on_ping) {
        c->on_ping(c->data, c->easy, text, used);
      } else {
        SendFrame(c, kPong, c->recv.payload, used);
      }
      break;
    case kPong:
      if (c->on_pong) c->on_pong(c->data, c->easy, text, used);
      break;
    default:
      ProtocolError(c, "unexpected opcode");
      if (c->on_close)
        c->on_close(c->data, c->easy, -1, "unexpected opcode", strlen("unexpected opcode"));
      break;
  }
}

// A message past the cap: answered with CLOSE 1009 and reading stops.
void RefuseTooBig(cws_client* client) {
  SendClose(client, kCloseTooBig, nullptr, 0);
  // Makes cws_receive_data discard all further input while the queued CLOSE can still go out.
  client->recv_stopped = true;
  client->dispatching++;
  if (client->on_close) client->on_close(client->data, client->easy, kCloseTooBig, "", 0);
  client->dispatching--;
}

// Consumes bytes of one frame; the count consumed.
size_t ParseFrame(cws_client* client, const uint8_t* bytes, size_t len) {
  cws_client* c = client;
  size_t used = 0;
  // Header bytes are gathered one at a time in the client, because libcurl may cut the stream
  // anywhere, even inside a header. header_needed starts at 2 and can grow to 14: 8 for a long
  // length and 4 for a mask key.
  while (c->header_done < c->header_needed && used < len) {
    c->header[c->header_done++] = bytes[used++];
    if (c->header_done == 2) {
      c->recv.opcode = c->header[0] & 0x0f;
      c->recv.fin = (c->header[0] & 0x80) != 0;
      c->recv.masked = (c->header[1] & 0x80) != 0;
      // None of the three reserved bits is expected, as no extension is offered, and a server must
      // not mask its frames. The callback gets -2, which tells this case from the -1 for an
      // unknown opcode.
      if ((c->header[0] & 0x70) || c->recv.masked) {
        ProtocolError(c, nullptr);
        c->dispatching++;
        if (c->on_close) c->on_close(c->data, c->easy, -2, "", 0);
        c->dispatching--;
      }
      const int code = c->header[1] & 0x7f;
      if (code == 126 || code == 127) {
        // Control frames may carry at most 125 bytes, so an extended length is an error for them.
        if (c->recv.opcode >= 3) ProtocolError(c, nullptr);
        c->header_needed += code == 126 ? 2 : 8;
      } else {
        c->recv.total = static_cast<uint64_t>(code);
      }
      // The key follows the length; read as payload it would shift every later frame.
      if (c->recv.masked) c->header_needed += 4;
    }
    if (c->header_done == c->header_needed) {
      const int key_at = c->header_needed - (c->recv.masked ? 4 : 0);
      // Beyond two bytes there is an extended length. For the header 82 7E 01 2C, header_needed is
      // 4, key_at is 4, and the loop yields 0x012C, which is 300.
      if (key_at > 2) {
        uint64_t length = 0;
        for (int i = 2; i < key_at; ++i) length = (length << 8) | c->header[i];
        c->recv.total = length;
      }
      if (c->recv.masked) memcpy(c->recv.mask, c->header + key_at, 4);
      const uint64_t length = c->recv.total;
      c->recv.total = 0;
      c->recv.used = 0;
      if ((c->recv.opcode == kText || c->recv.opcode == kBinary) && c->fragmented.opcode != 0) {
        ProtocolError(c, "expected continuation or control frames");
      } else if (c->recv.opcode == kCont && c->fragmented.opcode == 0) {
        ProtocolError(c, "nothing to continue");
      }
      // Takes the earlier fragments back as the current payload so the new bytes are appended to
      // them. Control frames arriving in between used the other buffer and left the fragments
      // alone. fragmented.opcode stays set for CheckFrame and Deliver.
      if (c->recv.opcode == kCont && c->fragmented.opcode != 0) {
        uint8_t* spare = c->recv.payload;
        c->recv.payload = c->fragmented.payload;
        c->recv.used = c->fragmented.used;
        c->recv.total = c->fragmented.total;
        c->fragmented.payload = spare;
        c->fragmented.used = c->fragmented.total = 0;
      }
      // Without a cap a 64-bit length from the peer would grow the buffer without bound.
      if (length > kCwsMaxMessage || c->recv.total + length > kCwsMaxMessage) {
        // The length is tested alone before the sum, so a huge value cannot wrap the addition and
        // slip under the cap.
        RefuseTooBig(c);
        return len;
      }
      if (length) {
        // The extra byte holds the terminating zero written before delivery.
        auto* grown = static_cast<uint8_t*>(realloc(c->recv.payload, c->recv.total + length + 1));
        if (!grown) {
          RefuseTooBig(c);
          return len;
        }
        c->recv.payload = grown;
        // Masking restarts with each frame, so its offset in the message is kept. With 5 bytes
        // from an earlier fragment and 3 new ones, frame_start is 5, total becomes 8, and byte 5
        // uses mask[0].
        c->recv.frame_start = c->recv.total;
        c->recv.total += length;
      }
    }
  }
  if (c->header_done < c->header_needed) return used;
  // Takes what this call offers, up to the end of the frame; bytes of the next frame are left to
  // the caller. An empty frame has nothing missing and goes straight on to delivery.
  const uint64_t missing = c->recv.total - c->recv.used;
  const size_t take = missing < len - used ? static_cast<size_t>(missing) : len - used;
  if (take) {
    memcpy(c->recv.payload + c->recv.used, bytes + used, take);
    if (c->recv.masked) {
      for (size_t i = 0; i < take; ++i) {
        const uint64_t at = c->recv.used + i;
        c->recv.payload[at] ^= c->recv.mask[(at - c->recv.frame_start) & 3];
      }
    }
    c->recv.used += take;
    used += take;
  }
  if (c->recv.used < c->recv.total) return used;
  // The pointer is still null if only empty frames have arrived so far.
  if (c->recv.payload) c->recv.payload[c->recv.used] = 0;
  c->dispatching++;
  if (CheckFrame(c)) Deliver(c);
  c->dispatching--;
  // Gets ready for the next frame. The payload buffer is kept for reuse, and an unfinished message
  // has already moved to the fragmented slot.
  c->header_done = 0;
  c->header_needed = 2;
  c->recv.used = c->recv.total = 0;
  // Has to be the last use of the client, since a callback may have released it and this call then
  // zeroes it. The return value is a local for that reason.
  ReleaseIfIdle(c);
  return used;
}

// Case-sensitive, so a url scheme has to be in lower case to match.
bool HasPrefix(const char* text, const char* prefix) {
  return strncmp(text, prefix, strlen(prefix)) == 0;
}

// Works on a pointer range because libcurl's header buffer is not zero-terminated. It also strips
// the CR LF at the end of the line.
std::string Trim(const char* begin, const char* end) {
  while (begin < end && isspace(static_cast<unsigned char>(*begin))) ++begin;
  while (end > begin && isspace(static_cast<unsigned char>(end[-1]))) --end;
  return std::string(begin, end);
}

}  // namespace

// libcurl calls this once per header line, and the empty line that ends the block triggers the
// verdict. Returning anything other than len makes libcurl abort the transfer, which is how a
// refused upgrade ends.
size_t cws_on_header(char* buffer, size_t size, size_t count, void* data) {
  auto* client = static_cast<cws_client*>(data);
  const size_t len = size * count;
  if (len == 2 && buffer[0] == '\r' && buffer[1] == '\n') {
    // An interim answer (100 Continue and the like) comes before the real one: wait for that.
    if (client->http_status >= 100 && client->http_status < 200 && client->http_status != 101) {
      return len;
    }
    client->dispatching++;
    size_t ret;
    // Only a switch of protocols opens the connection, whatever accept value an error carries.
    if (client->accepted && client->http_status == 101) {
      if (client->on_connect) {
        const char* protocols = client->websocket_protocols_received;
        client->on_connect(client->data, client->easy, protocols ? protocols : "");
      }
      ret = len;
    } else {
      if (client->on_close) {
        client->on_close(client->data, client->easy, kCloseRefused,
                         "server didn't accept the websocket upgrade", 42);
      }
      ret = 0;
    }
    client->dispatching--;
    // May zero the client, so ret is settled before this point.
    ReleaseIfIdle(client);
    return ret;
  }
  if (len >= 5 && strncasecmp(buffer, "HTTP/", 5) == 0) {
    // A status line starts a new response, so whatever an interim answer left behind is cleared
    // here.
    client->accepted = false;
    const std::string line(buffer, len);
    // For "HTTP/1.1 101 ..." the scan starts after the slash, skips "1.1" and reads 101. An
    // unreadable status becomes 0, which the empty line treats as a refusal.
    if (sscanf(line.c_str() + 5, "%*s %d", &client->http_status) != 1) client->http_status = 0;
    free(client->websocket_protocols_received);
    client->websocket_protocols_received = nullptr;
    return len;
  }
  static const char kAccept[] = "Sec-WebSocket-Accept:";
  static const char kProtocol[] = "Sec-WebSocket-Protocol:";
  const size_t accept_len = sizeof(kAccept) - 1;
  const size_t protocol_len = sizeof(kProtocol) - 1;
  // Header names are case-insensitive, but the base64 value has to match exactly.
  if (len >= accept_len && strncasecmp(buffer, kAccept, accept_len) == 0) {
    const std::string value = Trim(buffer + accept_len, buffer + len);
    client->accepted = value.size() == 28 && value == client->accept_key;
  } else if (len >= protocol_len && strncasecmp(buffer, kProtocol, protocol_len) == 0) {
    const std::string value = Trim(buffer + protocol_len, buffer + len);
    free(client->websocket_protocols_received);
    client->websocket_protocols_received = strdup(value.c_str());
  }
  return len;
}

size_t cws_receive_data(char* buffer, size_t size, size_t count, void* data) {
  auto* client = static_cast<cws_client*>(data);
  const size_t len = size * count;
  CWS_LOG(kLogVerbose) << "[websocket][libcurl]_cws_receive_data:: len " << len;
  const auto* bytes = reinterpret_cast<const uint8_t*>(buffer);
  size_t done = 0;
  // One buffer can hold several frames, or only part of one. ParseFrame takes at least one byte
  // per call here, so the loop ends. easy turns null when the client was freed during a delivery.
  while (done < len && !client->recv_stopped && client->easy) {
    done += ParseFrame(client, bytes + done, len - done);
  }
  // Claims the whole buffer even when input was discarded, since a smaller count would make
  // libcurl fail the transfer.
  return len;
}

size_t cws_send_data(char* buffer, size_t size, size_t count, void* data) {
  auto* client = static_cast<cws_client*>(data);
  const size_t room = size * count;
  CWS_LOG(kLogVerbose) << "[websocket][libcurl]_cws_send_data "
                       << "count: " << size << " nitems: " << count
                       << " wait for send len:" << client->send_len;
  // Returning 0 would tell libcurl that the upload is finished, so an empty queue pauses instead.
  // Write clears the flag and resumes.
  if (client->send_len == 0) {
    client->pause_flags |= CURLPAUSE_SEND;
    CWS_LOG(kLogVerbose) << "[websocket][libcurl]_cws_send_data:: pause flag:"
                         << static_cast<int>(client->pause_flags);
    return CURL_READFUNC_PAUSE;
  }
  // Frame borders do not matter here. With 20000 bytes queued and room for 16384, the remaining
  // 3616 move to the front for the next call.
  const size_t n = room < client->send_len ? room : client->send_len;
  memcpy(buffer, client->send_buffer, n);
  client->send_len -= n;
  if (client->send_len) {
    memmove(client->send_buffer, client->send_buffer + n, client->send_len);
  } else {
    free(client->send_buffer);
    client->send_buffer = nullptr;
  }
  return n;
}

// Prepares the connection without driving it. libcurl keeps the client's address for its
// callbacks, so the struct must stay in place until it is released. Callers set the callbacks and
// the verbose flag in the client themselves.
bool cws_open(const char* url, const char* host_ip, int port, const char* ca_file,
              cws_client* client) {
  if (!client) return false;
  static std::once_flag global_init;
  std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  const curl_version_info_data* version = curl_version_info(CURLVERSION_NOW);
  // The number packs one byte per part: 07 32 02 in hex is 7.50.2. An older library only causes a
  // warning.
  if (version->version_num < 0x073202) {
    RTC_LOG(kLogWarning) << "CURL version '" << version->version
                         << "'. At least '7.50.2' is required for WebSocket to work reliably";
  }
  if (!url) return false;
  CURL* easy = curl_easy_init();
  if (!easy) return false;
  client->easy = easy;
  curl_easy_setopt(easy, CURLOPT_PRIVATE, client);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &cws_on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, client);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &cws_receive_data);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, client);
  curl_easy_setopt(easy, CURLOPT_READFUNCTION, &cws_send_data);
  curl_easy_setopt(easy, CURLOPT_READDATA, client);
  curl_easy_setopt(easy, CURLOPT_VERBOSE, client->verbose ? 1L : 0L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  if (ca_file) curl_easy_setopt(easy, CURLOPT_CAINFO, ca_file);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);

  std::string target;
  const std::string text(url);
  const bool secure = HasPrefix(url, "wss://");
  if (host_ip) {
    std::string port_text;
    if (port != 0) {
      port_text = ":" + std::to_string(port);
    } else {
      const std::string head = text.substr(0, 8);
      const bool tls =
          head.find("wss://") != std::string::npos || head.find("https://") != std::string::npos;
      port_text = tls ? ":443" : ":80";
    }
    const size_t slashes = text.find("//");
    const std::string rest = slashes == std::string::npos ? text : text.substr(slashes + 2);
    const size_t slash = rest.find('/');
    const std::string host_part = rest.substr(0, slash);
    const std::string path = slash == std::string::npos ? "" : rest.substr(slash);
    const std::string host = host_part.substr(0, host_part.find(':'));
    curl_slist_free_all(client->resolve);
    client->resolve = curl_slist_append(nullptr, (host + port_text + ":" + host_ip).c_str());
    curl_easy_setopt(easy, CURLOPT_RESOLVE, client->resolve);
    if (HasPrefix(url, "ws://") || secure) {
      target = std::string(secure ? "https://" : "http://") + host + port_text + path;
    }
  } else if (HasPrefix(url, "ws://")) {
    target = "http://" + text.substr(5);
  } else if (secure) {
    target = "https://" + text.substr(6);
  } else {
    target = text;
  }
  curl_easy_setopt(easy, CURLOPT_URL, target.c_str());
  // The upgrade goes only where the url says, and only over http or https.
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);

  // The shortest frame header has two bytes. This must be set before data arrives, because
  // ParseFrame would take a needed count of 0 for a finished header.
  client->header_done = 0;
  client->header_needed = 2;
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  // Upload mode makes libcurl pull outgoing bytes from cws_send_data. It would also turn the
  // request into a PUT, so the method is set back to GET, which the upgrade requires.
  curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "GET");

  std::string key;
  MakeKey(client, &key);
  curl_slist* headers = nullptr;
  // A name with nothing after the colon removes a header that libcurl would add for an upload.
  // Chunked encoding would wrap the frames in chunk sizes, and Expect would hold the upload back
  // for a 100 answer.
  for (const std::string& line :
       {std::string("Transfer-Encoding:"), std::string("Connection: Upgrade"),
        std::string("Upgrade: websocket"), std::string("Sec-WebSocket-Version: 13"),
        "Sec-WebSocket-Key: " + key, std::string("Sec-WebSocket-Protocol: dumb-increment-protocol"),
        std::string("Expect:")}) {
    headers = curl_slist_append(headers, line.c_str());
  }
  // libcurl does not copy this list, so the client keeps it until the easy handle is cleaned up.
  client->headers = headers;
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);

  client->multi = curl_multi_init();
  // The easy handle and the lists already belong to the client, so cws_release is still needed
  // after this failure.
  if (!client->multi) return false;
  // Nothing is connected yet; the transfer advances when client->multi is driven.
  curl_multi_add_handle(client->multi, easy);
  return true;
}

// True means the frame was queued, not that it was sent.
bool cws_send(CURL* easy, bool text, const void* data, size_t len) {
  cws_client* client = ClientOf(easy);
  if (!client) {
    CWS_LOG(kLogError) << "[sendMsg][websocket][cws_send] p is null";
    return false;
  }
  return SendFrame(client, text ? kText : kBinary, data, len);
}

bool cws_send_ping(CURL* easy, const char* reason, long len) {
  cws_client* client = ClientOf(easy);
  if (!client) return false;
  // A null reason has to be handled before the length, since a negative length asks for strlen.
  // The pong and close variants follow the same rule.
  if (!reason) len = 0;
  if (len < 0) len = static_cast<long>(strlen(reason));
  return SendFrame(client, kPing, reason, static_cast<size_t>(len));
}

bool cws_send_pong(CURL* easy, const char* reason, long len) {
  cws_client* client = ClientOf(easy);
  if (!client) return false;
  if (!reason) len = 0;
  if (len < 0) len = static_cast<long>(strlen(reason));
  return SendFrame(client, kPong, reason, static_cast<size_t>(len));
}

bool cws_send_close(CURL* easy, int code, const char* reason, long len) {
  cws_client* client = ClientOf(easy);
  if (!client) return false;
  if (!reason) len = 0;
  if (len < 0) len = static_cast<long>(strlen(reason));
  return SendClose(client, code, reason, static_cast<size_t>(len));
}

// Detaches the transfer from the multi handle first, as libcurl wants that done before the easy
// handle is cleaned up. If a dispatch is in progress, the deleted mark stays and the later
// ReleaseIfIdle call in ParseFrame or cws_on_header does the freeing.
void cws_release(cws_client* client) {
  if (!client) return;
  if (client->easy && !ClientOf(client->easy)) return;
  if (client->easy && client->multi) {
    curl_multi_remove_handle(client->multi, client->easy);
    curl_multi_cleanup(client->multi);
    client->multi = nullptr;
  }
  client->deleted = true;
  ReleaseIfIdle(client);
}

}  // namespace qivnet
