// Parses arbitrary texts; whatever parses must write back to a text that parses again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/rtcore/rtc_base/json_value.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  JsonValue* value = JsonParseText(input.c_str());
  if (!value) return 0;
  char* text = JsonWriteToText(value);
  if (!text) abort();
  JsonValue* again = JsonParseText(text);
  if (!again) abort();
  JsonFreeText(text);
  JsonValueFree(again);
  JsonValueFree(value);
  return 0;
}
