// Feeds arbitrary bytes to the AMF0/AMF3 readers, then writes back and logs what was read.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "rtmp/amf.h"
#include "rtmp/rtmp_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A static local is initialized once, so the callback is installed on the first call and stays
  // for the later ones.
  static bool quiet = [] {
    RTMP_LogSetCallback([](int, const char* format, va_list args) {
      char text[512];
      vsnprintf(text, sizeof(text), format, args);  // still format every line
    });
    return true;
  }();
  (void)quiet;
  // Without a selector byte there is no reader to choose, and size - 1 would wrap around.
  if (size < 1) return 0;
  const char* in = reinterpret_cast<const char*>(data + 1);
  const int n = static_cast<int>(size - 1);
  AmfObject obj;
  switch (data[0] % 4) {
    case 0:
      AMF_DecodeObject(&obj, in, n, false);
      break;
    case 1:
      AMF_DecodeObject(&obj, in, n, true);
      break;
    case 2: {
      AmfProperty prop;
      // Bit 2 is independent of the modulo: a first byte of 6 reads a named property here, 2 an
      // unnamed one.
      if (AMF3Prop_Decode(&prop, in, n, (data[0] & 4) != 0) >= 0) obj.props.push_back(prop);
      break;
    }
    default:
      AMF3_Decode(&obj, in, n, (data[0] & 4) != 0);
      break;
  }
  AMF_LogObject(obj);
  AMF_LogMetadata(obj);
  std::vector<char> out(size * 2 + 64);
  // The result is ignored, since null only means that the value did not fit.
  AMF_Encode(obj, out.data(), out.data() + out.size());
  AmfProperty found;
  AMF_FindFirstMatchingProperty(obj, AmfTextOf("code"), &found);
  AMF_FindPrefixProperty(obj, AmfTextOf("a"), &found);
  return 0;
}
