// Parses arbitrary texts; whatever parses must write back to a text that parses again, and
// from then on writing and parsing must be stable (the first write may round numbers to six
// decimals, so only the second and third texts must agree).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/rtcore/rtc_base/json_value.h"

namespace {

// Writes `value` and parses the text again; aborts when either step fails.
JsonValue* WriteAndParse(const JsonValue* value, char** text) {
  *text = JsonWriteToText(value);
  if (!*text) abort();
  JsonValue* again = JsonParseText(*text);
  if (!again) abort();
  return again;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  JsonValue* value = JsonParseText(input.c_str());
  if (!value) return 0;
  char* first = nullptr;
  char* second = nullptr;
  char* third = nullptr;
  JsonValue* again = WriteAndParse(value, &first);
  JsonValue* again2 = WriteAndParse(again, &second);
  JsonValue* again3 = WriteAndParse(again2, &third);
  if (strcmp(second, third) != 0) abort();
  for (char* text : {first, second, third}) JsonFreeText(text);
  for (JsonValue* v : {value, again, again2, again3}) JsonValueFree(v);
  return 0;
}
