/*
 * Gathers the images loaded in a process and ties stack frames to them, then prints both as report
 * text. Images come either from the running process or from the text of a maps file, and both
 * sources sort them by end address, because FindImage searches them by bisection. Stack lines are
 * written with fixed columns, parsed back into frames by those columns, and given their image by
 * AttachImages. The functions that work on offsets or image paths depend on that last step; a
 * frame without an image falls back to its raw address or its original line.
 */
#include "crash/crash_info.h"

#include <dlfcn.h>
#include <elf.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <map>

namespace avbase {
namespace crash {
namespace LinuxCrashInfo {
namespace {

// These columns mirror the format string in FormatBacktraceLine and must change with it: 4
// characters of number plus 35 of name and one space put the address at 40, and its 18 characters
// end at 58, which is kLineHead.
constexpr size_t kNameColumn = 4;
constexpr size_t kNameWidth = 35;
constexpr size_t kAddressColumn = 40;
constexpr size_t kAddressChars = 18;
constexpr size_t kLineHead = 58;
constexpr int kMaxBacktrace = 128;
// Bounds on what is read from files: a build id note is small, and a process has few images.
constexpr size_t kMaxNoteBytes = 64 * 1024;
constexpr size_t kMaxBuildIdBytes = 64;
constexpr size_t kMaxProgramHeaders = 256;
constexpr size_t kMaxMapsLines = 65536;

#if defined(__aarch64__) || defined(__arm__)
constexpr char kArch64[] = "arm64";
constexpr char kArch32[] = "armv7";
#else
constexpr char kArch64[] = "x86_64";
constexpr char kArch32[] = "i386";
#endif

std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string UpperHex(const uint8_t* data, size_t size) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  for (size_t i = 0; i < size; ++i) {
    hex += kDigits[data[i] >> 4];
    hex += kDigits[data[i] & 15];
  }
  return hex;
}

// Rounds up to a multiple of four, as ELF notes pad their name and data: 5 becomes 8, and 4 stays
// 4.
size_t Align4(size_t n) { return (n + 3) & ~static_cast<size_t>(3); }

void SortByEnd(std::vector<ImagePtr>* images) {
  std::sort(images->begin(), images->end(),
            [](const ImagePtr& a, const ImagePtr& b) { return a->end < b->end; });
}

std::string ExecutablePath() {
  char path[4096];
  // readlink adds no terminating zero, so the string is built from the returned length. A failure
  // gives an empty path.
  const ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  return n > 0 ? std::string(path, n) : std::string();
}

// Callback of dl_iterate_phdr, run once per loaded object. It returns 0 on each path because any
// other value would end the walk early.
int AddImage(struct dl_phdr_info* info, size_t, void* data) {
  auto* images = static_cast<std::vector<ImagePtr>*>(data);
  auto image = std::make_shared<BinaryImageInfo>();
  bool has_base = false;
  bool has_text = false;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& header = info->dlpi_phdr[i];
    if (header.p_type == PT_LOAD) {
      const uint64_t start = info->dlpi_addr + header.p_vaddr;
      // The lowest loadable segment gives the base, rounded down to a 4 KiB boundary: 0x401234
      // becomes 0x401000.
      if (!has_base || start < image->start) image->start = start & ~uint64_t{0xfff};
      has_base = true;
      if ((header.p_flags & PF_X) && header.p_memsz > 0) {
        // The end is inclusive, hence the -1: a segment at 0x1000 of 0x200 bytes ends at 0x11ff.
        // Only executable segments count towards it.
        image->end = std::max<uint64_t>(image->end, start + header.p_memsz - 1);
        has_text = true;
      }
    } else if (header.p_type == PT_NOTE && image->uuid.empty()) {
      image->uuid =
          ParseBuildIdNotes(reinterpret_cast<const uint8_t*>(info->dlpi_addr + header.p_vaddr),
                            std::min<size_t>(header.p_memsz, kMaxNoteBytes));
    }
  }
  // Without executable code the end would still be 0 and no stack address could belong to the
  // image, so it is dropped.
  if (!has_text) return 0;
  // The main program is reported with an empty name, so its path is taken from /proc/self/exe.
  image->path = info->dlpi_name && info->dlpi_name[0] ? info->dlpi_name : ExecutablePath();
  image->name = BaseName(image->path);
  image->is64 = sizeof(void*) == 8;
  images->push_back(image);
  return 0;
}

}  // namespace

std::vector<ImagePtr> CollectBinaryImages() {
  std::vector<ImagePtr> images;
  dl_iterate_phdr(&AddImage, &images);
  SortByEnd(&images);
  return images;
}

std::string ParseBuildIdNotes(const uint8_t* data, size_t size) {
  size_t position = 0;
  // Each note starts with three 4-byte words: name size, data size and type. The position never
  // passes size, because each step forward is checked first; otherwise this unsigned subtraction
  // would wrap to a huge value.
  while (size - position >= 12) {
    // memcpy is used because the data pointer need not be aligned for a uint32_t read.
    uint32_t name_size, desc_size, type;
    memcpy(&name_size, data + position, 4);
    memcpy(&desc_size, data + position + 4, 4);
    memcpy(&type, data + position + 8, 4);
    position += 12;
    // Sizes come from the file: check each against what is left before stepping over it.
    if (Align4(name_size) > size - position) return std::string();
    const uint8_t* name = data + position;
    position += Align4(name_size);
    if (Align4(desc_size) > size - position) return std::string();
    // The name size of 4 counts the terminating zero of "GNU", which memcmp compares too. A
    // 20-byte id comes back as 40 digits.
    if (type == NT_GNU_BUILD_ID && name_size == 4 && memcmp(name, "GNU", 4) == 0 && desc_size > 0 &&
        desc_size <= kMaxBuildIdBytes) {
      return UpperHex(data + position, desc_size);
    }
    position += Align4(desc_size);
  }
  return std::string();
}

// Handles 64-bit ELF files only; for other files, and on any failed read, the result is empty.
// pread takes explicit offsets, so the header, the program table and the notes can be read without
// seeking.
std::string ReadBuildIdFromFile(const std::string& path) {
  // The path comes from a stored record: never block on a FIFO or read a device.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::string();
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    return std::string();
  }
  std::string id;
  Elf64_Ehdr header;
  // The checks run left to right, so no header field is looked at before the whole header has been
  // read. e_phentsize must equal the struct size because the loop below steps through the table by
  // that size.
  if (pread(fd, &header, sizeof(header), 0) == static_cast<ssize_t>(sizeof(header)) &&
      memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 && header.e_ident[EI_CLASS] == ELFCLASS64 &&
      header.e_phentsize == sizeof(Elf64_Phdr) && header.e_phnum <= kMaxProgramHeaders) {
    for (size_t i = 0; i < header.e_phnum && id.empty(); ++i) {
      Elf64_Phdr program;
      if (pread(fd, &program, sizeof(program), header.e_phoff + i * sizeof(program)) !=
          static_cast<ssize_t>(sizeof(program))) {
        break;
      }
      // The size limit has to come before the vector, whose allocation is sized by a number from
      // the file.
      if (program.p_type != PT_NOTE || program.p_filesz > kMaxNoteBytes) continue;
      std::vector<uint8_t> notes(program.p_filesz);
      if (pread(fd, notes.data(), notes.size(), program.p_offset) ==
          static_cast<ssize_t>(notes.size())) {
        id = ParseBuildIdNotes(notes.data(), notes.size());
      }
    }
  }
  close(fd);
  return id;
}

