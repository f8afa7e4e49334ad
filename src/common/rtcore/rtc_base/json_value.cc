/*
 * Turns JSON text into a tree of malloc'ed values and such a tree back into text. Parsing picks a
 * reader by the first character and recurses through arrays and objects, moving the caller's
 * cursor past a value only once that value is complete. Builders and parser share the same append
 * functions, which hand ownership to the container and set the parent link that later guards
 * against adding a value twice. Writing walks the tree twice with the same code, first to count
 * bytes and then to fill a buffer of that size, so the tree must not change in between.
 */
#include "common/rtcore/rtc_base/json_value.h"

#include <locale.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Both limits are this number times a power of two (15 * 64 = 960, 15 * 8192 = 122880), so plain
// doubling from empty lands on them exactly.
constexpr size_t kInitialCapacity = 15;

// Numbers are read and written in the C locale whatever the host program set: under a locale
// with a decimal comma "0.5" would read as 0 and 0.5 would be written as "0,500000".
locale_t CLocale() {
  // Created on first use and kept for the life of the process; initialisation of a local static is
  // thread-safe, so threads working on different trees can share it.
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return locale;
}

// The zeroed block leaves `parent` null, which marks the value as detached, and the union empty
// until the caller fills it.
JsonValue* NewValue(int32_t type) {
  auto* value = static_cast<JsonValue*>(calloc(1, sizeof(JsonValue)));
  if (value) value->type = type;
  return value;
}

// `length` leaves out the terminator, and the source needs none, since exactly `length` bytes are
// read and the NUL is added here.
char* CopyText(const char* text, size_t length) {
  auto* copy = static_cast<char*>(malloc(length + 1));
  if (!copy) return nullptr;
  memcpy(copy, text, length);
  copy[length] = '\0';
  return copy;
}

// Vertical tab and form feed count too, which is wider than the JSON grammar. NUL does not count,
// so skipping stops at the end of the text.
bool IsWhiteSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

const char* SkipWhiteSpace(const char* p) {
  while (IsWhiteSpace(*p)) ++p;
  return p;
}

// Next capacity: 15 from 0, then doubling, never past `max`; 0 when the container is full.
size_t GrownCapacity(size_t capacity, size_t max) {
  // Callers take 0 as failure. An object shrunk to 900 members shows the clamp below: doubling
  // gives 1800, which is cut to 960.
  if (capacity >= max) return 0;
  size_t grown = capacity == 0 ? kInitialCapacity : capacity * 2;
  // A container shrunk after parsing has an odd capacity; doubling it must not skip the limit.
  return grown > max ? max : grown;
}

// Makes room for one more member in both parallel arrays. `capacity` is raised last, so it never
// promises more than the smaller of the two blocks holds.
bool JsonObjectReserve(JsonObject* object) {
  if (object->count < object->capacity) return true;
  const size_t capacity = GrownCapacity(object->capacity, kJsonMaxObjectMembers);
  if (capacity == 0) return false;
  auto* names = static_cast<char**>(realloc(object->names, capacity * sizeof(char*)));
  if (!names) return false;
  // Stored at once, because realloc may have moved the block and released the old one. If the
  // second realloc then fails, the names block is merely larger than `capacity` says, and a later
  // attempt resizes it again.
  object->names = names;
  auto* values = static_cast<JsonValue**>(realloc(object->values, capacity * sizeof(JsonValue*)));
  if (!values) return false;
  object->values = values;
  object->capacity = capacity;
  return true;
}

// Same growth rule as for objects, but with a single block, so a failure leaves the array exactly
// as it was.
bool JsonArrayReserve(JsonArray* array) {
  if (array->count < array->capacity) return true;
  const size_t capacity = GrownCapacity(array->capacity, kJsonMaxArrayItems);
  if (capacity == 0) return false;
  auto* items = static_cast<JsonValue**>(realloc(array->items, capacity * sizeof(JsonValue*)));
  if (!items) return false;
  array->items = items;
  array->capacity = capacity;
  return true;
}

