// Raw crash records and description lines are read back from files at start.
#include <cstddef>
#include <cstdint>
#include <string>

#include "crash/crash_desc_info.h"
#include "crash/crash_info.h"
#include "crash/raw_crash_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  avbase::crash::RawCrashRecord record;
  avbase::crash::ParseRawCrashRecord(text, &record);
  avbase::crash::CrashDescInfo desc;
  avbase::crash::ParseCrashDescLine(text, &desc);
  avbase::crash::LinuxCrashInfo::ParseBuildIdNotes(data, size);
  return 0;
}
