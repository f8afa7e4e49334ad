// A small JSON library with a plain function interface: a tree of heap values (malloc/free),
// a recursive-descent parser, typed accessors, builders and a compact writer.
//
// Failures give null or -1, never an exception. Nothing locks: a tree belongs to one thread at
// a time. A value added to an object or an array belongs to it and is freed with it;
// accessors return borrowed pointers into the tree.
//
// Limits: nesting depth 20, 960 members per object, 122880 items per array.
#ifndef COMMON_RTCORE_RTC_BASE_JSON_VALUE_H_
#define COMMON_RTCORE_RTC_BASE_JSON_VALUE_H_

#include <cstddef>
#include <cstdint>

enum JsonType : int32_t {
  kJsonNull = 1,
  kJsonString = 2,
  kJsonNumber = 3,
  kJsonObject = 4,
  kJsonArray = 5,
  kJsonBoolean = 6,
};

constexpr int32_t kJsonMaxDepth = 20;
constexpr size_t kJsonMaxObjectMembers = 960;
constexpr size_t kJsonMaxArrayItems = 122880;

struct JsonObject;
struct JsonArray;

struct JsonValue {
  JsonValue* parent;  // null for a root or a detached value
  int32_t type;       // JsonType
  union {
    char* text;          // kJsonString: owned, NUL-terminated UTF-8
    double number;       // kJsonNumber
    JsonObject* object;  // kJsonObject: owned
    JsonArray* array;    // kJsonArray: owned
    int32_t boolean;     // kJsonBoolean: 0 or 1
  } u;
};

struct JsonObject {
  JsonValue* wrapper;
  char** names;        // owned, parallel to values
  JsonValue** values;  // owned
  size_t count;
  size_t capacity;
};

struct JsonArray {
  JsonValue* wrapper;
  JsonValue** items;  // owned
  size_t count;
  size_t capacity;
};

// Parses a NUL-terminated text (a leading UTF-8 byte-order mark is skipped). Null on any
// error. Text after a complete root value is ignored.
JsonValue* JsonParseText(const char* text);

// Object look-ups; a null object or name counts as absent.
JsonValue* JsonObjectFind(const JsonObject* object, const char* name);
JsonValue* JsonObjectFindN(const JsonObject* object, const char* name, size_t length);
const char* JsonObjectGetText(const JsonObject* object, const char* name);  // null if absent
double JsonObjectGetNumber(const JsonObject* object, const char* name);     // 0 if absent
JsonObject* JsonObjectGetObject(const JsonObject* object, const char* name);
int32_t JsonObjectGetBool(const JsonObject* object, const char* name);  // -1 if absent
int32_t JsonObjectHas(const JsonObject* object, const char* name);
int32_t JsonObjectHasOfType(const JsonObject* object, const char* name, int32_t type);
JsonObject* JsonValueAsObject(const JsonValue* value);

// Builders. New values are empty and parentless; null when memory runs out.
JsonValue* JsonNewObject();
JsonValue* JsonNewArray();
// True when the `length` bytes are valid UTF-8 (no overlong forms, surrogates or code points
// above 10FFFF; zero bytes allowed).
bool JsonIsValidUtf8(const char* text, size_t length);

// A copy of `text`; null when it is null or not valid UTF-8.
JsonValue* JsonNewText(const char* text);

// 0 or -1 (null argument, duplicate name, object full, no memory). Does not check that
// `value` is parentless: hand it only detached values.
int32_t JsonObjectAppend(JsonObject* object, const char* name, JsonValue* value);
// 0 or -1 (array full, no memory). Same rule on `value`.
int32_t JsonArrayAppend(JsonArray* array, JsonValue* value);
// Replaces a member of that name in place (freeing the old value) or appends. -1 when an
// argument is null or `value` already has a parent.
int32_t JsonObjectSet(JsonObject* object, const char* name, JsonValue* value);
// JsonNewText then JsonObjectSet; -1 and nothing set when the text is not valid UTF-8.
int32_t JsonObjectSetText(JsonObject* object, const char* name, const char* text);

// Frees the value and everything below it; null is allowed.
void JsonValueFree(JsonValue* value);

// Compact text of the value, to be freed with JsonFreeText; null on failure.
char* JsonWriteToText(const JsonValue* value);
// 0, or -1 when the text and its NUL do not fit in `size` bytes.
int32_t JsonWriteToBuffer(const JsonValue* value, char* buffer, size_t size);
void JsonFreeText(char* text);

#endif  // COMMON_RTCORE_RTC_BASE_JSON_VALUE_H_
