// What the next start reads back besides the record's lines: the copy of the address map in a
// raw crash record (whose paths it opens for their build ids), the stack it symbolises against
// it, and the names found in the crash directory.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "crash/crash_file_descriptor.h"
#include "crash/crash_info.h"

namespace crashinfo = avbase::crash::LinuxCrashInfo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto images = crashinfo::ImagesFromMaps(text);
  crashinfo::FormatBinaryImages(images);
  // Addresses from the input's first bytes.
  std::vector<uint64_t> addresses;
  for (size_t at = 0; at + sizeof(uint64_t) <= size && addresses.size() < 16;
       at += sizeof(uint64_t)) {
    uint64_t address;
    memcpy(&address, data + at, sizeof(address));
    addresses.push_back(address);
  }
  const auto thread =
      crashinfo::MakeThreadFromLines(crashinfo::SymbolizeAddresses(addresses, images));
  crashinfo::AttachImages(thread, images);
  for (const auto& frame : thread->frames) crashinfo::FormatFrameLine(frame);
  avbase::crash::CrashFileDescriptor file("/nonexistent");
  file.ParseFileName(text);
  return 0;
}
