#include "render/adornment_package.h"

#include <rapidjson/document.h>
#include <rapidjson/filereadstream.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "platform/system/paths.h"

namespace {

constexpr size_t kReadBufferSize = 65536;
// Largest |µs| kept: far beyond any package, and well inside int64.
constexpr float kMaxMicroseconds = 9.0e15f;

using Value = rapidjson::Value;

struct FileCloser {
  void operator()(FILE* file) const { fclose(file); }
};

// A missing key reads as null (0); a present one must be of the field's type.
const Value* Member(const Value& object, const char* key) {
  auto it = object.FindMember(key);
  return it == object.MemberEnd() ? nullptr : &it->value;
}

bool ReadInt(const Value& object, const char* key, int32_t* out) {
  const Value* value = Member(object, key);
  if (!value || value->IsNull()) {
    *out = 0;
    return true;
  }
  if (!value->IsInt()) return false;
  *out = value->GetInt();
  return true;
}

bool ReadFloat(const Value& object, const char* key, float* out) {
  const Value* value = Member(object, key);
  if (!value || value->IsNull()) {
    *out = 0;
    return true;
  }
  if (!value->IsNumber()) return false;
  *out = static_cast<float>(value->GetDouble());
  return std::isfinite(*out);
}

bool ToMicroseconds(float scaled, int64_t* out) {
  if (!std::isfinite(scaled) || std::fabs(scaled) > kMaxMicroseconds) return false;
  *out = static_cast<int64_t>(scaled);  // truncates toward zero
  return true;
}

// "du": seconds x 1000000 in single precision.
bool ReadDuration(const Value& object, const char* key, int64_t* out) {
  float seconds = 0;
  if (!ReadFloat(object, key, &seconds)) return false;
  return ToMicroseconds(seconds * 1000000.0f, out);
}

// Other times: (seconds x 1000) x 1000, each product in single precision.
bool ReadTime(const Value& object, const char* key, int64_t* out) {
  float seconds = 0;
  if (!ReadFloat(object, key, &seconds)) return false;
  const float ms = seconds * 1000.0f;
  return ToMicroseconds(ms * 1000.0f, out);
}

// Keys an element of "frameArry" or "timeArry" must have.
bool HasKeys(const Value& element, std::initializer_list<const char*> keys) {
  if (!element.IsObject()) return false;
  for (const char* key : keys) {
    if (!Member(element, key)) return false;
  }
  return true;
}

// The name is joined to the directory: a ".." component or a NUL would lead elsewhere.
bool SafeName(const std::string& name) {
  if (name.find('\0') != std::string::npos) return false;
  size_t start = 0;
  while (start <= name.size()) {
    size_t slash = name.find('/', start);
    if (slash == std::string::npos) slash = name.size();
    if (name.compare(start, slash - start, "..") == 0 && slash - start == 2) return false;
    start = slash + 1;
  }
  return true;
}

bool ReadPackage(const Value& root, const std::string& directory, AdornmentPackage* package) {
  if (!root.IsObject()) return false;
  if (!ReadInt(root, "pid", &package->pid) || !ReadInt(root, "fid", &package->fid) ||
      !ReadDuration(root, "du", &package->duration) || !ReadInt(root, "type", &package->type) ||
      !ReadFloat(root, "x", &package->x) || !ReadFloat(root, "y", &package->y) ||
      !ReadFloat(root, "w", &package->w) || !ReadFloat(root, "h", &package->h) ||
      !ReadFloat(root, "a", &package->a) || !ReadFloat(root, "fx", &package->fx) ||
      !ReadFloat(root, "fy", &package->fy) || !ReadFloat(root, "fw", &package->fw) ||
      !ReadFloat(root, "fh", &package->fh) || !ReadFloat(root, "c", &package->c) ||
      !ReadInt(root, "pExtend", &package->pExtend) ||
      !ReadInt(root, "extendSection", &package->extendSection)) {
    return false;
  }
  const Value* name = Member(root, "n");
  if (!name || !name->IsString()) return false;
  package->name.assign(name->GetString(), name->GetStringLength());
  if (!SafeName(package->name)) return false;

  const Value* frames = Member(root, "frameArry");
  if (!frames || !frames->IsArray()) return false;
  for (const Value& frame : frames->GetArray()) {
    if (!HasKeys(frame, {"time", "pic"})) return false;
    int64_t time = 0;
    int32_t pic = 0;
    if (!ReadTime(frame, "time", &time) || !ReadInt(frame, "pic", &pic)) return false;
    package->frameTimes.push_back(time);
    package->framePics.push_back(pic);
  }

  const Value* ranges = Member(root, "timeArry");
  if (!ranges || !ranges->IsArray()) return false;
  for (const Value& element : ranges->GetArray()) {
    if (!HasKeys(element, {"beginTime", "endTime", "shrink", "minTime", "maxTime"})) return false;
    AdornmentTimeRange range;
    int32_t shrink = 0;
    if (!ReadTime(element, "beginTime", &range.begin) ||
        !ReadTime(element, "endTime", &range.end) || !ReadInt(element, "shrink", &shrink) ||
        !ReadTime(element, "minTime", &range.min) || !ReadTime(element, "maxTime", &range.max)) {
      return false;
    }
    range.shrink = shrink != 0;
    package->timeRanges.push_back(range);
  }
  // Without a duration of its own, a package with sections lasts to the end of the last one.
  if (package->duration <= 0 && !package->timeRanges.empty()) {
    package->duration = package->timeRanges.back().end;
  }

  std::vector<int32_t> images = package->framePics;
  std::sort(images.begin(), images.end());
  images.erase(std::unique(images.begin(), images.end()), images.end());
  // Frames index the image list by their number: numbers with gaps or below 0 would index
  // past its end.
  for (size_t i = 0; i < images.size(); ++i) {
    if (images[i] != static_cast<int32_t>(i)) return false;
  }
  for (int32_t image : images) {
    package->imagePaths.push_back(directory + "/" + package->name + std::to_string(image) + ".png");
  }
  return true;
}

}  // namespace

std::unique_ptr<AdornmentPackage> LoadAdornmentPackage(const std::string& directory) {
  const std::string path = directory + "/config.json";
  std::unique_ptr<FILE, FileCloser> file(platform::OpenRegularFile(path));
  if (!file) return nullptr;
  std::unique_ptr<char[]> buffer(new char[kReadBufferSize]);
  rapidjson::FileReadStream stream(file.get(), buffer.get(), kReadBufferSize);
  rapidjson::Document document;
  // Iterative: deeply nested arrays in a hostile file would otherwise exhaust the stack.
  document.ParseStream<rapidjson::kParseIterativeFlag>(stream);
  if (document.HasParseError()) return nullptr;
  auto package = std::make_unique<AdornmentPackage>();
  if (!ReadPackage(document, directory, package.get())) return nullptr;
  return package;
}
