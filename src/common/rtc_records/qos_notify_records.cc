/*
 * Fits source values into notification records: texts to their fixed field, codec types to the
 * carried range.
 */
#include "common/rtc_records/qos_notify_records.h"

#include <cstring>

void zamo_copy_notify_text(char (&out)[kZamoNotifyTextSize], const char* text) {
  // At most 127 characters are counted, which leaves room for the NUL.
  const size_t length = text ? strnlen(text, kZamoNotifyTextSize - 1) : 0;
  if (length > 0) std::memcpy(out, text, length);
  out[length] = 0;
}

int32_t zamo_modify_codec_type(int32_t source_type) {
  return source_type >= 1 && source_type <= 3 ? source_type : 0;
}
