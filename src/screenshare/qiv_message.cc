/*
 * Stores a message as a list of key and entry pairs and converts it to and from a JSON object.
 * Setters go through Slot, so setting a key again replaces its value and keeps its place in the
 * output. FromJson fills the message through the same setters. Lookups walk the list, which suits
 * the few members of a message.
 */
#include "screenshare/qiv_message.h"

#include <cmath>

#include "common/rtcore/rtc_base/base64.h"
#include "common/rtcore/rtc_base/json_value.h"

namespace {

// Leaves the escaping to the JSON writer. The text ends at its first NUL byte, and a failure gives
// an empty JSON string so that the object stays well formed.
std::string Quoted(const std::string& text) {
  JsonValue* value = JsonNewText(text.c_str());
  if (!value) return "\"\"";
  char* written = JsonWriteToText(value);
  JsonValueFree(value);
  std::string out = written ? written : "\"\"";
  JsonFreeText(written);
  return out;
}

}  // namespace

QivMessage::Entry* QivMessage::Find(const std::string& key) {
  for (auto& entry : entries_)
    if (entry.first == key) return &entry.second;
  return nullptr;
}

const QivMessage::Entry* QivMessage::Find(const std::string& key) const {
  for (const auto& entry : entries_)
    if (entry.first == key) return &entry.second;
  return nullptr;
}

QivMessage::Entry& QivMessage::Slot(const std::string& key) {
  if (Entry* entry = Find(key)) return *entry;
  // Appending may move the entries, so a reference from Slot holds only until the next new key.
  entries_.emplace_back(key, Entry{});
  return entries_.back().second;
}

QivMessage& QivMessage::SetInt(const std::string& key, int64_t value) {
  Entry& entry = Slot(key);
  // The kind decides which field counts; a text left from an earlier SetText stays in the entry
  // unread.
  entry.kind = Entry::kInt;
  entry.number = value;
  return *this;
}

QivMessage& QivMessage::SetBool(const std::string& key, bool value) {
  Entry& entry = Slot(key);
  entry.kind = Entry::kBool;
  entry.number = value ? 1 : 0;
  return *this;
}

QivMessage& QivMessage::SetText(const std::string& key, const std::string& value) {
  Entry& entry = Slot(key);
  entry.kind = Entry::kText;
  entry.text = value;
  return *this;
}

QivMessage& QivMessage::SetBytes(const std::string& key, const uint8_t* data, size_t length) {
  return SetText(key, rtc::Base64::Encode(data, length));
}

bool QivMessage::GetInt(const std::string& key, int64_t* value) const {
  const Entry* entry = Find(key);
  // Only texts are refused: a boolean reads as 1 or 0 here, and GetBool takes any non-zero integer
  // as true.
  if (!entry || entry->kind == Entry::kText) return false;
  *value = entry->number;
  return true;
}

bool QivMessage::GetBool(const std::string& key, bool* value) const {
  const Entry* entry = Find(key);
  if (!entry || entry->kind == Entry::kText) return false;
  *value = entry->number != 0;
  return true;
}

bool QivMessage::GetText(const std::string& key, std::string* value) const {
  const Entry* entry = Find(key);
  if (!entry || entry->kind != Entry::kText) return false;
  *value = entry->text;
  return true;
}

bool QivMessage::GetBytes(const std::string& key, std::vector<uint8_t>* value) const {
  std::string text;
  if (!GetText(key, &text)) return false;
  // Strict decoding, so a text that is not proper Base64 makes the call fail.
  return rtc::Base64::DecodeFromArray(text.data(), text.size(), rtc::Base64::kDecodeStrict, value,
                                      nullptr);
}

std::string QivMessage::ToJson() const {
  std::string json = "{";
  for (size_t i = 0; i < entries_.size(); ++i) {
    const Entry& entry = entries_[i].second;
    if (i) json += ",";
    json += Quoted(entries_[i].first) + ":";
    switch (entry.kind) {
      case Entry::kInt:
        json += std::to_string(entry.number);
        break;
      case Entry::kBool:
        json += entry.number ? "true" : "false";
        break;
      case Entry::kText:
        json += Quoted(entry.text);
        break;
    }
  }
  return json + "}";
}

bool QivMessage::FromJson(const std::string& json, QivMessage* out) {
  *out = QivMessage();
  JsonValue* root = JsonParseText(json.c_str());
  const JsonObject* object = root ? JsonValueAsObject(root) : nullptr;
  if (!object) {
    JsonValueFree(root);
    return false;
  }
  for (size_t i = 0; i < object->count; ++i) {
    const JsonValue* value = object->values[i];
    const std::string key = object->names[i];
    if (value->type == kJsonNumber) {
      // JSON numbers arrive as doubles: 2.7 is cut to 2, and integers beyond 2^53 may lose their
      // last digits. The bound below lies just under 2^63.
      const double number = value->u.number;
      // Out-of-range numbers would be undefined as integers: they read as 0.
      out->SetInt(key, std::isfinite(number) && std::fabs(number) < 9.2e18
                           ? static_cast<int64_t>(number)
                           : 0);
    } else if (value->type == kJsonBoolean) {
      out->SetBool(key, value->u.boolean != 0);
    } else if (value->type == kJsonString) {
      // Nulls, arrays and nested objects match no branch and are skipped without failing the
      // parse.
      out->SetText(key, value->u.text);
    }
  }
  // Freed only now, since the names and texts read above belong to this tree.
  JsonValueFree(root);
  return true;
}