// Gives back the slack left by doubling once an object is fully parsed. An empty object is skipped
// because realloc to zero bytes may free the block.
void ShrinkObject(JsonObject* object) {
  if (object->count == 0 || object->count == object->capacity) return;
  auto* names = static_cast<char**>(realloc(object->names, object->count * sizeof(char*)));
  auto* values =
      static_cast<JsonValue**>(realloc(object->values, object->count * sizeof(JsonValue*)));
  // A failed shrink keeps the larger block, which stays valid. Once either block has shrunk
  // the capacity must follow it, or a later append would write past the smaller block.
  if (names) object->names = names;
  if (values) object->values = values;
  if (names || values) object->capacity = object->count;
}

// With one block to shrink there is no partial result: on failure both the pointer and the
// capacity stay as they were.
void ShrinkArray(JsonArray* array) {
  if (array->count == 0 || array->count == array->capacity) return;
  auto* items = static_cast<JsonValue**>(realloc(array->items, array->count * sizeof(JsonValue*)));
  if (!items) return;
  array->items = items;
  array->capacity = array->count;
}

// Linear, case-sensitive scan in insertion order. Every append runs it to refuse duplicates, so
// filling an object costs quadratic time: 960 members take 960 * 959 / 2 = 460320 name checks.
int32_t FindIndex(const JsonObject* object, const char* name, size_t length, size_t* index) {
  for (size_t i = 0; i < object->count; ++i) {
    const char* candidate = object->names[i];
    // Length first: with a zero byte inside `name`, strncmp would stop early, match a shorter
    // name and read past its end.
    if (strnlen(candidate, length + 1) == length && memcmp(candidate, name, length) == 0) {
      *index = i;
      // `index` is written only on this path, so callers may pass an uninitialised variable but
      // must test the result before using it.
      return 1;
    }
  }
  return 0;
}

// ---- UTF-8 --------------------------------------------------------------------------------

size_t EncodeUtf8(uint32_t code, char* out) {
  // Writes one to four bytes without a terminator and returns how many; `out` must have room for
  // them. U+00E9 takes the two-byte branch: 0xc0 | 3 = 0xc3, then 0x80 | 0x29 = 0xa9. Surrogates
  // are not checked here, so the caller has to sort them out first.
  if (code <= 0x7f) {
    out[0] = static_cast<char>(code);
    return 1;
  }
  if (code <= 0x7ff) {
    out[0] = static_cast<char>(0xc0 | (code >> 6));
    out[1] = static_cast<char>(0x80 | (code & 0x3f));
    return 2;
  }
  if (code <= 0xffff) {
    out[0] = static_cast<char>(0xe0 | (code >> 12));
    out[1] = static_cast<char>(0x80 | ((code >> 6) & 0x3f));
    out[2] = static_cast<char>(0x80 | (code & 0x3f));
    return 3;
  }
  // U+1F600 gives f0 9f 98 80.
  out[0] = static_cast<char>(0xf0 | (code >> 18));
  out[1] = static_cast<char>(0x80 | ((code >> 12) & 0x3f));
  out[2] = static_cast<char>(0x80 | ((code >> 6) & 0x3f));
  out[3] = static_cast<char>(0x80 | (code & 0x3f));
  return 4;
}

// ---- Parsing ------------------------------------------------------------------------------

bool JsonReadHex4(const char* p, uint32_t* code) {
  // Reads digits of either case and stores the result only when all four are valid. A NUL is not a
  // digit, so a text that ends early stops the loop before it reads past the terminator.
  uint32_t result = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = p[i];
    uint32_t digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return false;
    }
    result = (result << 4) | digit;
  }
  *code = result;
  return true;
}

