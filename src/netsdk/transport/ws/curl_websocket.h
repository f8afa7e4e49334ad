// A small RFC 6455 websocket client over libcurl. libcurl performs the HTTP/1.1 upgrade and
// moves raw bytes (an easy handle inside a multi handle that the caller drives); this client
// writes the upgrade headers, checks the accept value, frames outgoing messages into a send
// buffer that libcurl's read callback drains, and decodes incoming frames from its write
// callback (fragments, ping, pong, close). Messages are capped at kCwsMaxMessage bytes.
// No locks: everything, callbacks included, runs on the thread driving the multi handle.
#ifndef NETSDK_TRANSPORT_WS_CURL_WEBSOCKET_H_
#define NETSDK_TRANSPORT_WS_CURL_WEBSOCKET_H_

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>

namespace qivnet {

// No kit datagram is larger; a bigger incoming message is answered with CLOSE 1009.
constexpr uint64_t kCwsMaxMessage = 65536;

struct cws_client {
  CURL* easy;
  CURLM* multi;
  void (*on_connect)(void* data, CURL* easy, const char* protocols);
  void (*on_text)(void* data, CURL* easy, const char* text, size_t len);
  void (*on_binary)(void* data, CURL* easy, const void* mem, size_t len);
  void (*on_ping)(void* data, CURL* easy, const char* reason, size_t len);
  void (*on_pong)(void* data, CURL* easy, const char* reason, size_t len);
  void (*on_close)(void* data, CURL* easy, int code, const char* reason, size_t len);
  void* data;
  // Prints libcurl's traffic trace (the request carries the stream key): off by default.
  bool verbose;

  char* websocket_protocols_sent;
  char* websocket_protocols_received;
  curl_slist* headers;
  curl_slist* resolve;
  char accept_key[29];
  // Status code of the response whose headers are being read.
  int http_status;

  struct {
    uint8_t* payload;
    uint64_t used;
    uint64_t total;
    int opcode;
    bool fin;
    // A masked frame (the server must not mask, but its bytes still have to be framed): the
    // key, and where the frame's bytes begin in the payload.
    bool masked;
    uint8_t mask[4];
    uint64_t frame_start;
  } recv;
  struct {
    uint8_t* payload;
    uint64_t used;
    uint64_t total;
    int opcode;
  } fragmented;
  uint8_t header[14];
  uint8_t header_done;
  uint8_t header_needed;
  // Too big a message was refused: nothing more is read.
  bool recv_stopped;

  uint8_t* send_buffer;
  size_t send_len;

  uint8_t dispatching;
  uint8_t pause_flags;
  bool accepted;
  bool closed;
  bool deleted;
};

// Sets up the connection to `url` ("ws://" or "wss://"); with `host_ip`, the url's host is
// pinned to that address and `port`. `ca_file` may be null. False on failure.
bool cws_open(const char* url, const char* host_ip, int port, const char* ca_file,
              cws_client* client);
bool cws_send(CURL* easy, bool text, const void* data, size_t len);
// `len` -1: `reason` is NUL-terminated.
bool cws_send_ping(CURL* easy, const char* reason, long len);
bool cws_send_pong(CURL* easy, const char* reason, long len);
// Code 0 sends an empty close payload.
bool cws_send_close(CURL* easy, int code, const char* reason, long len);
// Frees everything and zero-fills the record (later when called from a callback). libcurl's
// global state is never ended here: other requests of the process may be using it.
void cws_release(cws_client* client);

// libcurl's callbacks, declared for the tests that feed them directly.
size_t cws_on_header(char* buffer, size_t size, size_t count, void* data);
size_t cws_receive_data(char* buffer, size_t size, size_t count, void* data);
size_t cws_send_data(char* buffer, size_t size, size_t count, void* data);

}  // namespace qivnet

#endif  // NETSDK_TRANSPORT_WS_CURL_WEBSOCKET_H_
