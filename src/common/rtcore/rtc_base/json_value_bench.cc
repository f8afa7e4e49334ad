// Parsing and writing a configuration-sized document.
#include <benchmark/benchmark.h>

#include <string>

#include "common/rtcore/rtc_base/json_value.h"

namespace {

std::string ConfigDocument(int members) {
  std::string text = "{\"code\":0,\"msg\":\"ok\",\"config\":{\"device_config\":{";
  for (int i = 0; i < members; ++i) {
    text += (i ? ",\"key" : "\"key") + std::to_string(i) + "\":" +
            (i % 3 == 0   ? "true"
             : i % 3 == 1 ? "12345"
                          : "\"text \\u00e9 value\"");
  }
  return text + "}}}";
}

void BM_JsonParse(benchmark::State& state) {
  const std::string text = ConfigDocument(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // Freeing is timed along with parsing, since each round builds a new tree.
    JsonValue* value = JsonParseText(text.c_str());
    benchmark::DoNotOptimize(value);
    JsonValueFree(value);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
// 900 stays below the limit of 960 members; beyond it the parse would return null and only the
// failure would be timed.
BENCHMARK(BM_JsonParse)->Arg(16)->Arg(900);

void BM_JsonWrite(benchmark::State& state) {
  const std::string text = ConfigDocument(static_cast<int>(state.range(0)));
  // Parsed once outside the loop, so only writing and releasing the text are timed.
  JsonValue* value = JsonParseText(text.c_str());
  for (auto _ : state) {
    char* written = JsonWriteToText(value);
    benchmark::DoNotOptimize(written);
    JsonFreeText(written);
  }
  JsonValueFree(value);
}
BENCHMARK(BM_JsonWrite)->Arg(16)->Arg(900);

}  // namespace