// Merges the several mappings of a file into one image, keyed by path. Lines that do not parse or
// have no file path are skipped, and an image is returned only if at least one of its mappings is
// executable.
std::vector<ImagePtr> ImagesFromMaps(const std::string& maps) {
  std::map<std::string, ImagePtr> by_path;
  std::map<std::string, bool> has_text;
  size_t position = 0;
  for (size_t lines = 0; position < maps.size() && lines < kMaxMapsLines; ++lines) {
    size_t end = maps.find('\n', position);
    if (end == std::string::npos) end = maps.size();
    const std::string line = maps.substr(position, end - position);
    position = end + 1;
    unsigned long long start = 0, stop = 0, offset = 0;
    char perms[5] = {};
    int path_at = -1;
    // Skipped fields and %n do not add to the result, so a full match returns 4. path_at stays -1
    // when the line ends too early, and the test for "/" drops entries such as "[stack]". The path
    // is then taken up to the end of the line, so it may contain spaces.
    if (sscanf(line.c_str(), "%llx-%llx %4s %llx %*s %*s %n", &start, &stop, perms, &offset,
               &path_at) < 4 ||
        path_at < 0 || static_cast<size_t>(path_at) >= line.size() || line[path_at] != '/' ||
        stop <= start) {
      continue;
    }
    const std::string path = line.substr(path_at);
    ImagePtr& image = by_path[path];
    if (!image) {
      image = std::make_shared<BinaryImageInfo>();
      image->path = path;
      image->name = BaseName(path);
      image->is64 = sizeof(void*) == 8;
      image->start = start;
    }
    // The first mapping seen sets the start, and after that only a mapping of the beginning of the
    // file can lower it.
    if (offset == 0) image->start = std::min<uint64_t>(image->start, start);
    if (perms[2] == 'x') {
      // The stop address in maps is exclusive: an executable range 1000-3000 gives the inclusive
      // end 0x2fff.
      image->end = std::max<uint64_t>(image->end, stop - 1);
      has_text[path] = true;
    }
  }
  std::vector<ImagePtr> images;
  for (auto& [path, image] : by_path) {
    // Testing for code first avoids opening files that were mapped only as data.
    if (!has_text[path]) continue;
    image->uuid = ReadBuildIdFromFile(path);
    images.push_back(image);
  }
  SortByEnd(&images);
  return images;
}

