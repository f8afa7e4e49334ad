/*
 * Encodes and decodes AMF0 values and decodes AMF3 values, the tagged binary formats that RTMP
 * uses for commands and metadata. Encoders take a write position and the end of the buffer and
 * return the next position, or null on failure; decoders return the bytes consumed, or -1. The
 * public decoders each start a fresh work budget and enter mutually recursive helpers that pass it
 * down with the nesting depth. AMF3 results are stored under AMF0 types, so lookup and logging
 * handle one property model. Decoded texts are views into the input, which must therefore outlive
 * the properties.
 */
#include "rtmp/amf.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "common/rtcore/rtc_base/hex_encode.h"
#include "rtmp/rtmp_log.h"

namespace {

constexpr int kLogTextSize = 255;  // formatted values are cut to 254 characters
// Name given to the single value of an externalizable object. Properties hold only a view of their
// name, so it needs static storage.
const char kDefaultAttribute[] = "DEFAULT_ATTRIBUTE";

// Work allowed for one top-level decode. Skipping to the next end marker after a failure,
// repeated on every nesting level, would otherwise let crafted input take time exponential
// in its nesting.
struct Walk {
  int64_t budget;
};

// Takes one unit before each step. With a budget of 2, two calls succeed, the third reaches -1 and
// logs, and later ones fail silently, so an abandoned decode writes the message once however many
// levels unwind.
bool Spend(Walk* walk) {
  if (--walk->budget >= 0) return true;
  if (walk->budget == -1) RTMP_Log(kRtmpLogError, "AMF input too complex, decoding abandoned");
  return false;
}

// Grows linearly with the input; the added 1 gives empty input a budget too. The size is widened
// before the addition because the largest int plus 1 would overflow.
int64_t BudgetFor(int size) { return (kAmfMaxNesting + 2) * (static_cast<int64_t>(size) + 1); }

// Declared ahead because the helpers call each other: a property may hold an object, whose members
// are properties again. An AMF0 property can also switch to the AMF3 pair, which never switches
// back.
int DecodeProp(AmfProperty* prop, const char* data, int size, bool with_name, int depth,
               Walk* walk);
int DecodeObject(AmfObject* obj, const char* data, int size, bool with_names, int depth,
                 Walk* walk);
int Decode3Prop(AmfProperty* prop, const char* data, int size, bool with_name, int depth,
                Walk* walk);
int Decode3Object(AmfObject* obj, const char* data, int size, bool amf_data, int depth, Walk* walk);

// A depth equal to the limit is still accepted. Callers test the depth of the container they are
// about to read, with the top level at 0.
bool TooDeep(int depth) {
  if (depth <= kAmfMaxNesting) return false;
  // Unbounded recursion on nested input would exhaust the stack.
  RTMP_Log(kRtmpLogError, "AMF nesting deeper than %d levels, refused", kAmfMaxNesting);
  return true;
}

bool IsContainer(uint8_t type) {
  return type == kAmfObject || type == kAmfEcmaArray || type == kAmfStrictArray;
}

// Asks for one byte more than the three it writes, so exactly 3 free bytes are refused and 4 are
// accepted. Size output buffers with that spare byte in mind.
char* EncodeObjectEnd(char* out, char* end) {
  if (end - out <= 3) return nullptr;
  *out++ = 0;
  *out++ = 0;
  *out++ = kAmfObjectEnd;
  return out;
}

// Writes the properties of a container; a failing property ends the list.
char* EncodeProps(const AmfObject& obj, char* out, char* end) {
  for (size_t i = 0; i < obj.props.size(); ++i) {
    char* next = AMFProp_Encode(obj.props[i], out, end);
    if (next == nullptr) {
      RTMP_Log(kRtmpLogError, "AMF_Encode - failed to encode property in index %d",
               static_cast<int>(i));
      // The position still stands after the last complete property, so whatever the failed one had
      // written is overwritten by what follows. The caller gets a usable position, not null.
      break;
    }
    out = next;
  }
  return out;
}

// Shared head of both array kinds: one marker byte and a four-byte element count, hence the
// minimum of 5 free bytes. It writes no end marker; the ECMA form adds that itself.
char* EncodeCounted(uint8_t marker, const AmfObject& obj, char* out, char* end) {
  if (end - out <= 4) return nullptr;
  *out++ = static_cast<char>(marker);
  out = AMF_EncodeInt32(out, end, static_cast<uint32_t>(obj.props.size()));
  if (out == nullptr) return nullptr;
  return EncodeProps(obj, out, end);
}

// Reads exactly the stated number of values and expects no end marker. Each value takes at least
// its marker byte, so a count larger than the data fails once the bytes run out. A zero or
// negative count consumes nothing. The depth must be tested by the caller, as no test is made
// here.
int DecodeArray(AmfObject* obj, const char* data, int size, int64_t count, bool with_names,
                int depth, Walk* walk) {
  obj->props.clear();
  int used = 0;
  for (int64_t i = 0; i < count; ++i) {
    AmfProperty prop;
    int n = DecodeProp(&prop, data, size, with_names, depth, walk);
    // Every later value would fail at the same place: stop rather than retry up to 2^32
    // times on a forged count.
    if (n < 0) return -1;
    obj->props.push_back(std::move(prop));
    data += n;
    size -= n;
    used += n;
  }
  return used;
}

// Reads an optional name, a marker and the payload, and returns their total length. A number named
// with one letter gives 3 bytes for the name, 1 for the marker and 8 for the value, so 12. The
// property is reset first; after -1 it may be partly filled and must not be used.
int DecodeProp(AmfProperty* prop, const char* data, int size, bool with_name, int depth,
               Walk* walk) {
  *prop = AmfProperty();
  if (!Spend(walk)) return -1;
  if (data == nullptr || size <= 0) {
    RTMP_Log(kRtmpLogDebug, "%s: Empty buffer/no buffer pointer!", "AMFProp_Decode");
    return -1;
  }
  int used = 0;
  if (with_name) {
    if (size < 4) {
      RTMP_Log(kRtmpLogDebug, "%s: Not enough data for decoding with name, less than 4 bytes!",
               "AMFProp_Decode");
      return -1;
    }
    int name_len = AMF_DecodeInt16(data);
    if (name_len > size - 2) {
      RTMP_Log(kRtmpLogDebug, "%s: Name size out of range: namesize (%d) > len (%d) - 2",
               "AMFProp_Decode", name_len, size);
      return -1;
    }
    prop->name = AMF_DecodeString(data);
    data += 2 + name_len;
    size -= 2 + name_len;
    used += 2 + name_len;
  }
  // The name check allows a name that reaches the very end of the data, which leaves no marker to
  // read.
  if (size <= 0) return -1;
  const uint8_t marker = static_cast<uint8_t>(*data);
  ++data;
  --size;
  ++used;
  // Starts as the raw marker. Some cases below replace it: undefined and unsupported become null,
  // long strings become strings and embedded AMF3 becomes an object, so later code has fewer types
  // to handle.
  prop->type = marker;
  int n = 0;
  switch (marker) {
    case kAmfNumber:
      if (size < 8) return -1;
      prop->number = AMF_DecodeNumber(data);
      n = 8;
      break;
    case kAmfBoolean:
      if (size < 1) return -1;
      prop->number = data[0] != 0 ? 1.0 : 0.0;
      n = 1;
      break;
    case kAmfString: {
      if (size < 2) return -1;
      int len = AMF_DecodeInt16(data);
      if (size < 2 + len) return -1;
      prop->text = AMF_DecodeString(data);
      n = 2 + len;
      break;
    }
    case kAmfObject:
      n = DecodeObject(&prop->object, data, size, true, depth + 1, walk);
      if (n < 0) return -1;
      break;
    case kAmfMovieClip:
      RTMP_Log(kRtmpLogError, "AMF_MOVIECLIP reserved!");
      return -1;
    case kAmfNull:
    case kAmfUndefined:
    case kAmfUnsupported:
      prop->type = kAmfNull;
      break;
    case kAmfReference:
      RTMP_Log(kRtmpLogError, "AMF_REFERENCE not supported!");
      return -1;
    case kAmfEcmaArray:
      if (size < 4) return -1;
      // Steps over the four-byte count without using it: the members are read like those of an
      // object, up to the end marker. The 4 is added back to the consumed length afterwards.
      n = DecodeObject(&prop->object, data + 4, size - 4, true, depth + 1, walk);
      if (n < 0) return -1;
      n += 4;
      break;
    // The object loop looks for the end sequence before it decodes a property, so a marker
    // arriving here stands where a value was expected.
    case kAmfObjectEnd:
      return -1;
    case kAmfStrictArray: {
      if (size < 4) return -1;
      uint32_t count = AMF_DecodeInt32(data);
      if (TooDeep(depth + 1)) return -1;
      n = DecodeArray(&prop->object, data + 4, size - 4, count, false, depth + 1, walk);
      if (n < 0) return -1;
      n += 4;
      break;
    }
    case kAmfDate:
      RTMP_Log(kRtmpLogDebug, "AMF_DATE");
      if (size < 10) return -1;
      prop->number = AMF_DecodeNumber(data);
      // The 16 bits are reinterpreted as signed so that negative offsets survive: 0xFFC4 becomes
      // -60 rather than 65476.
      prop->utc_offset = static_cast<int16_t>(AMF_DecodeInt16(data + 8));
      n = 10;
      break;
    case kAmfLongString:
    case kAmfXmlDoc: {
      if (size < 4) return -1;
      uint32_t len = AMF_DecodeInt32(data);
      // Compared as unsigned, because a length above the int range would turn negative in a signed
      // comparison and pass. Once it has passed, the length also fits the int32 field and the sum
      // below.
      if (len > static_cast<uint32_t>(size - 4)) return -1;
      prop->text.len = static_cast<int32_t>(len);
      prop->text.data = len > 0 ? data + 4 : nullptr;
      if (marker == kAmfLongString) prop->type = kAmfString;
      n = 4 + static_cast<int>(len);
      break;
    }
    case kAmfRecordset:
      RTMP_Log(kRtmpLogError, "AMF_RECORDSET reserved!");
      return -1;
    case kAmfTypedObject:
      RTMP_Log(kRtmpLogError, "AMF_TYPED_OBJECT not supported!");
      return -1;
    case kAmfAvmPlus:
      n = Decode3Object(&prop->object, data, size, true, depth + 1, walk);
      if (n < 0) return -1;
      prop->type = kAmfObject;
      break;
    default:
      RTMP_Log(kRtmpLogDebug, "%s - unknown datatype 0x%02x, @%p", "AMFProp_Decode", marker,
               static_cast<const void*>(data - 1));
      return -1;
  }
  return used + n;
}

// Reads properties until the end marker. After the first bad one no more are stored, but the
// search for the marker goes on, and finding it counts as success with the members read so far. If
// a member at offset 10 fails and the marker starts at offset 15, five bytes are skipped and 18 is
// returned.
int DecodeObject(AmfObject* obj, const char* data, int size, bool with_names, int depth,
                 Walk* walk) {
  obj->props.clear();
  if (TooDeep(depth)) return -1;
  int used = 0;
  bool failed = false;
  while (size > 0) {
    // Charged for skipped bytes as well as for properties, since the skipping is what nested
    // failures would repeat.
    if (!Spend(walk)) return -1;
    // Tested before the failed flag, because this is how skipping ends. It must also precede the
    // property decoder, which would take the first two bytes for an empty name.
    if (size >= 3 && AMF_DecodeInt24(data) == kAmfObjectEnd) return used + 3;
    if (failed) {
      RTMP_Log(kRtmpLogError, "DECODING ERROR, IGNORING BYTES UNTIL NEXT KNOWN PATTERN!");
      ++data;
      --size;
      ++used;
      continue;
    }
    AmfProperty prop;
    int n = DecodeProp(&prop, data, size, with_names, depth, walk);
    if (n < 0) {
      failed = true;
      continue;
    }
    obj->props.push_back(std::move(prop));
    data += n;
    size -= n;
    used += n;
  }
  // The data ended without a marker. That is accepted if every byte was decoded, which lets an
  // unterminated list be read, but not if bytes were being skipped.
  return failed ? -1 : used;
}

// The AMF3 counterpart of the property decoder, storing its result under AMF0 types: integers and
// dates become numbers, and both XML kinds become strings. Markers without a case fail, because
// the length of their payload is unknown and the next value could not be found.
int Decode3Prop(AmfProperty* prop, const char* data, int size, bool with_name, int depth,
                Walk* walk) {
  *prop = AmfProperty();
  if (!Spend(walk)) return -1;
  if (data == nullptr || size <= 0) {
    RTMP_Log(kRtmpLogDebug, "empty buffer/no buffer pointer!");
    return -1;
  }
  int used = 0;
  if (with_name) {
    int n = AMF3ReadString(data, size, &prop->name);
    if (n < 0) return -1;
    data += n;
    size -= n;
    used += n;
    // No marker follows an empty name, so the type is left unset. The caller has to check the name
    // length before storing the property.
    if (prop->name.len == 0) return used;  // ends the dynamic members of an object
  }
  if (size <= 0) return -1;
  const uint8_t marker = static_cast<uint8_t>(*data);
  ++data;
  --size;
  ++used;
  int n = 0;
  switch (marker) {
    case kAmf3Undefined:
    case kAmf3Null:
      prop->type = kAmfNull;
      break;
    case kAmf3False:
    case kAmf3True:
      prop->type = kAmfBoolean;
      prop->number = marker == kAmf3True ? 1.0 : 0.0;
      break;
    case kAmf3Integer: {
      int32_t value = 0;
      n = AMF3ReadInteger(data, size, &value);
      if (n < 0) return -1;
      prop->type = kAmfNumber;
      prop->number = value;
      break;
    }
    case kAmf3Double:
      if (size < 8) return -1;
      prop->type = kAmfNumber;
      prop->number = AMF_DecodeNumber(data);
      n = 8;
      break;
    case kAmf3String:
    case kAmf3XmlDoc:
    case kAmf3Xml:
      n = AMF3ReadString(data, size, &prop->text);
      if (n < 0) return -1;
      prop->type = kAmfString;
      break;
    case kAmf3Date: {
      int32_t header = 0;
      n = AMF3ReadInteger(data, size, &header);
      if (n < 0) return -1;
      // The low bit tells an inline date, followed by an eight-byte double, from a reference to an
      // earlier one. A reference has no further payload and is stored as null.
      if (header & 1) {
        if (size - n < 8) return -1;
        prop->type = kAmfNumber;
        prop->number = AMF_DecodeNumber(data + n);
        n += 8;
      } else {
        RTMP_Log(kRtmpLogDebug, "AMF3_DATE reference: %d, not supported!", header >> 1);
        prop->type = kAmfNull;
      }
      break;
    }
    case kAmf3Object:
      n = Decode3Object(&prop->object, data, size, false, depth + 1, walk);
      if (n < 0) return -1;
      prop->type = kAmfObject;
      break;
    default:
      RTMP_Log(kRtmpLogDebug, "%s - AMF3 unknown/unsupported datatype 0x%02x, @%p",
               "AMF3Prop_Decode", marker, static_cast<const void*>(data - 1));
      return -1;
  }
  return used + n;
}

// Reads an AMF3 object in wire order: header, class name, all member names, then the values, and
// last any dynamic members. With amf_data set, the object is embedded in AMF0 and its own marker
// byte is still in front; otherwise the property decoder has already consumed it.
int Decode3Object(AmfObject* obj, const char* data, int size, bool amf_data, int depth,
                  Walk* walk) {
  obj->props.clear();
  if (TooDeep(depth)) return -1;
  int used = 0;
  if (amf_data) {
    if (size < 1) return -1;
    if (static_cast<uint8_t>(*data) != kAmf3Object) {
      RTMP_Log(kRtmpLogError,
               "AMF3 Object encapsulated in AMF stream does not start with AMF3_OBJECT!");
    }
    ++data;
    --size;
    ++used;
  }
  int32_t header = 0;
  int n = AMF3ReadInteger(data, size, &header);
  if (n < 0) return -1;
  data += n;
  size -= n;
  used += n;
  if ((header & 1) == 0) {
    RTMP_Log(kRtmpLogDebug, "Object reference, index: %d", header >> 1);
    return used;
  }
  if ((header & 2) == 0) {
    RTMP_Log(kRtmpLogDebug, "Class reference: %d", header >> 2);
    RTMP_Log(kRtmpLogDebug, "class object!");
    return used;
  }
  // The header packs flags below the member count. For 0x2B, binary 101011, bits 0 and 1 say that
  // object and class are inline, bit 2 is clear so it is not externalizable, bit 3 makes it
  // dynamic, and the shift by 4 leaves 2 members.
  const bool externalizable = (header >> 2) & 1;
  const bool dynamic = (header >> 3) & 1;
  const int32_t member_count = header >> 4;
  // The header is a signed 29-bit value, so its top bit can make the count negative.
  if (member_count < 0) return -1;
  AmfText class_name;
  n = AMF3ReadString(data, size, &class_name);
  if (n < 0) return -1;
  data += n;
  size -= n;
  used += n;
  RTMP_Log(kRtmpLogDebug, "Class name: %.*s, externalizable: %d, dynamic: %d, classMembers: %d",
           class_name.len, class_name.data ? class_name.data : "", externalizable, dynamic,
           member_count);
  // All names come before the first value, so they are kept here and paired with the values by
  // position.
  std::vector<AmfText> members;
  for (int32_t i = 0; i < member_count; ++i) {
    if (!Spend(walk)) return -1;
    AmfText member;
    n = AMF3ReadString(data, size, &member);
    if (n < 0) return -1;
    data += n;
    size -= n;
    used += n;
    RTMP_Log(kRtmpLogDebug, "Member: %.*s", member.len, member.data ? member.data : "");
    members.push_back(member);
  }
  if (externalizable) {
    RTMP_Log(kRtmpLogDebug, "Externalizable, TODO check");
    AmfProperty prop;
    n = Decode3Prop(&prop, data, size, false, depth, walk);
    if (n < 0) {
      RTMP_Log(kRtmpLogDebug, "%s, failed to decode AMF3 property!", "AMF3_Decode");
      return -1;
    }
    used += n;
    prop.name = AmfTextOf(kDefaultAttribute);
    obj->props.push_back(std::move(prop));
    RTMP_Log(kRtmpLogDebug, "class object!");
    return used;
  }
  // A member that fails to decode fails the whole object: where its value ends is unknown.
  for (const AmfText& member : members) {
    AmfProperty prop;
    n = Decode3Prop(&prop, data, size, false, depth, walk);
    if (n < 0) {
      RTMP_Log(kRtmpLogDebug, "%s, failed to decode AMF3 property!", "AMF3_Decode");
      return -1;
    }
    data += n;
    size -= n;
    used += n;
    // Assigned after decoding, because the property decoder begins by resetting the whole
    // property, name included.
    prop.name = member;
    obj->props.push_back(std::move(prop));
  }
  if (dynamic) {
    while (size > 0) {
      AmfProperty prop;
      n = Decode3Prop(&prop, data, size, true, depth, walk);
      if (n < 0) {
        RTMP_Log(kRtmpLogDebug, "%s, failed to decode AMF3 property!", "AMF3_Decode");
        return -1;
      }
      data += n;
      size -= n;
      used += n;
      // The position is advanced before this test so that the bytes of the closing empty name are
      // part of the returned length.
      if (prop.name.len == 0) break;
      obj->props.push_back(std::move(prop));
    }
  }
  RTMP_Log(kRtmpLogDebug, "class object!");
  return used;
}

// A text the server sent, for a log line: escaped and cut at `max_bytes`.
std::string Shown(AmfText text, size_t max_bytes) {
  if (text.data == nullptr || text.len <= 0) return std::string();
  return rtc::PrintableBytes(text.data, static_cast<size_t>(text.len), max_bytes);
}

void LogProp(const AmfProperty& prop);

void LogObjectContents(const AmfObject& obj) {
  RTMP_Log(kRtmpLogDebug, "(object begin)");
  for (const AmfProperty& prop : obj.props) LogProp(prop);
  RTMP_Log(kRtmpLogDebug, "(object end)");
}

// Nulls and invalid values are logged without their name, containers recurse through the object
// logger between begin and end lines, and the rest are formatted into a fixed buffer first.
void LogProp(const AmfProperty& prop) {
  if (prop.type == kAmfNull) {
    RTMP_Log(kRtmpLogDebug, "Property: NULL");
    return;
  }
  if (prop.type == kAmfInvalid) {
    RTMP_Log(kRtmpLogDebug, "Property: INVALID");
    return;
  }
  char name[kLogTextSize];
  if (prop.name.len > 0) {
    AmfText cut = prop.name;
    if (cut.len > 18) cut.len = 18;
    snprintf(name, sizeof(name), "Name: %18s, ", Shown(cut, 18).c_str());
  } else {
    snprintf(name, sizeof(name), "no-name.");
  }
  const char* container = nullptr;
  if (prop.type == kAmfObject) container = "OBJECT";
  if (prop.type == kAmfEcmaArray) container = "ECMA_ARRAY";
  if (prop.type == kAmfStrictArray) container = "STRICT_ARRAY";
  if (container != nullptr) {
    RTMP_Log(kRtmpLogDebug, "Property: <%s%s>", name, container);
    LogObjectContents(prop.object);
    return;
  }
  char value[kLogTextSize];
  switch (prop.type) {
    case kAmfNumber:
      snprintf(value, sizeof(value), "NUMBER:\t%.2f", prop.number);
      break;
    case kAmfBoolean:
      snprintf(value, sizeof(value), "BOOLEAN:\t%s", prop.number != 0.0 ? "TRUE" : "FALSE");
      break;
    case kAmfString:
      // The prefix takes 8 of the 254 usable characters, so at most 246 of the text appear;
      // snprintf cuts the remainder and still terminates the string.
      snprintf(value, sizeof(value), "STRING:\t%s", Shown(prop.text, 256).c_str());
      break;
    case kAmfDate:
      snprintf(value, sizeof(value), "DATE:\ttimestamp: %.2f, UTC offset: %d", prop.number,
               prop.utc_offset);
      break;
    default:
      snprintf(value, sizeof(value), "INVALID TYPE 0x%02x", prop.type);
      break;
  }
  RTMP_Log(kRtmpLogDebug, "Property: <%s%s>", name, value);
}

}  // namespace