// Reads the quoted string at `*cursor` (which points at the opening quote). On success the
// cursor is left after the closing quote and the text is returned (malloc'ed).
char* JsonReadQuoted(const char** cursor) {
  // Works in two passes: the first finds the closing quote, the second decodes what lies between
  // into a buffer sized by the first.
  const char* begin = *cursor + 1;
  const char* end = begin;
  while (*end != '"') {
    if (*end == '\0') return nullptr;
    // The character after a backslash is stepped over unseen, so an escaped quote does not end the
    // string. The second NUL check keeps a text ending in a backslash from carrying the scan past
    // its terminator.
    if (*end == '\\') {
      ++end;
      if (*end == '\0') return nullptr;
    }
    ++end;
  }
  // Escapes only shrink the text, so its raw length bounds the result.
  auto* out = static_cast<char*>(malloc(end - begin + 1));
  if (!out) return nullptr;
  size_t length = 0;
  for (const char* p = begin; p < end;) {
    // Unsigned, so that bytes from 0x80 up do not turn negative and fail the control-character
    // test below. Raw tabs and line breaks are refused; they must come escaped.
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x20) {
      free(out);
      return nullptr;
    }
    if (c != '\\') {
      out[length++] = static_cast<char>(c);
      ++p;
      continue;
    }
    // There is always a character here before `end`, because the first pass stepped over
    // backslashes in pairs with what follows them.
    const char escape = p[1];
    p += 2;
    switch (escape) {
      case '"':
      case '\\':
      case '/':
        out[length++] = escape;
        break;
      case 'b':
        out[length++] = '\b';
        break;
      case 'f':
        out[length++] = '\f';
        break;
      case 'n':
        out[length++] = '\n';
        break;
      case 'r':
        out[length++] = '\r';
        break;
      case 't':
        out[length++] = '\t';
        break;
      case 'u': {
        uint32_t code;
        // The hex digits must lie before the closing quote.
        if (end - p < 4 || !JsonReadHex4(p, &code)) {
          free(out);
          return nullptr;
        }
        p += 4;
        // A low surrogate has no meaning without a high one before it.
        if (code >= 0xdc00 && code <= 0xdfff) {
          free(out);
          return nullptr;
        }
        if (code >= 0xd800 && code <= 0xdbff) {
          uint32_t low;
          if (end - p < 6 || p[0] != '\\' || p[1] != 'u' || !JsonReadHex4(p + 2, &low) ||
              low < 0xdc00 || low > 0xdfff) {
            free(out);
            return nullptr;
          }
          p += 6;
          code = 0x10000 + ((code - 0xd800) << 10) + (low - 0xdc00);
        }
        // An escaped U+0000 stores a real zero byte, and whoever reads the result as a
        // NUL-terminated text sees it end there.
        length += EncodeUtf8(code, out + length);
        break;
      }
      default:
        free(out);
        return nullptr;
    }
  }
  out[length] = '\0';
  // Gives back what the escapes saved. If realloc fails the larger block is still valid and is
  // returned instead.
  auto* exact = static_cast<char*>(realloc(out, length + 1));
  *cursor = end + 1;
  return exact ? exact : out;
}

// Lets strtod find the end of the number, then refuses forms that it accepts and this parser does
// not. The caller has already checked that the text starts with a digit or a minus, so leading
// blanks, "+1" and ".5" never get here.
bool ParseNumber(const char** cursor, double* number) {
  const char* begin = *cursor;
  char* end = nullptr;
  // strtod sets errno on a range error but does not clear it on success, so a value left by an
  // earlier call would make a good number fail. With "1e999" errno becomes ERANGE and the number
  // is refused.
  errno = 0;
  const double value = strtod_l(begin, &end, CLocale());
  if (errno != 0 || end == begin) return false;
  const size_t length = end - begin;
  // After a leading zero only a decimal point may follow: "0" and "0.5" pass, "01" and "0e5" do
  // not. The next line applies the same rule behind a minus sign, where "-0" passes and "-01" does
  // not.
  if (length > 1 && begin[0] == '0' && begin[1] != '.') return false;
  if (length > 2 && begin[0] == '-' && begin[1] == '0' && begin[2] != '.') return false;
  if (memchr(begin, 'x', length) || memchr(begin, 'X', length)) return false;
  // strtod also reads "-inf" and "-nan", which are no JSON and would be written back as such.
  if (!std::isfinite(value)) return false;
  *number = value;
  *cursor = end;
  return true;
}

