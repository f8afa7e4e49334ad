// Feeds arbitrary server bytes to the websocket frame decoder of an opened (never driven) client,
// in two pieces so that frames split across deliveries are exercised.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/rtcore/rtc_base/logging.h"
#include "netsdk/transport/ws/curl_websocket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qivnet::cws_client client{};
  client.on_text = [](void*, CURL*, const char*, size_t) {};
  client.on_binary = [](void*, CURL*, const void*, size_t) {};
  client.on_close = [](void*, CURL*, int, const char*, size_t) {};
  if (!qivnet::cws_open("ws://fuzz.test/app", "127.0.0.1", 80, nullptr, &client)) return 0;
  std::vector<char> bytes(data, data + size);
  const size_t split = size ? data[0] % (size + 1) : 0;
  qivnet::cws_receive_data(bytes.data(), 1, split, &client);
  if (client.easy) qivnet::cws_receive_data(bytes.data() + split, 1, size - split, &client);
  qivnet::cws_release(&client);
  return 0;
}