// Makes a view, not a copy: the characters must outlive it and every property that uses it. Null
// and empty input both give the default view.
AmfText AmfTextOf(const char* text) {
  AmfText view;
  if (text != nullptr && text[0] != '\0') {
    view.data = text;
    view.len = static_cast<int32_t>(strlen(text));
  }
  return view;
}

bool AmfTextEquals(AmfText a, AmfText b) {
  if (a.len != b.len) return false;
  // Empty texts may carry a null pointer, which memcmp must not receive even for a length of 0.
  return a.len == 0 || memcmp(a.data, b.data, a.len) == 0;
}

// One shared constant returned by failed lookups, so they can hand out a reference that stays
// valid and that no caller can modify.
const AmfProperty& AmfInvalidProperty() {
  static const AmfProperty invalid;
  return invalid;
}

// Writes the high byte first. Like the other encoders it passes a null position through as null,
// so calls can be chained and only the last result tested.
char* AMF_EncodeInt16(char* out, char* end, uint16_t value) {
  if (out == nullptr || end - out < 2) return nullptr;
  out[0] = static_cast<char>(value >> 8);
  out[1] = static_cast<char>(value);
  return out + 2;
}

char* AMF_EncodeInt24(char* out, char* end, uint32_t value) {
  if (out == nullptr || end - out < 3) return nullptr;
  out[0] = static_cast<char>(value >> 16);
  out[1] = static_cast<char>(value >> 8);
  out[2] = static_cast<char>(value);
  return out + 3;
}