// Declared ahead because the array and member readers below call back into it for nested values.
JsonValue* JsonParseValue(const char** cursor, int32_t depth);

// Reads the comma-separated items of an array or object, from the opening bracket at
// `*cursor` to `close`; `parse_item` reads one item at `*p` into `value`. On any error frees
// `value` and returns null.
template <typename ParseItem>
JsonValue* ParseItems(const char** cursor, JsonValue* value, char close, ParseItem parse_item) {
  // The closing bracket is accepted here before the first item only. After a comma an item has to
  // follow, so "[1,]" fails when the item reader meets the bracket.
  const char* p = SkipWhiteSpace(*cursor + 1);
  bool ok = true;
  if (*p != close) {
    for (;;) {
      if (!parse_item(&p)) {
        ok = false;
        break;
      }
      p = SkipWhiteSpace(p);
      if (*p != ',') break;
      p = SkipWhiteSpace(p + 1);
    }
    p = SkipWhiteSpace(p);
  }
  // Also catches a missing comma, as in "[1 2]", and a text that ends early, where `*p` is the
  // NUL.
  if (!ok || *p != close) {
    // Takes the items added so far with it. An item that was read but not added is not in the
    // container yet, so `parse_item` has to free that one itself.
    JsonValueFree(value);
    return nullptr;
  }
  *cursor = p + 1;
  return value;
}

// The items sit one level deeper than the array, which is how the depth limit is counted.
JsonValue* ParseArray(const char** cursor, int32_t depth) {
  JsonValue* array = JsonNewArray();
  if (!array) return nullptr;
  JsonValue* value = ParseItems(cursor, array, ']', [&](const char** p) {
    JsonValue* item = JsonParseValue(p, depth + 1);
    if (!item) return false;
    // Fails when the array is full or memory runs out. Ownership passes only on success, so the
    // item still has to be freed here.
    if (JsonArrayAppend(array->u.array, item) != 0) {
      JsonValueFree(item);
      return false;
    }
    return true;
  });
  // `value` is null when parsing failed, and `array` then points at freed memory; only `value` may
  // be used from here on.
  if (value) ShrinkArray(value->u.array);
  return value;
}

// Reads one "name": value pair at `*p` into the object; false on any error.
bool ParseMember(const char** p, JsonObject* object, int32_t depth) {
  // Names must be quoted, so {a:1} ends here. The check is also what JsonReadQuoted relies on,
  // since it skips the first character without looking at it.
  if (**p != '"') return false;
  char* name = JsonReadQuoted(p);
  if (!name) return false;
  *p = SkipWhiteSpace(*p);
  JsonValue* member = nullptr;
  if (**p == ':') {
    ++*p;
    member = JsonParseValue(p, depth + 1);
  }
  // The append refuses a name that is already present, so a duplicate makes the whole text fail
  // instead of the last one winning.
  const bool added = member && JsonObjectAppend(object, name, member) == 0;
  // Freed on success too, because the object keeps its own copy. The member may be null below,
  // after a missing colon or a bad value, and freeing null does nothing.
  free(name);
  if (!added) JsonValueFree(member);
  return added;
}

JsonValue* ParseObject(const char** cursor, int32_t depth) {
  JsonValue* object = JsonNewObject();
  if (!object) return nullptr;
  // `object` stays valid inside the callback, since ParseItems frees it only after its loop has
  // ended.
  JsonValue* value = ParseItems(cursor, object, '}', [&](const char** p) {
    return ParseMember(p, object->u.object, depth);
  });
  if (value) ShrinkObject(value->u.object);
  return value;
}

