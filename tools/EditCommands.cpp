// praxload edit FILE [fields] [-o OUT] and praxload wrap IMAGE -o OUT [fields]
#include <cstdio>
#include <memory>
#include <string>

#include <CLI/CLI.hpp>

#include "praxload/ServiceFile.h"
#include "tools/Commands.h"
#include "tools/ExitCodes.h"
#include "tools/FileInspect.h"

namespace praxtool {

namespace {

struct FieldOption {
  const char* flag;
  const char* help;
  void (CServiceFile::*set)(const std::string&);
  std::string value;
  CLI::Option* option = nullptr;
};

struct EditOptions {
  std::string input;
  std::string output;
  FieldOption fields[7] = {
      {"--comment", "Comment: free text", &CServiceFile::SetComment, {}, nullptr},
      {"--command", "Command: the download command list, e.g. [DL(4)]", &CServiceFile::SetCommand, {}, nullptr},
      {"--address-range", "AddressRange: the flash range to erase, e.g. 0-1FFFF", &CServiceFile::SetAddressRange, {}, nullptr},
      {"--order-number", "OrderNumber", &CServiceFile::SetOrderNumber, {}, nullptr},
      {"--sw-revision", "SWRevision: the software revision", &CServiceFile::SetSWRevision, {}, nullptr},
      {"--device-type", "DeviceType", &CServiceFile::SetDeviceType, {}, nullptr},
      {"--specials", "Specials: free text; PREFIX=x; sets the prefix", &CServiceFile::SetSpecials, {}, nullptr},
  };
};

void AddFieldOptions(CLI::App& sub, EditOptions& options) {
  for (FieldOption& field : options.fields) field.option = sub.add_option(field.flag, field.value, field.help);
}

// Sets the fields given, then saves; the object stays as the setters left
// it (IsValid would re-read the header over the values set).
int ApplyAndSave(CServiceFile& file, EditOptions& options, const std::string& target) {
  for (FieldOption& field : options.fields) {
    if (field.option->count() > 0) (file.*field.set)(field.value);
  }
  if (!file.Save(target)) {
    std::fprintf(stderr,
                 "praxload: cannot save %s: check that its folder exists and is writable, that the temporary "
                 "file %s can be written, and that no field ends with '\\' and the header stays within 2048 "
                 "bytes\n",
                 target.c_str(), CServiceFile::GetTempFilename().c_str());
    return kExitSave;
  }
  const bool valid = file.IsValid();
  std::printf("saved %s (%s)\n", target.c_str(), valid ? "valid service file" : "not valid: empty Command");
  if (!valid) std::fprintf(stderr, "praxload: %s has an empty Command; set one with --command\n", target.c_str());
  return kExitOk;
}

int RunEdit(EditOptions& options) {
  const HeaderScan scan = ScanHeader(options.input);
  if (!HeaderComplete(scan)) {
    std::fprintf(stderr, "praxload: %s %s\n", options.input.c_str(), DescribeHeader(scan).c_str());
    return kExitBadFile;
  }
  CServiceFile file(options.input, false);
  return ApplyAndSave(file, options, options.output.empty() ? options.input : options.output);
}

int RunWrap(EditOptions& options) {
  CServiceFile image(options.input, true);
  if (!image.IsValid()) {
    std::fprintf(stderr, "praxload: %s %s\n", options.input.c_str(), DescribeHeader(ScanHeader(options.input)).c_str());
    return kExitBadFile;
  }
  return ApplyAndSave(image, options, options.output);
}

}  // namespace

void AddEditCommands(CLI::App& app, int* exitCode) {
  auto edit = std::make_shared<EditOptions>();
  CLI::App* editSub = app.add_subcommand("edit", "Set header fields of a service file and save it");
  AddVersionFlag(*editSub);
  editSub->add_option("FILE", edit->input, "The service file")->required();
  editSub->add_option("-o,--output", edit->output, "Save here instead of in place");
  AddFieldOptions(*editSub, *edit);
  editSub->callback([edit, exitCode] { *exitCode = RunEdit(*edit); });

  auto wrap = std::make_shared<EditOptions>();
  CLI::App* wrapSub = app.add_subcommand("wrap", "Turn a bare firmware image into a service file");
  AddVersionFlag(*wrapSub);
  wrapSub->add_option("IMAGE", wrap->input, "The image: its whole content becomes the data area")->required();
  wrapSub->add_option("-o,--output", wrap->output, "The service file to write")->required();
  AddFieldOptions(*wrapSub, *wrap);
  wrapSub->callback([wrap, exitCode] { *exitCode = RunWrap(*wrap); });
}

}  // namespace praxtool