char* AMF_EncodeInt32(char* out, char* end, uint32_t value) {
  if (out == nullptr || end - out < 4) return nullptr;
  out[0] = static_cast<char>(value >> 24);
  out[1] = static_cast<char>(value >> 16);
  out[2] = static_cast<char>(value >> 8);
  out[3] = static_cast<char>(value);
  return out + 4;
}

// The integer decoders check no bounds; the caller must have made sure the bytes exist. Reading
// through uint8_t matters because a plain char may be signed, and 0xFF would then spread its sign
// over the higher bits.
uint16_t AMF_DecodeInt16(const char* data) {
  const auto* p = reinterpret_cast<const uint8_t*>(data);
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

uint32_t AMF_DecodeInt24(const char* data) {
  const auto* p = reinterpret_cast<const uint8_t*>(data);
  return (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
}

uint32_t AMF_DecodeInt32(const char* data) {
  const auto* p = reinterpret_cast<const uint8_t*>(data);
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Writes a marker and the eight bytes of the double, 9 in all. Shifting the copied bits puts the
// most significant byte first on any host: 1.0 gives 3F F0 and six zero bytes.
char* AMF_EncodeNumber(char* out, char* end, double value) {
  if (out == nullptr || end - out < 9) return nullptr;
  uint64_t bits;
  memcpy(&bits, &value, sizeof(bits));
  *out++ = kAmfNumber;
  for (int i = 7; i >= 0; --i) *out++ = static_cast<char>(bits >> (8 * i));
  return out;
}

char* AMF_EncodeBoolean(char* out, char* end, bool value) {
  if (out == nullptr || end - out < 2) return nullptr;
  *out++ = kAmfBoolean;
  *out++ = value ? 1 : 0;
  return out;
}

char* AMF_EncodeString(char* out, char* end, AmfText value) {
  // The 5 covers the longer header, one marker and four length bytes, and is required for short
  // strings too. A 3-byte string thus needs 8 free bytes although it writes 6.
  if (out == nullptr || value.len < 0 || end - out < static_cast<int64_t>(value.len) + 5) {
    return nullptr;
  }
  // A two-byte length reaches 65535; from 65536 on, the long form is used.
  if (value.len <= 0xFFFF) {
    *out++ = kAmfString;
    out = AMF_EncodeInt16(out, end, static_cast<uint16_t>(value.len));
  } else {
    *out++ = kAmfLongString;
    out = AMF_EncodeInt32(out, end, static_cast<uint32_t>(value.len));
  }
  if (value.len > 0) memcpy(out, value.data, value.len);
  return out + value.len;
}

namespace {
// A name has a two-byte length and no marker. There is no long form, so names above 65535 bytes
// are refused.
char* EncodeName(char* out, char* end, AmfText name) {
  if (out == nullptr || name.len < 0 || name.len > 0xFFFF ||
      end - out < 2 + static_cast<int64_t>(name.len)) {
    return nullptr;
  }
  out = AMF_EncodeInt16(out, end, static_cast<uint16_t>(name.len));
  if (name.len > 0) memcpy(out, name.data, name.len);
  return out + name.len;
}
}  // namespace

char* AMF_EncodeNamedString(char* out, char* end, AmfText name, AmfText value) {
  // A name that does not fit yields null, which the value encoder returns unchanged, so no
  // separate check is needed here or in the two functions below.
  return AMF_EncodeString(EncodeName(out, end, name), end, value);
}

char* AMF_EncodeNamedNumber(char* out, char* end, AmfText name, double value) {
  return AMF_EncodeNumber(EncodeName(out, end, name), end, value);
}

char* AMF_EncodeNamedBoolean(char* out, char* end, AmfText name, bool value) {
  return AMF_EncodeBoolean(EncodeName(out, end, name), end, value);
}

double AMF_DecodeNumber(const char* data) {
  uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) bits = (bits << 8) | static_cast<uint8_t>(data[i]);
  double value;
  memcpy(&value, &bits, sizeof(value));
  return value;
}

// Reads the length without knowing where the buffer ends, so callers must check 2 plus the length
// against the remaining size. The result points into the input.
AmfText AMF_DecodeString(const char* data) {
  AmfText text;
  text.len = AMF_DecodeInt16(data);
  text.data = text.len > 0 ? data + 2 : nullptr;
  return text;
}

char* AMFProp_Encode(const AmfProperty& prop, char* out, char* end) {
  if (out == nullptr || prop.type == kAmfInvalid) return nullptr;
  if (prop.type == kAmfNull) {
    if (end - out <= 1) return nullptr;
    *out++ = kAmfNull;
    return out;
  }
  if (end - out <= static_cast<int64_t>(prop.name.len) + 3) return nullptr;
  // An unnamed property gets no length prefix at all, which is the form that elements of a strict
  // array need.
  if (prop.name.len > 0) {
    out = EncodeName(out, end, prop.name);
    if (out == nullptr) return nullptr;
  }
  switch (prop.type) {
    case kAmfNumber:
      return AMF_EncodeNumber(out, end, prop.number);
    case kAmfBoolean:
      return AMF_EncodeBoolean(out, end, prop.number != 0.0);
    case kAmfString:
      return AMF_EncodeString(out, end, prop.text);
    case kAmfObject:
      return AMF_Encode(prop.object, out, end);
    case kAmfEcmaArray:
      return AMF_EncodeEcmaArray(prop.object, out, end);
    case kAmfStrictArray:
      return AMF_EncodeArray(prop.object, out, end);
    // Dates and XML documents can be decoded but have no encoding here, so they end up in this
    // branch.
    default:
      RTMP_Log(kRtmpLogError, "%s, invalid type. %d", "AMFProp_Encode", prop.type);
      return nullptr;
  }
}

// An empty object occupies 4 bytes but needs 5: one goes to the marker, and the end marker asks
// for 4 free bytes to write its 3.
char* AMF_Encode(const AmfObject& obj, char* out, char* end) {
  if (out == nullptr || end - out <= 4) return nullptr;
  *out++ = kAmfObject;
  out = EncodeProps(obj, out, end);
  return EncodeObjectEnd(out, end);
}

char* AMF_EncodeEcmaArray(const AmfObject& obj, char* out, char* end) {
  if (out == nullptr) return nullptr;
  out = EncodeCounted(kAmfEcmaArray, obj, out, end);
  return out != nullptr ? EncodeObjectEnd(out, end) : nullptr;
}

// Unlike the ECMA form, a strict array gets no end marker; its reader relies on the count alone.
char* AMF_EncodeArray(const AmfObject& obj, char* out, char* end) {
  if (out == nullptr) return nullptr;
  return EncodeCounted(kAmfStrictArray, obj, out, end);
}

int AMFProp_Decode(AmfProperty* prop, const char* data, int size, bool with_name) {
  // Each public call starts with its own budget and depth 0. Nested values share this one by
  // pointer, so nesting cannot renew it.
  Walk walk{BudgetFor(size)};
  return DecodeProp(prop, data, size, with_name, 0, &walk);
}

int AMF_DecodeObject(AmfObject* obj, const char* data, int size, bool with_names) {
  Walk walk{BudgetFor(size)};
  return DecodeObject(obj, data, size, with_names, 0, &walk);
}

int AMF_DecodeArray(AmfObject* obj, const char* data, int size, int count, bool with_names) {
  Walk walk{BudgetFor(size)};
  return DecodeArray(obj, data, size, count, with_names, 0, &walk);
}

// The first three bytes carry 7 bits each, with the high bit saying that another follows; a fourth
// carries all 8. So 81 00 gives 128 from 2 bytes, and four bytes of FF give 0x1FFFFFFF, which the
// sign step turns into -1. On failure the output is left untouched.
int AMF3ReadInteger(const char* data, int size, int32_t* value) {
  uint32_t v = 0;
  for (int i = 0; i < 3; ++i) {
    if (i >= size) return -1;
    uint8_t b = static_cast<uint8_t>(data[i]);
    if ((b & 0x80) == 0) {
      *value = static_cast<int32_t>((v << 7) | b);
      return i + 1;
    }
    v = (v << 7) | (b & 0x7F);
  }
  if (size < 4) return -1;
  v = (v << 8) | static_cast<uint8_t>(data[3]);
  // 29-bit two's complement.
  *value = v > 0x0FFFFFFF ? static_cast<int32_t>(v) - 0x20000000 : static_cast<int32_t>(v);
  return 4;
}

// The low bit of the header marks an inline string and the rest is its length: 07 followed by
// three characters gives length 3 and returns 4. A reference consumes only its header and leaves
// the text empty.
int AMF3ReadString(const char* data, int size, AmfText* text) {
  *text = AmfText();
  int32_t header = 0;
  int n = AMF3ReadInteger(data, size, &header);
  if (n < 0) return -1;
  if ((header & 1) == 0) {
    RTMP_Log(kRtmpLogDebug, "%s, string reference, index: %d, not supported, ignoring!",
             "AMF3ReadString", header >> 1);
    return n;
  }
  int32_t len = header >> 1;
  // Subtracting on the right keeps a huge length from overflowing a sum. A negative header gives a
  // negative length, which is refused as well.
  if (len < 0 || len > size - n) return -1;
  text->len = len;
  text->data = len > 0 ? data + n : nullptr;
  return n + len;
}

int AMF3Prop_Decode(AmfProperty* prop, const char* data, int size, bool with_name) {
  Walk walk{BudgetFor(size)};
  return Decode3Prop(prop, data, size, with_name, 0, &walk);
}

int AMF3_Decode(AmfObject* obj, const char* data, int size, bool amf_data) {
  Walk walk{BudgetFor(size)};
  return Decode3Object(obj, data, size, amf_data, 0, &walk);
}

// The makers store the name as a view without copying it, as the string maker does with its value,
// so both must live until the property has been encoded.
AmfProperty AmfMakeNumber(AmfText name, double value) {
  AmfProperty prop;
  prop.name = name;
  prop.type = kAmfNumber;
  prop.number = value;
  return prop;
}

// Booleans share the number field as 1.0 or 0.0; only the type tells them apart.
AmfProperty AmfMakeBoolean(AmfText name, bool value) {
  AmfProperty prop = AmfMakeNumber(name, value ? 1.0 : 0.0);
  prop.type = kAmfBoolean;
  return prop;
}

AmfProperty AmfMakeString(AmfText name, AmfText value) {
  AmfProperty prop;
  prop.name = name;
  prop.type = kAmfString;
  prop.text = value;
  return prop;
}

AmfProperty AmfMakeNull() {
  AmfProperty prop;
  prop.type = kAmfNull;
  return prop;
}

AmfProperty AmfMakeObject(AmfText name, AmfObject object, AmfType type) {
  AmfProperty prop;
  prop.name = name;
  prop.type = type;
  prop.object = std::move(object);
  return prop;
}

// An index of 0 or more selects by position and ignores the name; a negative one returns the first
// property with that name. The reference points into the object, so changing its property list can
// invalidate it.
const AmfProperty& AMF_GetProp(const AmfObject& obj, AmfText name, int index) {
  if (index >= 0) {
    if (static_cast<size_t>(index) < obj.props.size()) return obj.props[index];
    return AmfInvalidProperty();
  }
  for (const AmfProperty& prop : obj.props) {
    if (AmfTextEquals(prop.name, name)) return prop;
  }
  return AmfInvalidProperty();
}

// Searches depth first in list order, so a match inside an earlier object wins over a later one at
// this level. Strict arrays are not entered. The match is copied out, and without one the output
// keeps its old value.
bool AMF_FindFirstMatchingProperty(const AmfObject& obj, AmfText name, AmfProperty* out) {
  for (const AmfProperty& prop : obj.props) {
    if (AmfTextEquals(prop.name, name)) {
      *out = prop;
      return true;
    }
    if ((prop.type == kAmfObject || prop.type == kAmfEcmaArray) &&
        AMF_FindFirstMatchingProperty(prop.object, name, out)) {
      return true;
    }
  }
  return false;
}

bool AMF_FindPrefixProperty(const AmfObject& obj, AmfText prefix, AmfProperty* out) {
  for (const AmfProperty& prop : obj.props) {
    // The name must be longer than the prefix: abc finds abcd but not abc itself. An empty prefix
    // accepts any named property, and skipping memcmp then avoids passing it a null pointer.
    if (prop.name.len > prefix.len &&
        (prefix.len == 0 || memcmp(prop.name.data, prefix.data, prefix.len) == 0)) {
      *out = prop;
      return true;
    }
    if (prop.type == kAmfObject && AMF_FindPrefixProperty(prop.object, prefix, out)) return true;
  }
  return false;
}

void AMF_Reset(AmfObject* obj) { obj->props.clear(); }

void AMFProp_Log(const AmfProperty& prop) { LogProp(prop); }

void AMF_LogObject(const AmfObject& obj) { LogObjectContents(obj); }

// Flattens nested containers into name and value lines at info level, with a container's name as a
// heading and no deeper indentation for its members.
void AMF_LogMetadata(const AmfObject& obj) {
  for (const AmfProperty& prop : obj.props) {
    if (IsContainer(prop.type)) {
      if (prop.name.len > 0) RTMP_Log(kRtmpLogInfo, "%s:", Shown(prop.name, 64).c_str());
      AMF_LogMetadata(prop.object);
      continue;
    }
    char value[kLogTextSize];
    switch (prop.type) {
      case kAmfNumber:
        snprintf(value, sizeof(value), "%.2f", prop.number);
        break;
      case kAmfBoolean:
        snprintf(value, sizeof(value), "%s", prop.number != 0.0 ? "TRUE" : "FALSE");
        break;
      case kAmfString: {
        AmfText text = prop.text;
        // Drops one trailing line feed. Only the local view is shortened; the property keeps its
        // text.
        if (text.len > 0 && text.data[text.len - 1] == '\n') --text.len;
        snprintf(value, sizeof(value), "%s", Shown(text, 256).c_str());
        break;
      }
      case kAmfDate:
        snprintf(value, sizeof(value), "timestamp:%.2f", prop.number);
        break;
      default:
        snprintf(value, sizeof(value), "INVALID TYPE 0x%02x", prop.type);
        break;
    }
    // Values without a name, such as the elements of a strict array, produce no line.
    if (prop.name.len > 0) {
      RTMP_Log(kRtmpLogInfo, "  %-22s%s", Shown(prop.name, 64).c_str(), value);
    }
  }
}