// Needs images sorted by end. lower_bound finds the first image ending at or after the address,
// and the start check then rules out gaps: with images at 0x1000-0x1fff and 0x5000-0x5fff, 0x3000
// lands on the second, whose start is above it, so the result is null.
ImagePtr FindImage(const std::vector<ImagePtr>& images, uint64_t address) {
  auto it = std::lower_bound(images.begin(), images.end(), address,
                             [](const ImagePtr& image, uint64_t a) { return image->end < a; });
  if (it == images.end() || (*it)->start > address) return nullptr;
  return *it;
}

// Reads by column and does not fail: a line shorter than 58 characters keeps its text, but its
// address stays 0. Trailing spaces are the padding of the name column and are stripped.
FramePtr ParseBacktraceLine(const std::string& line) {
  auto frame = std::make_shared<BacktraceInfo>();
  frame->line = line;
  if (line.size() > kNameColumn) {
    std::string name = line.substr(kNameColumn, kNameWidth);
    while (!name.empty() && name.back() == ' ') name.pop_back();
    frame->imageName = name;
  }
  if (line.size() >= kAddressColumn + kAddressChars) {
    unsigned long long address = 0;
    if (sscanf(line.substr(kAddressColumn, kAddressChars).c_str(), "0x%016llx", &address) == 1) {
      frame->address = address;
    }
  }
  return frame;
}

ThreadPtr MakeThreadFromLines(const std::vector<std::string>& lines) {
  auto thread = std::make_shared<ThreadInfo>();
  for (const std::string& line : lines) thread->frames.push_back(ParseBacktraceLine(line));
  return thread;
}

void AttachImages(const ThreadPtr& thread, const std::vector<ImagePtr>& images) {
  for (const FramePtr& frame : thread->frames) {
    if (ImagePtr image = FindImage(images, frame->address)) {
      frame->image = image;
      // Replaces the name read from the line, which was limited to 35 characters, with the full
      // file name. Frames without a match keep the parsed one.
      frame->imageName = image->name;
    }
  }
}

bool ImageNameContains(const FramePtr& frame, const std::string& text) {
  return frame->imageName.find(text) != std::string::npos;
}

// The order of the module list outranks the order of the frames: the first listed module found
// anywhere in the stack wins, even if another one appears nearer the top. An empty string means no
// match.
std::string FindFilterModule(const ThreadPtr& thread, const std::vector<std::string>& modules) {
  for (const std::string& module : modules) {
    for (const FramePtr& frame : thread->frames) {
      if (ImageNameContains(frame, module)) return module;
    }
  }
  return std::string();
}

bool IsOutsideApp(const FramePtr& frame, const std::string& executable_path) {
  if (!frame->image) return true;
  const size_t slash = executable_path.rfind('/');
  const std::string app =
      slash == std::string::npos ? executable_path : executable_path.substr(slash);
  // Without a known executable there is nothing to compare, so a frame that has an image counts as
  // inside. For "/opt/app/tool" the text searched for is "/tool".
  if (app.empty()) return false;
  return frame->image->path.find(app) == std::string::npos;
}

uint64_t GetImageOffset(const FramePtr& frame) {
  return frame->image ? frame->address - frame->image->start : frame->address;
}

std::string FormatBacktraceLine(size_t index, const std::string& image_name, uint64_t address,
                                const std::string& symbol) {
  char head[kLineHead + 64];
  snprintf(head, sizeof(head), "%-4zu%-35s 0x%016" PRIx64 " ", index, image_name.c_str(), address);
  return head + symbol;
}