JsonValue* JsonParseValue(const char** cursor, int32_t depth) {
  // The root has depth 0. Twenty nested brackets put the innermost array at depth 19, which is
  // accepted, but a number inside it would be at depth 20 and fails. The limit also bounds the
  // recursion of this parser.
  if (depth >= kJsonMaxDepth) return nullptr;
  // Work goes on in a local copy, so the caller's cursor stays put on failure.
  const char* p = SkipWhiteSpace(*cursor);
  const char c = *p;
  if (c == '"') {
    char* text = JsonReadQuoted(&p);
    if (!text) return nullptr;
    JsonValue* value = NewValue(kJsonString);
    if (!value) {
      free(text);
      return nullptr;
    }
    value->u.text = text;
    *cursor = p;
    return value;
  }
  if (c == '-' || (c >= '0' && c <= '9')) {
    double number;
    if (!ParseNumber(&p, &number)) return nullptr;
    JsonValue* value = NewValue(kJsonNumber);
    if (!value) return nullptr;
    value->u.number = number;
    *cursor = p;
    return value;
  }
  if (c == '[') {
    JsonValue* value = ParseArray(&p, depth);
    if (value) *cursor = p;
    return value;
  }
  if (c == '{') {
    JsonValue* value = ParseObject(&p, depth);
    if (value) *cursor = p;
    return value;
  }
  // Only the prefix is compared. In "[trues]" the leftover "s" is neither a comma nor the bracket,
  // so ParseItems refuses it; after a root value it is ignored like other trailing text. strncmp
  // stops at a NUL, so a short text is not read past its end.
  if (strncmp(p, "true", 4) == 0 || strncmp(p, "false", 5) == 0) {
    JsonValue* value = NewValue(kJsonBoolean);
    if (!value) return nullptr;
    value->u.boolean = p[0] == 't' ? 1 : 0;
    *cursor = p + (p[0] == 't' ? 4 : 5);
    return value;
  }
  if (strncmp(p, "null", 4) == 0) {
    JsonValue* value = NewValue(kJsonNull);
    if (!value) return nullptr;
    *cursor = p + 4;
    return value;
  }
  return nullptr;
}

// ---- Writing ------------------------------------------------------------------------------

// Writes into `out` when it is set, else only counts.
struct JsonWriter {
  // Borrowed, and null during the counting pass.
  char* out;
  // Bytes produced so far, which is also the offset of the next write.
  size_t length;
};

// Does no bounds check: the buffer must have been sized by a counting pass over the same tree.
void JsonAppend(JsonWriter* writer, const char* text, size_t length) {
  if (writer->out) memcpy(writer->out + writer->length, text, length);
  writer->length += length;
}

void JsonAppend(JsonWriter* writer, const char* text) { JsonAppend(writer, text, strlen(text)); }

// The integer forms of a double, each only when the conversion is defined and exact.
bool FitsInt32(double d) { return d >= -2147483648.0 && d < 2147483648.0 && d == (int32_t)d; }
// The range test comes first because converting a double outside the int64 range is undefined;
// written as a negation, it turns NaN away as well. 3000000000 passes, while -1 becomes
// 4294967295, differs from the input and fails.
bool FitsLow32OfInt64(double d) {
  if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return false;
  return d == static_cast<double>(static_cast<uint32_t>(static_cast<int64_t>(d)));
}
// The range test again guards the conversion: 1e19 lies below 2^64 and passes, 1e20 does not.
bool FitsUint64(double d) {
  return d >= 0 && d < 18446744073709551616.0 && d == static_cast<double>(static_cast<uint64_t>(d));
}

// Tries the integer forms from narrow to wide and falls back to six decimals. So 2.5e3 is written
// as 2500, -0.0 as 0, 0.1 as 0.100000, and a fraction beyond six decimals is rounded. -3000000000
// fits none of the integer forms and gets decimals too.
void WriteNumber(JsonWriter* writer, double d) {
  // Large enough for the longest "%f" text of a double (309 digits and six decimals).
  char scratch[1200];
  int length;
  if (FitsInt32(d)) {
    length = snprintf(scratch, sizeof(scratch), "%d", static_cast<int32_t>(d));
  } else if (FitsLow32OfInt64(d)) {
    length =
        snprintf(scratch, sizeof(scratch), "%u", static_cast<uint32_t>(static_cast<int64_t>(d)));
  } else if (FitsUint64(d)) {
    length = snprintf(scratch, sizeof(scratch), "%llu",
                      static_cast<unsigned long long>(static_cast<uint64_t>(d)));
  } else {
    // uselocale switches the calling thread only, so other threads keep their locale, and the old
    // one is put back right after the call.
    const locale_t previous = uselocale(CLocale());
    length = snprintf(scratch, sizeof(scratch), "%f", d);
    uselocale(previous);
  }
  if (length > 0) JsonAppend(writer, scratch, static_cast<size_t>(length));
}

