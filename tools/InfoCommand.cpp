// praxload info FILE [--json]
#include <cstdio>
#include <string>

#include <CLI/CLI.hpp>

#include "praxload/PraxDownload.h"
#include "tools/Commands.h"
#include "tools/ExitCodes.h"
#include "tools/FileInspect.h"
#include "tools/Json.h"

namespace praxtool {

namespace {

struct InfoOptions {
  std::string file;
  bool json = false;
};

struct Field {
  const char* name;
  std::string value;
};

std::string SegmentsJson(const DataWalk& walk) {
  std::string list = "[";
  for (const SegmentInfo& segment : walk.segments) {
    if (list.size() > 1) list += ",";
    list += JsonObject()
                .Add("offset", segment.offset)
                .Add("length", segment.length)
                .Add("size", segment.size)
                .Str();
  }
  return list + "]";
}

void PrintJson(const InfoOptions& options, const HeaderScan& scan, const Field* fields, size_t fieldCount,
               const std::string& prefix, int32_t dataSize, const DataWalk* walk) {
  JsonObject out;
  out.Add("file", options.file).Add("valid", scan.status == HeaderStatus::kValid);
  if (scan.status != HeaderStatus::kValid) out.Add("reason", DescribeHeader(scan));
  JsonObject header;
  for (size_t i = 0; i < fieldCount; ++i) header.Add(fields[i].name, fields[i].value);
  out.AddRaw("fields", header.Str()).Add("prefix", prefix);
  if (HeaderComplete(scan)) {
    out.Add("header_length", scan.headerLength).Add("data_size", static_cast<int64_t>(dataSize));
  }
  if (walk != nullptr) {
    out.Add("segment_count", static_cast<uint64_t>(walk->segments.size()))
        .AddRaw("segments", SegmentsJson(*walk))
        .Add("final_segment", walk->finalFound);
    if (walk->finalFound) out.Add("bytes_after_final", walk->bytesAfterFinal);
    else out.Add("problem", walk->problem);
  }
  std::printf("%s\n", out.Str().c_str());
}

void PrintText(const InfoOptions& options, const HeaderScan& scan, const Field* fields, size_t fieldCount,
               const std::string& prefix, int32_t dataSize, const DataWalk* walk) {
  std::printf("%-15s%s\n", "file", options.file.c_str());
  std::printf("%-15s%s\n", "valid",
              scan.status == HeaderStatus::kValid ? "yes" : ("no: " + DescribeHeader(scan)).c_str());
  if (scan.status == HeaderStatus::kCannotOpen) return;
  for (size_t i = 0; i < fieldCount; ++i) std::printf("%-15s%s\n", fields[i].name, fields[i].value.c_str());
  std::printf("%-15s%s\n", "prefix", prefix.c_str());
  if (!HeaderComplete(scan)) return;
  std::printf("%-15s%llu\n", "header length", static_cast<unsigned long long>(scan.headerLength));
  std::printf("%-15s%ld\n", "data size", static_cast<long>(dataSize));
  if (walk == nullptr) return;
  std::printf("%-15s%zu, %s\n", "segments", walk->segments.size(),
              walk->finalFound ? "final segment found" : "no final segment");
  for (size_t i = 0; i < walk->segments.size(); ++i) {
    const SegmentInfo& segment = walk->segments[i];
    std::printf("  %-4zu offset %-10llu length %-10lu %llu bytes%s\n", i + 1,
                static_cast<unsigned long long>(segment.offset), static_cast<unsigned long>(segment.length),
                static_cast<unsigned long long>(segment.size), segment.length == 0 ? ", final" : "");
  }
  if (walk->finalFound) {
    std::printf("%-15s%llu\n", "after final", static_cast<unsigned long long>(walk->bytesAfterFinal));
  } else {
    std::printf("%-15s%s\n", "problem", walk->problem.c_str());
  }
}

// info reads the file through a downloader, the one public way to the prefix;
// it never starts a download, so these are never called.
bool NoSend(const uint8_t*, uint32_t) { return false; }
int32_t NoReceive(uint8_t*, uint32_t, uint8_t) { return 0; }
void NoProgress(const char*, double) {}
void NoError(int32_t) {}
void NoMode(TyDriverMode) {}

int RunInfo(const InfoOptions& options) {
  const HeaderScan scan = ScanHeader(options.file);
  CPraxDownload downloader(&NoSend, &NoReceive, &NoProgress, &NoError, &NoMode);
  downloader.OpenDownloadFile(options.file.c_str(), false);
  // Each getter's text lives only until the next getter: copy at once.
  const Field fields[] = {
      {"Comment", downloader.GetComment()},          {"Command", downloader.GetDownloadCommand()},
      {"AddressRange", downloader.GetAddressRange()}, {"OrderNumber", downloader.GetOrderNumber()},
      {"SWRevision", downloader.GetSWRevision()},    {"DeviceType", downloader.GetDeviceType()},
      {"Specials", downloader.GetSpecials()},
  };
  const std::string prefix = downloader.GetPrefix();
  const int32_t dataSize = HeaderComplete(scan) ? static_cast<int32_t>(scan.fileSize - scan.headerLength) : 0;
  DataWalk walk;
  const bool walked = HeaderComplete(scan);
  if (walked) walk = WalkDataArea(options.file, scan.headerLength);
  const size_t fieldCount = sizeof fields / sizeof fields[0];
  if (options.json) PrintJson(options, scan, fields, fieldCount, prefix, dataSize, walked ? &walk : nullptr);
  else PrintText(options, scan, fields, fieldCount, prefix, dataSize, walked ? &walk : nullptr);
  if (scan.status == HeaderStatus::kCannotOpen) {
    std::fprintf(stderr, "praxload: %s %s\n", options.file.c_str(), DescribeHeader(scan).c_str());
  }
  return scan.status == HeaderStatus::kValid ? kExitOk : kExitBadFile;
}

}  // namespace

void AddInfoCommand(CLI::App& app, int* exitCode) {
  auto options = std::make_shared<InfoOptions>();
  CLI::App* sub = app.add_subcommand("info", "Tell whether FILE is a valid service file and show its header and segments");
  AddVersionFlag(*sub);
  sub->add_option("FILE", options->file, "The service file")->required();
  sub->add_flag("--json", options->json, "One JSON object instead of text");
  sub->callback([options, exitCode] { *exitCode = RunInfo(*options); });
}

}  // namespace praxtool