// Entry 0 is this function itself, hence skip + 1. The lines are numbered from 0 again after
// skipping, and the limit of kMaxBacktrace includes the skipped entries.
std::vector<std::string> CaptureCurrentBacktrace(int skip) {
  void* addresses[kMaxBacktrace];
  const int count = backtrace(addresses, kMaxBacktrace);
  std::vector<std::string> lines;
  for (int i = skip + 1; i < count; ++i) {
    const auto address = reinterpret_cast<uint64_t>(addresses[i]);
    Dl_info info{};
    std::string image = "???";
    std::string symbol = "???";
    if (dladdr(addresses[i], &info) && info.dli_fname) {
      image = BaseName(info.dli_fname);
      // The offset is counted from the nearest symbol if dladdr found one, otherwise from the
      // image base, and the text then shows the image name instead of a symbol.
      const uint64_t base =
          reinterpret_cast<uint64_t>(info.dli_saddr ? info.dli_saddr : info.dli_fbase);
      symbol = (info.dli_sname ? info.dli_sname : image) + " + " + std::to_string(address - base);
    }
    lines.push_back(FormatBacktraceLine(lines.size(), image, address, symbol));
  }
  return lines;
}

std::vector<std::string> SymbolizeAddresses(const std::vector<uint64_t>& addresses,
                                            const std::vector<ImagePtr>& images) {
  std::vector<std::string> lines;
  for (uint64_t address : addresses) {
    const ImagePtr image = FindImage(images, address);
    const std::string name = image ? image->name : "???";
    // The offset is decimal: 0x1234 in an image starting at 0x1000 prints as "+ 564".
    const std::string symbol =
        image ? name + " + " + std::to_string(address - image->start) : std::string("???");
    lines.push_back(FormatBacktraceLine(lines.size(), name, address, symbol));
  }
  return lines;
}

// Frames in a marked image are printed with their offset in the image, the others with their line
// unchanged. A thread without frames prints its errorText instead.
std::string FormatThreadBacktrace(const ThreadPtr& thread,
                                  const std::set<const BinaryImageInfo*>& marked) {
  if (thread->frames.empty()) return thread->errorText + "\n";
  std::string text;
  for (const FramePtr& frame : thread->frames) {
    const bool is_marked = frame->image && marked.count(frame->image.get()) > 0;
    text += (is_marked ? FormatFrameLine(frame) : frame->line) + "\n";
  }
  return text;
}

std::string FormatFrameLine(const FramePtr& frame) {
  if (!frame->image) return frame->line;
  std::string base;
  // A name that fits its column can be reused with the first 58 characters of the line. A longer
  // one, or one with a space, is rebuilt from the 4-character number, the full name and the
  // address.
  if (frame->imageName.size() <= kNameWidth && frame->imageName.find(' ') == std::string::npos) {
    base = frame->line.substr(0, kLineHead);
  } else {
    char rest[64];
    snprintf(rest, sizeof(rest), " 0x%016" PRIx64, frame->address);
    base = frame->line.substr(0, kNameColumn) + frame->imageName + rest;
  }
  return base + " " + std::to_string(frame->address - frame->image->start);
}

std::string FormatBinaryImageLine(const BinaryImageInfo& image) {
  const char* format = image.is64 ? "%#18" PRIx64 " - %#18" PRIx64 "  %s %s  <%s> %s"
                                  : "%#10" PRIx64 " - %#10" PRIx64 "  %s %s  <%s> %s";
  // The first call only measures. The second must get the same arguments, and its size + 1 leaves
  // room for the terminating zero, which lands on the string's own terminator.
  const int size = snprintf(nullptr, 0, format, image.start, image.end, image.name.c_str(),
                            image.is64 ? kArch64 : kArch32, image.uuid.c_str(), image.path.c_str());
  std::string line(size > 0 ? size : 0, '\0');
  snprintf(&line[0], line.size() + 1, format, image.start, image.end, image.name.c_str(),
           image.is64 ? kArch64 : kArch32, image.uuid.c_str(), image.path.c_str());
  return line;
}

std::string FormatBinaryImages(const std::vector<ImagePtr>& images) {
  std::string text;
  for (const ImagePtr& image : images) text += FormatBinaryImageLine(*image) + "\n";
  return text;
}

}  // namespace LinuxCrashInfo
}  // namespace crash
}  // namespace avbase
