// praxload info FILE [--json] and praxload check FILE...
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "praxload/ServiceFile.h"
#include "tools/Commands.h"
#include "tools/Digest.h"
#include "tools/Escape.h"
#include "tools/ExitCodes.h"
#include "tools/FileInspect.h"
#include "tools/Json.h"

namespace praxtool {

namespace {

struct InfoOptions {
  std::string file;
  bool json = false;
};

// The name serves both as the label in the text output and as the key in the JSON output.
struct Field {
  const char* name;
  std::string value;
};

// Covers only the segments that Inspect kept, at most 10000; segment_count in the output still
// gives the full number.
std::string SegmentsJson(const Inspection& file) {
  std::string list = "[";
  for (const format::SegmentInfo& segment : file.segments) {
    // The list starts as "[" alone, so a longer one already holds an entry and needs a comma
    // before the next.
    if (list.size() > 1) list += ",";
    list += JsonObject()
                .Add("offset", segment.offset)
                .Add("length", segment.length)
                .Add("size", segment.size)
                .Str();
  }
  return list + "]";
}

// Borrows the Inspection and the field array, so both must outlive it; in RunInfo they are locals
// of the same call.
struct Facts {
  const Inspection& file;
  const Field* fields;
  size_t fieldCount;
  std::string prefix;
  Digests digests;
};

// Which bootloader kinds a file that flashes can go to, and why not both.
std::string BootloadersText(const Inspection& file) {
  return OldBootloaderCanTake(file) ? "new and old" : "new only: " + WhyNotForOldBootloader(file);
}

void AddBootloaders(JsonObject& out, const Inspection& file) {
  out.AddRaw("bootloaders", OldBootloaderCanTake(file) ? "[\"new\",\"old\"]" : "[\"new\"]");
  if (!OldBootloaderCanTake(file)) out.Add("not_for_old_bootloader", WhyNotForOldBootloader(file));
}

void PrintJson(const Facts& facts) {
  const Inspection& file = facts.file;
  JsonObject out;
  out.Add("file", file.path).Add("valid", HeaderValid(file));
  if (!HeaderValid(file)) out.Add("reason", DescribeHeader(file));
  out.Add("looks_like_image", LooksLikeImage(file));
  if (LooksLikeImage(file)) out.Add("hint", ImageHint(file));
  JsonObject header;
  for (size_t i = 0; i < facts.fieldCount; ++i) header.Add(facts.fields[i].name, facts.fields[i].value);
  out.AddRaw("fields", header.Str()).Add("prefix", facts.prefix);
  if (file.walked) {
    out.Add("header_length", static_cast<uint64_t>(file.header.length)).Add("data_size", file.dataSize);
    if (facts.digests.ok) out.Add("crc32", facts.digests.crc32).Add("sha256", facts.digests.sha256);
    out.Add("segment_count", static_cast<uint64_t>(file.walk.segments))
        .AddRaw("segments", SegmentsJson(file))
        .Add("final_segment", file.walk.finalFound);
    if (file.walk.finalFound) out.Add("bytes_after_final", file.walk.bytesAfterFinal);
    else out.Add("problem", DescribeWalk(file));
    if (file.walk.finalFound) AddBootloaders(out, file);
  }
  out.Add("would_flash", WouldFlash(file));
  std::printf("%s\n", out.Str().c_str());
}

void PrintText(const Facts& facts) {
  const Inspection& file = facts.file;
  std::printf("%-15s%s\n", "file", Escaped(file.path).c_str());
  // Valid is what the library takes; a header of binary bytes passes its
  // parse all the same, and that is worth more than a bare "yes".
  std::string valid = HeaderValid(file) ? "yes" : "no: " + DescribeHeader(file);
  if (LooksLikeImage(file)) valid += (HeaderValid(file) ? " as the library reads it, but " : "; ") + ImageHint(file);
  std::printf("%-15s%s\n", "valid", valid.c_str());
  if (!file.openError.empty()) return;
  for (size_t i = 0; i < facts.fieldCount; ++i) {
    std::printf("%-15s%s\n", facts.fields[i].name, Escaped(facts.fields[i].value).c_str());
  }
  std::printf("%-15s%s\n", "prefix", Escaped(facts.prefix).c_str());
  if (!file.walked) return;
  std::printf("%-15s%llu\n", "header length", static_cast<unsigned long long>(file.header.length));
  std::printf("%-15s%llu\n", "data size", static_cast<unsigned long long>(file.dataSize));
  if (facts.digests.ok) {
    std::printf("%-15s%s\n", "CRC-32", facts.digests.crc32.c_str());
    std::printf("%-15s%s\n", "SHA-256", facts.digests.sha256.c_str());
  }
  std::printf("%-15s%lu, %s\n", "segments", static_cast<unsigned long>(file.walk.segments),
              file.walk.finalFound ? "final segment found" : "no final segment");
  for (size_t i = 0; i < file.segments.size(); ++i) {
    const format::SegmentInfo& segment = file.segments[i];
    std::printf("  %-4zu offset %-10llu length %-10lu %llu bytes%s\n", i + 1,
                static_cast<unsigned long long>(segment.offset), static_cast<unsigned long>(segment.length),
                static_cast<unsigned long long>(segment.size), segment.length == 0 ? ", final" : "");
  }
  if (file.segments.size() < file.walk.segments) {
    std::printf("  ... %lu more\n", static_cast<unsigned long>(file.walk.segments - file.segments.size()));
  }
  if (file.walk.finalFound) {
    std::printf("%-15s%llu\n", "after final", static_cast<unsigned long long>(file.walk.bytesAfterFinal));
    std::printf("%-15s%s\n", "bootloaders", BootloadersText(file).c_str());
  } else {
    std::printf("%-15s%s\n", "problem", DescribeWalk(file).c_str());
  }
}

int RunInfo(const InfoOptions& options) {
  const Inspection file = Inspect(options.file);
  // Only a regular file reaches the library: nothing here may block.
  std::optional<CServiceFile> service;
  if (file.openError.empty()) service.emplace(options.file);
  auto field = [&service](std::string (CServiceFile::*getter)() const) {
    return service ? ((*service).*getter)() : std::string();
  };
  const Field fields[] = {
      {"Comment", field(&CServiceFile::Comment)},          {"Command", field(&CServiceFile::Command)},
      {"AddressRange", field(&CServiceFile::AddressRange)}, {"OrderNumber", field(&CServiceFile::OrderNumber)},
      {"SWRevision", field(&CServiceFile::SWRevision)},    {"DeviceType", field(&CServiceFile::DeviceType)},
      {"Specials", field(&CServiceFile::Specials)},
  };
  Facts facts{file, fields, sizeof fields / sizeof fields[0], field(&CServiceFile::Prefix), {}};
  if (file.walked) facts.digests = DigestOf(file.path, file.header.length, file.dataSize);
  if (options.json) PrintJson(facts);
  else PrintText(facts);
  if (!file.openError.empty()) {
    std::fprintf(stderr, "praxload: %s %s\n", Escaped(options.file).c_str(), file.openError.c_str());
  } else if (LooksLikeImage(file)) {
    std::fprintf(stderr, "praxload: %s: %s\n", Escaped(options.file).c_str(), ImageHint(file).c_str());
  }
  if (file.openError.empty() && HeaderValid(file) && !WouldFlash(file)) {
    std::fprintf(stderr, "praxload: %s would not flash: %s\n", Escaped(options.file).c_str(),
                 DescribeWalk(file).c_str());
  }
  return !HeaderValid(file) ? kExitBadFile : WouldFlash(file) ? kExitOk : kExitWouldNotFlash;
}

struct CheckOptions {
  std::vector<std::string> files;
  bool json = false;
};

int RunCheck(const CheckOptions& options) {
  int exitCode = kExitOk;
  for (const std::string& path : options.files) {
    const Inspection file = Inspect(path);
    const int code = !HeaderValid(file) ? kExitBadFile : WouldFlash(file) ? kExitOk : kExitWouldNotFlash;
    if (exitCode == kExitOk) exitCode = code;
    if (options.json) {
      JsonObject out;
      out.Add("file", path).Add("would_flash", code == kExitOk).Add("exit_code", code);
      if (code == kExitOk) {
        out.Add("flash_size", file.flashSize).Add("segments", static_cast<uint64_t>(file.walk.segments));
        AddBootloaders(out, file);
      } else {
        out.Add("reason", WhyNotFlashable(file));
      }
      std::printf("%s\n", out.Str().c_str());
    } else if (code == kExitOk) {
      std::printf("%s: ok, %lu segments, %llu bytes to flash; bootloaders %s\n", Escaped(path).c_str(),
                  static_cast<unsigned long>(file.walk.segments), static_cast<unsigned long long>(file.flashSize),
                  BootloadersText(file).c_str());
    } else {
      std::printf("%s: %s%s\n", Escaped(path).c_str(), file.openError.empty() ? "would not flash: " : "",
                  WhyNotFlashable(file).c_str());
    }
  }
  return exitCode;
}

}  // namespace

// The options live in a shared_ptr that the callback copies, because this function returns before
// the command line is parsed. exitCode is kept as a plain pointer, so its target must still exist
// when the callback runs during parsing.
void AddInfoCommand(CLI::App& app, int* exitCode) {
  auto options = std::make_shared<InfoOptions>();
  CLI::App* sub = app.add_subcommand("info", "Tell whether FILE is a valid service file and show its header and segments");
  AddVersionFlag(*sub);
  sub->add_option("FILE", options->file, "The service file")->required();
  sub->add_flag("--json", options->json, "One JSON object instead of text");
  sub->callback([options, exitCode] { *exitCode = RunInfo(*options); });
}

// Follows the same lifetime rules as AddInfoCommand. FILE is bound to a vector, so it takes one or
// more paths, and RunCheck handles them in the order given.
void AddCheckCommand(CLI::App& app, int* exitCode) {
  auto options = std::make_shared<CheckOptions>();
  CLI::App* sub = app.add_subcommand("check", "Tell for each FILE whether a download of it would flash; exit 0 only if all would");
  AddVersionFlag(*sub);
  sub->add_option("FILE", options->files, "Service files")->required();
  sub->add_flag("--json", options->json, "One JSON object per file instead of text");
  sub->callback([options, exitCode] { *exitCode = RunCheck(*options); });
}

}  // namespace praxtool