void JsonWriteQuoted(JsonWriter* writer, const char* text) {
  JsonAppend(writer, "\"", 1);
  for (const char* p = text; *p; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    switch (c) {
      case '"':
        JsonAppend(writer, "\\\"", 2);
        break;
      case '\\':
        JsonAppend(writer, "\\\\", 2);
        break;
      case '/':
        JsonAppend(writer, "\\/", 2);
        break;
      case 0x08:
        JsonAppend(writer, "\\b", 2);
        break;
      case 0x09:
        JsonAppend(writer, "\\t", 2);
        break;
      case 0x0a:
        JsonAppend(writer, "\\n", 2);
        break;
      case 0x0c:
        JsonAppend(writer, "\\f", 2);
        break;
      case 0x0d:
        JsonAppend(writer, "\\r", 2);
        break;
      default:
        if (c < 0x20) {
          char escaped[8];
          snprintf(escaped, sizeof(escaped), "\\u00%02x", c);
          JsonAppend(writer, escaped, 6);
        } else {
          JsonAppend(writer, p, 1);
        }
    }
  }
  JsonAppend(writer, "\"", 1);
}

// Members and items come out in stored order without any spacing. False means an unknown type
// somewhere in the tree; the output is then incomplete and has to be dropped.
bool JsonWriteValue(JsonWriter* writer, const JsonValue* value) {
  switch (value->type) {
    case kJsonNull:
      JsonAppend(writer, "null");
      return true;
    case kJsonBoolean:
      JsonAppend(writer, value->u.boolean ? "true" : "false");
      return true;
    case kJsonNumber:
      WriteNumber(writer, value->u.number);
      return true;
    case kJsonString:
      JsonWriteQuoted(writer, value->u.text);
      return true;
    case kJsonObject: {
      const JsonObject* object = value->u.object;
      JsonAppend(writer, "{", 1);
      for (size_t i = 0; i < object->count; ++i) {
        if (i > 0) JsonAppend(writer, ",", 1);
        JsonWriteQuoted(writer, object->names[i]);
        JsonAppend(writer, ":", 1);
        if (!JsonWriteValue(writer, object->values[i])) return false;
      }
      JsonAppend(writer, "}", 1);
      return true;
    }
    case kJsonArray: {
      const JsonArray* array = value->u.array;
      JsonAppend(writer, "[", 1);
      for (size_t i = 0; i < array->count; ++i) {
        if (i > 0) JsonAppend(writer, ",", 1);
        if (!JsonWriteValue(writer, array->items[i])) return false;
      }
      JsonAppend(writer, "]", 1);
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

// ---- Interface ----------------------------------------------------------------------------

JsonValue* JsonParseText(const char* text) {
  if (!text) return nullptr;
  // The tests run left to right and stop at the first mismatch, so a text shorter than three bytes
  // is not read past its NUL.
  if (static_cast<unsigned char>(text[0]) == 0xef && static_cast<unsigned char>(text[1]) == 0xbb &&
      static_cast<unsigned char>(text[2]) == 0xbf) {
    text += 3;
  }
  const char* cursor = text;
  return JsonParseValue(&cursor, 0);
}

JsonValue* JsonObjectFind(const JsonObject* object, const char* name) {
  if (!object || !name) return nullptr;
  return JsonObjectFindN(object, name, strlen(name));
}

// The name needs no terminator, which allows a look-up by a slice of a longer text: "abc" with
// length 2 finds "ab".
JsonValue* JsonObjectFindN(const JsonObject* object, const char* name, size_t length) {
  if (!object || !name) return nullptr;
  size_t index;
  return FindIndex(object, name, length, &index) ? object->values[index] : nullptr;
}

// A member of another type reads as absent, the same as a missing one; numbers are not converted
// to text.
const char* JsonObjectGetText(const JsonObject* object, const char* name) {
  const JsonValue* value = JsonObjectFind(object, name);
  return value && value->type == kJsonString ? value->u.text : nullptr;
}

// 0 stands for a missing member, one of another type and a real zero alike; JsonObjectHasOfType
// tells them apart.
double JsonObjectGetNumber(const JsonObject* object, const char* name) {
  const JsonValue* value = JsonObjectFind(object, name);
  return value && value->type == kJsonNumber ? value->u.number : 0;
}

JsonObject* JsonObjectGetObject(const JsonObject* object, const char* name) {
  return JsonValueAsObject(JsonObjectFind(object, name));
}

// Only true and false give 1 and 0. A null, a number or a text gives -1, just like a missing
// member.
int32_t JsonObjectGetBool(const JsonObject* object, const char* name) {
  const JsonValue* value = JsonObjectFind(object, name);
  return value && value->type == kJsonBoolean ? (value->u.boolean ? 1 : 0) : -1;
}

// A member whose value is JSON null counts as present.
int32_t JsonObjectHas(const JsonObject* object, const char* name) {
  return JsonObjectFind(object, name) ? 1 : 0;
}

int32_t JsonObjectHasOfType(const JsonObject* object, const char* name, int32_t type) {
  const JsonValue* value = JsonObjectFind(object, name);
  return value && value->type == type ? 1 : 0;
}

JsonObject* JsonValueAsObject(const JsonValue* value) {
  return value && value->type == kJsonObject ? value->u.object : nullptr;
}

JsonValue* JsonNewObject() {
  JsonValue* value = NewValue(kJsonObject);
  if (!value) return nullptr;
  value->u.object = static_cast<JsonObject*>(calloc(1, sizeof(JsonObject)));
  if (!value->u.object) {
    free(value);
    return nullptr;
  }
  // The append functions receive only the inner object, so this link back is how they find the
  // value to set as `parent`.
  value->u.object->wrapper = value;
  return value;
}

JsonValue* JsonNewArray() {
  JsonValue* value = NewValue(kJsonArray);
  if (!value) return nullptr;
  value->u.array = static_cast<JsonArray*>(calloc(1, sizeof(JsonArray)));
  if (!value->u.array) {
    free(value);
    return nullptr;
  }
  value->u.array->wrapper = value;
  return value;
}

// Decodes each sequence and compares the code with the smallest one that needs that length. So e0
// 80 af decodes to 0x2f, below 0x800, and is refused as overlong; f4 90 80 80 decodes to 0x110000,
// above the last code point.
bool JsonIsValidUtf8(const char* text, size_t length) {
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  const auto* end = p + length;
  while (p < end) {
    const unsigned char lead = *p++;
    int trail;
    uint32_t code;
    uint32_t min;
    if (lead <= 0x7f) {
      continue;
    } else if (lead >= 0xc2 && lead <= 0xdf) {
      trail = 1, code = lead & 0x1f, min = 0x80;
    } else if (lead >= 0xe0 && lead <= 0xef) {
      trail = 2, code = lead & 0x0f, min = 0x800;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
      trail = 3, code = lead & 0x07, min = 0x10000;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text fails here, before its missing bytes are read.
    if (end - p < trail) return false;
    for (int i = 0; i < trail; ++i, ++p) {
      if (*p < 0x80 || *p > 0xbf) return false;
      code = (code << 6) | (*p & 0x3f);
    }
    if (code < min || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return false;
  }
  return true;
}

// Only built texts are checked like this; strings from the parser keep their raw bytes
// unvalidated.
JsonValue* JsonNewText(const char* text) {
  if (!text || !JsonIsValidUtf8(text, strlen(text))) return nullptr;
  JsonValue* value = NewValue(kJsonString);
  if (!value) return nullptr;
  value->u.text = CopyText(text, strlen(text));
  if (!value->u.text) {
    free(value);
    return nullptr;
  }
  return value;
}

// Every step that can fail comes before the first change to the members, so on -1 the object holds
// what it held and `value` still belongs to the caller.
int32_t JsonObjectAppend(JsonObject* object, const char* name, JsonValue* value) {
  if (!object || !name || !value) return -1;
  size_t index;
  const size_t length = strlen(name);
  if (FindIndex(object, name, length, &index)) return -1;
  if (!JsonObjectReserve(object)) return -1;
  char* copy = CopyText(name, length);
  if (!copy) return -1;
  object->names[object->count] = copy;
  object->values[object->count] = value;
  ++object->count;
  value->parent = object->wrapper;
  return 0;
}

int32_t JsonArrayAppend(JsonArray* array, JsonValue* value) {
  if (!array || !value) return -1;
  if (!JsonArrayReserve(array)) return -1;
  array->items[array->count++] = value;
  value->parent = array->wrapper;
  return 0;
}

// A value that has a parent is refused because two containers would otherwise both free it. On -1
// the caller keeps ownership.
int32_t JsonObjectSet(JsonObject* object, const char* name, JsonValue* value) {
  if (!object || !name || !value || value->parent) return -1;
  size_t index;
  if (FindIndex(object, name, strlen(name), &index)) {
    // Pointers obtained earlier from the old member dangle after this. The name and its position
    // stay the same.
    JsonValueFree(object->values[index]);
    object->values[index] = value;
    value->parent = object->wrapper;
    return 0;
  }
  return JsonObjectAppend(object, name, value);
}

int32_t JsonObjectSetText(JsonObject* object, const char* name, const char* text) {
  JsonValue* value = JsonNewText(text);
  if (!value) return -1;
  if (JsonObjectSet(object, name, value) != 0) {
    // Nothing took ownership of the new value, so it would leak without this.
    JsonValueFree(value);
    return -1;
  }
  return 0;
}

// Frees children before their container and does not unlink `value` from its parent. Call it on
// roots and detached values only, or the container is left holding a freed pointer.
void JsonValueFree(JsonValue* value) {
  if (!value) return;
  switch (value->type) {
    case kJsonString:
      free(value->u.text);
      break;
    case kJsonObject:
      if (JsonObject* object = value->u.object) {
        for (size_t i = 0; i < object->count; ++i) {
          free(object->names[i]);
          JsonValueFree(object->values[i]);
        }
        free(object->names);
        free(object->values);
        free(object);
      }
      break;
    case kJsonArray:
      if (JsonArray* array = value->u.array) {
        for (size_t i = 0; i < array->count; ++i) JsonValueFree(array->items[i]);
        free(array->items);
        free(array);
      }
      break;
    default:
      break;
  }
  free(value);
}

char* JsonWriteToText(const JsonValue* value) {
  if (!value) return nullptr;
  JsonWriter counter{nullptr, 0};
  if (!JsonWriteValue(&counter, value)) return nullptr;
  // The counting pass leaves out the terminator, hence the extra byte.
  auto* text = static_cast<char*>(malloc(counter.length + 1));
  if (!text) return nullptr;
  JsonWriter writer{text, 0};
  JsonWriteValue(&writer, value);
  text[writer.length] = '\0';
  return text;
}

int32_t JsonWriteToBuffer(const JsonValue* value, char* buffer, size_t size) {
  if (!value || !buffer) return -1;
  JsonWriter counter{nullptr, 0};
  // Checked before anything is written, so the buffer is untouched on -1. {"a":1} has seven
  // characters and needs a size of 8.
  if (!JsonWriteValue(&counter, value) || counter.length + 1 > size) return -1;
  JsonWriter writer{buffer, 0};
  JsonWriteValue(&writer, value);
  buffer[writer.length] = '\0';
  return 0;
}

void JsonFreeText(char* text) { free(text); }
