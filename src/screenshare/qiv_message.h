// A screen-share message or record: a flat dictionary of integers, booleans and texts, kept in
// the application group's shared defaults as a JSON object (bytes as Base64 text, the group's
// encoding). Members keep the order they were set in.
#ifndef SCREENSHARE_QIV_MESSAGE_H_
#define SCREENSHARE_QIV_MESSAGE_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class QivMessage {
 public:
  QivMessage& SetInt(const std::string& key, int64_t value);
  QivMessage& SetBool(const std::string& key, bool value);
  QivMessage& SetText(const std::string& key, const std::string& value);
  QivMessage& SetBytes(const std::string& key, const uint8_t* data, size_t length);

  // False when the key is absent or of another kind.
  bool GetInt(const std::string& key, int64_t* value) const;
  bool GetBool(const std::string& key, bool* value) const;
  bool GetText(const std::string& key, std::string* value) const;
  bool GetBytes(const std::string& key, std::vector<uint8_t>* value) const;

  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }
  std::string ToJson() const;
  // False (and an empty message) when the text is not a JSON object.
  static bool FromJson(const std::string& json, QivMessage* out);

 private:
  struct Entry {
    enum Kind { kInt, kBool, kText } kind = kInt;
    int64_t number = 0;
    std::string text;
  };
  Entry* Find(const std::string& key);
  const Entry* Find(const std::string& key) const;
  Entry& Slot(const std::string& key);

  std::vector<std::pair<std::string, Entry>> entries_;
};

#endif  // SCREENSHARE_QIV_MESSAGE_H_
