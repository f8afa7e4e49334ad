// AMF0 writer and AMF0/AMF3 reader for RTMP commands, data messages and metadata.
//
// Writers take the output position and the end of the output buffer and return the position
// after what they wrote, or null when it did not fit (nothing is written past `end`).
// Readers take the input position and the number of bytes left and return the number of
// bytes used, or -1. Decoded texts point into the input: a decoded object is valid only while
// its input is. The codec keeps no state; it logs through the library log (rtmp_log.h).
#ifndef RTMP_AMF_H_
#define RTMP_AMF_H_

#include <cstdint>
#include <vector>

// A text view: bytes and a length. A decoded empty text has a null pointer.
struct AmfText {
  const char* data = nullptr;
  int32_t len = 0;
};

// View of a NUL-terminated literal or string.
AmfText AmfTextOf(const char* text);
bool AmfTextEquals(AmfText a, AmfText b);

// AMF0 markers; also the property types (long strings read back as kAmfString).
enum AmfType : uint8_t {
  kAmfNumber = 0x00,
  kAmfBoolean = 0x01,
  kAmfString = 0x02,
  kAmfObject = 0x03,
  kAmfMovieClip = 0x04,
  kAmfNull = 0x05,
  kAmfUndefined = 0x06,
  kAmfReference = 0x07,
  kAmfEcmaArray = 0x08,
  kAmfObjectEnd = 0x09,
  kAmfStrictArray = 0x0A,
  kAmfDate = 0x0B,
  kAmfLongString = 0x0C,
  kAmfUnsupported = 0x0D,
  kAmfRecordset = 0x0E,
  kAmfXmlDoc = 0x0F,
  kAmfTypedObject = 0x10,
  kAmfAvmPlus = 0x11,
  kAmfInvalid = 0xFF,
};

// AMF3 markers.
enum Amf3Type : uint8_t {
  kAmf3Undefined = 0x00,
  kAmf3Null = 0x01,
  kAmf3False = 0x02,
  kAmf3True = 0x03,
  kAmf3Integer = 0x04,
  kAmf3Double = 0x05,
  kAmf3String = 0x06,
  kAmf3XmlDoc = 0x07,
  kAmf3Date = 0x08,
  kAmf3Array = 0x09,
  kAmf3Object = 0x0A,
  kAmf3Xml = 0x0B,
  kAmf3ByteArray = 0x0C,
};

// Nested objects and arrays deeper than this are refused by the readers.
constexpr int kAmfMaxNesting = 64;

struct AmfProperty;

// An ordered list of properties; owns nested objects and arrays but no text.
struct AmfObject {
  std::vector<AmfProperty> props;
};

struct AmfProperty {
  AmfText name;
  uint8_t type = kAmfInvalid;
  double number = 0;       // numbers, booleans (0.0 or 1.0) and dates (ms)
  AmfText text;            // strings and XML documents
  AmfObject object;        // objects, ECMA arrays and strict arrays
  int16_t utc_offset = 0;  // dates only
};

// The property returned by lookups that find nothing: empty name, type kAmfInvalid.
const AmfProperty& AmfInvalidProperty();

// Big-endian unsigned integers.
char* AMF_EncodeInt16(char* out, char* end, uint16_t value);
char* AMF_EncodeInt24(char* out, char* end, uint32_t value);
char* AMF_EncodeInt32(char* out, char* end, uint32_t value);
uint16_t AMF_DecodeInt16(const char* data);
uint32_t AMF_DecodeInt24(const char* data);
uint32_t AMF_DecodeInt32(const char* data);

char* AMF_EncodeNumber(char* out, char* end, double value);
char* AMF_EncodeBoolean(char* out, char* end, bool value);
// Marker 0x02 with a 16-bit length up to 65535 bytes, else 0x0C with a 32-bit length.
char* AMF_EncodeString(char* out, char* end, AmfText value);
char* AMF_EncodeNamedString(char* out, char* end, AmfText name, AmfText value);
char* AMF_EncodeNamedNumber(char* out, char* end, AmfText name, double value);
char* AMF_EncodeNamedBoolean(char* out, char* end, AmfText name, bool value);

// Unchecked readers of a value without its marker: the caller has checked the size.
double AMF_DecodeNumber(const char* data);
AmfText AMF_DecodeString(const char* data);

char* AMFProp_Encode(const AmfProperty& prop, char* out, char* end);
char* AMF_Encode(const AmfObject& obj, char* out, char* end);
char* AMF_EncodeEcmaArray(const AmfObject& obj, char* out, char* end);
char* AMF_EncodeArray(const AmfObject& obj, char* out, char* end);

int AMFProp_Decode(AmfProperty* prop, const char* data, int size, bool with_name);
// Values up to an object-end marker or the end of the input (then a sequence of values).
int AMF_DecodeObject(AmfObject* obj, const char* data, int size, bool with_names);
int AMF_DecodeArray(AmfObject* obj, const char* data, int size, int count, bool with_names);

// AMF3: the variable-length (U29) integer, strings, values and objects.
int AMF3ReadInteger(const char* data, int size, int32_t* value);
int AMF3ReadString(const char* data, int size, AmfText* text);
int AMF3Prop_Decode(AmfProperty* prop, const char* data, int size, bool with_name);
int AMF3_Decode(AmfObject* obj, const char* data, int size, bool amf_data);

// Property builders for encoding.
AmfProperty AmfMakeNumber(AmfText name, double value);
AmfProperty AmfMakeBoolean(AmfText name, bool value);
AmfProperty AmfMakeString(AmfText name, AmfText value);
AmfProperty AmfMakeNull();
AmfProperty AmfMakeObject(AmfText name, AmfObject object, AmfType type = kAmfObject);

// Index 0 or more: that property; negative: the first property with that name. The invalid
// property when nothing matches.
const AmfProperty& AMF_GetProp(const AmfObject& obj, AmfText name, int index);
// Depth-first search by name through objects and ECMA arrays.
bool AMF_FindFirstMatchingProperty(const AmfObject& obj, AmfText name, AmfProperty* out);
// First property whose name is longer than `prefix` and begins with it (objects only).
bool AMF_FindPrefixProperty(const AmfObject& obj, AmfText prefix, AmfProperty* out);
void AMF_Reset(AmfObject* obj);

// Debug-level dumps, and the info-level listing of received metadata.
void AMFProp_Log(const AmfProperty& prop);
void AMF_LogObject(const AmfObject& obj);
void AMF_LogMetadata(const AmfObject& obj);

#endif  // RTMP_AMF_H_
