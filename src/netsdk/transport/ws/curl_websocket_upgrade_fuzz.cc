// Feeds arbitrary server bytes to an opened (never driven) client as the upgrade response's
// header lines, one line (up to and including its '\n') per call as libcurl delivers them. A
// line starting with '=' stands for "Sec-WebSocket-Accept: <the expected key>" followed by the
// rest of the line, so that the accepted path and the frames after it are reached too; what
// follows the first empty line goes to the frame decoder.
#include <cstddef>
#include <cstdint>
#include <string>

#include "netsdk/transport/ws/curl_websocket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qivnet::cws_client client{};
  client.on_connect = [](void*, CURL*, const char*) {};
  client.on_text = [](void*, CURL*, const char*, size_t) {};
  client.on_binary = [](void*, CURL*, const void*, size_t) {};
  client.on_close = [](void*, CURL*, int, const char*, size_t) {};
  if (!qivnet::cws_open("ws://fuzz.test/app", "127.0.0.1", 80, nullptr, &client)) return 0;
  size_t start = 0;
  while (start < size) {
    size_t end = start;
    while (end < size && data[end] != '\n') ++end;
    if (end < size) ++end;  // the line keeps its '\n'
    std::string line(reinterpret_cast<const char*>(data + start), end - start);
    start = end;
    if (!line.empty() && line[0] == '=') {
      line = "Sec-WebSocket-Accept: " + std::string(client.accept_key) + line.substr(1);
    }
    const bool last = line == "\r\n";
    if (qivnet::cws_on_header(line.data(), 1, line.size(), &client) != line.size()) break;
    if (last) {
      std::string rest(reinterpret_cast<const char*>(data + start), size - start);
      qivnet::cws_receive_data(rest.data(), 1, rest.size(), &client);
      break;
    }
  }
  qivnet::cws_release(&client);
  return 0;
}
