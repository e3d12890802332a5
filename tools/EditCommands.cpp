// praxload edit FILE [fields] [-o OUT] and praxload wrap IMAGE -o OUT [fields]
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <CLI/CLI.hpp>

#include "praxload/ServiceFile.h"
#include "tools/Commands.h"
#include "tools/Escape.h"
#include "tools/ExitCodes.h"
#include "tools/FileInspect.h"
#include "tools/InputFile.h"

namespace praxtool {

namespace {

struct FieldOption {
  const char* flag;
  const char* help;
  void (CServiceFile::*set)(const std::string&);
  std::string (CServiceFile::*get)() const;
  std::string value;
  CLI::Option* option = nullptr;
};

struct EditOptions {
  std::string input;
  std::string output;
  CLI::Option* outputOption = nullptr;
  bool force = false;
  FieldOption fields[7] = {
      {"--comment", "Comment: free text", &CServiceFile::SetComment, &CServiceFile::Comment, {}, nullptr},
      {"--command", "Command: the download command list, e.g. [DL(4)]", &CServiceFile::SetCommand,
       &CServiceFile::Command, {}, nullptr},
      {"--address-range", "AddressRange: the flash range to erase, e.g. 0-1FFFF", &CServiceFile::SetAddressRange,
       &CServiceFile::AddressRange, {}, nullptr},
      {"--order-number", "OrderNumber", &CServiceFile::SetOrderNumber, &CServiceFile::OrderNumber, {}, nullptr},
      {"--sw-revision", "SWRevision: the software revision", &CServiceFile::SetSWRevision, &CServiceFile::SWRevision,
       {}, nullptr},
      {"--device-type", "DeviceType", &CServiceFile::SetDeviceType, &CServiceFile::DeviceType, {}, nullptr},
      {"--specials", "Specials: free text; PREFIX=x; sets the prefix", &CServiceFile::SetSpecials,
       &CServiceFile::Specials, {}, nullptr},
  };

  bool Given(const FieldOption& field) const { return field.option->count() > 0; }
  bool AnyGiven() const {
    for (const FieldOption& field : fields) {
      if (Given(field)) return true;
    }
    return false;
  }
};

void AddFieldOptions(CLI::App& sub, EditOptions& options) {
  for (FieldOption& field : options.fields) field.option = sub.add_option(field.flag, field.value, field.help);
  sub.add_flag("--force", options.force, "Save what would otherwise be refused, and say what that does");
}

// The temporary folder without its last separator.
std::string TempFolder() {
  std::string folder = CServiceFile::GetTempFolder();
  if (folder.size() > 1 && (folder.back() == '/' || folder.back() == '\\')) folder.pop_back();
  return folder;
}

// Why the default temporary folder is not used, where it is there but not
// this user's alone; empty otherwise.
std::string WhyNotPrivate(const std::string& folder) {
#ifdef _WIN32
  (void)folder;
  return std::string();
#else
  const char* tmpdir = std::getenv("TMPDIR");
  struct stat st {};
  if ((tmpdir != nullptr && tmpdir[0] != '\0') || ::lstat(folder.c_str(), &st) != 0) return std::string();
  if (!S_ISDIR(st.st_mode)) return "which is not a folder";
  if (st.st_uid != ::geteuid()) return "which belongs to another user (uid " + std::to_string(st.st_uid) + ")";
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  if ((st.st_mode & 077) != 0) return std::string("which others may enter (mode ") + mode + ")";
  return std::string();
#endif
}

// The cause that one reason stands for, told apart by the error number;
// empty where the reason's own text says it.
std::string CauseOf(praxload::SaveFailure failure, int error) {
  if (failure == praxload::SaveFailure::UnsafeTargetLink && error == 0) {
    return "a symbolic link appeared at the target during the save and was not followed";
  }
  if (failure != praxload::SaveFailure::TargetFolderUnusable) return std::string();
  switch (error) {
    case ENAMETOOLONG: return "target name too long for its folder";
    case EROFS: return "read-only file system";
    case ENOENT: return "target folder missing";
    case ENOTDIR: return "a part of the target's path is not a folder";
    case EISDIR: return "target is a folder";
    case EACCES:
    case EPERM: return "target folder not writable for you";
    case EINVAL: return "target is not a regular file";
    default: return std::string();
  }
}

std::string SaveFailureMessage(const CServiceFile& file, const std::string& target) {
  const praxload::SaveFailure failure = file.LastSaveFailure();
  const int error = file.LastSaveErrorNumber();
  std::string message = "cannot save " + target;
  if (failure == praxload::SaveFailure::None) return message;
  const std::string cause = CauseOf(failure, error);
  std::string why;
  if (failure == praxload::SaveFailure::TempFolderUnusable) why = WhyNotPrivate(TempFolder());
  message += ": " + (cause.empty() ? std::string(praxload::SaveFailureText(failure)) : cause);
  // The system's own text beside the cause, wherever a system call failed:
  // the words above name the cause, the system's text is what a search or
  // a support request starts from. A folder that is not private has only
  // the words: no call failed there.
  if (error != 0 && why.empty()) message += std::string(" (") + std::strerror(error) + ")";
  if (failure == praxload::SaveFailure::TempFolderUnusable) {
    message += "; the temporary folder is " + Escaped(TempFolder()) + (why.empty() ? "" : ", " + why) +
               ": set TMPDIR to name another";
  }
  return message;
}

// A target that exists must be a regular file the caller may write; with
// --force a read-only one is replaced all the same (its folder decides).
bool TargetAllowed(const EditOptions& options, const std::string& target) {
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) return true;  // a new file: the save tells
  const std::string kind = KindOf(st.st_mode);
  if (!kind.empty()) {
    std::fprintf(stderr, "praxload: %s is %s, not a regular file: not saved\n", Escaped(target).c_str(), kind.c_str());
    return false;
  }
  // access() says yes to root for any mode; no write bit at all counts too.
  const int denied = ::access(target.c_str(), W_OK) == 0 ? 0 : errno;
  if (denied == 0 && (st.st_mode & 0222) != 0) return true;
  if (denied == EROFS) {
    std::fprintf(stderr, "praxload: %s is on a read-only file system: not saved\n", Escaped(target).c_str());
    return false;
  }
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  if (!options.force) {
    std::fprintf(stderr, "praxload: %s is not writable for you (mode %s): not saved; --force replaces it anyway\n",
                 Escaped(target).c_str(), mode);
    return false;
  }
  std::fprintf(stderr, "praxload: --force: replacing %s, which is not writable for you (mode %s)\n", Escaped(target).c_str(),
               mode);
  return true;
}

// Sets the fields given, then saves; the object stays as the setters left
// it (IsValid would re-read the header over the values set). source is
// the edit's source as checked, null for an image being wrapped.
int ApplyAndSave(CServiceFile& file, EditOptions& options, const std::string& target, bool inPlace,
                 const Inspection* source) {
  bool changed = false;
  for (FieldOption& field : options.fields) {
    if (!options.Given(field)) continue;
    const std::string before = (file.*field.get)();
    (file.*field.set)(field.value);
    changed = changed || (file.*field.get)() != before;
  }
  if (inPlace && !changed) {
    std::printf("nothing to change: %s already holds every value given; left untouched\n", Escaped(target).c_str());
    return kExitOk;
  }
  // The fields decide only whether a command is sent; the data area is
  // copied as it is.
  const std::string problem = CommandProblem(file.Command());
  // A header that is not whole is the library's to refuse: no Command helps it.
  const bool fieldsRead = source != nullptr && (source->header.status == format::HeaderStatus::Valid ||
                                                source->header.status == format::HeaderStatus::EmptyCommand);
  if (fieldsRead && !problem.empty()) {
    const std::string name = Escaped(source->path);
    if (HeaderValid(*source)) {
      if (!options.force) {
        std::fprintf(stderr,
                     "praxload: the edit would leave %s unable to flash: %s; not saved (--force saves it anyway)\n",
                     name.c_str(), problem.c_str());
        return kExitEditWouldNotFlash;
      }
      std::fprintf(stderr, "praxload: --force: saving %s although it will not flash: %s\n", Escaped(target).c_str(),
                   problem.c_str());
    } else if (!options.force) {
      std::fprintf(stderr,
                   "praxload: %s is not a valid service file (%s): not saved; give it one with --command, or "
                   "--force saves it as it is\n",
                   name.c_str(), problem.c_str());
      return kExitBadFile;
    } else {
      std::fprintf(stderr,
                   "praxload: --force: %s is not a valid service file (%s); saving it with the fields given: it "
                   "stays not valid\n",
                   name.c_str(), problem.c_str());
    }
  }
  if (!TargetAllowed(options, target)) return kExitSave;
  if (!file.Save(target)) {
    // A header that is not whole has no fields to keep, and the library
    // reads no fields of a data area beyond its limit: the library refuses
    // what would not be this file with new fields, whatever --force says.
    if (file.LastSaveFailure() == praxload::SaveFailure::NotAServiceFile && source != nullptr) {
      std::fprintf(stderr, "praxload: %s %s: not saved%s\n", Escaped(source->path).c_str(), DescribeHeader(*source).c_str(),
                   format::HeaderComplete(source->header.status) ? "" : " (praxload wrap makes a service file of a bare image)");
      return kExitBadFile;
    }
    std::fprintf(stderr, "praxload: %s\n", SaveFailureMessage(file, Escaped(target)).c_str());
    return kExitSave;
  }
  const bool valid = file.IsValid() && problem.empty();
  const std::string why = problem.empty() ? "its header does not parse" : problem;
  std::printf("saved %s (%s)\n", Escaped(target).c_str(), valid ? "valid service file" : ("not valid: " + why).c_str());
  if (!valid) {
    std::fprintf(stderr, "praxload: %s will not flash: %s; set a command list with --command\n",
                 Escaped(target).c_str(), why.c_str());
  }
  return kExitOk;
}

// An empty -o (an unset variable in a script) names no file: it must not
// fall back to the source.
bool OutputNamed(const EditOptions& options) {
  if (options.outputOption->count() == 0 || !options.output.empty()) return true;
  std::fprintf(stderr, "praxload: -o \"\": an empty name names no file to save to\n");
  return false;
}

int RunEdit(EditOptions& options) {
  if (!OutputNamed(options)) return kExitUsage;
  const Inspection source = Inspect(options.input);
  if (!source.openError.empty()) {
    std::fprintf(stderr, "praxload: %s %s\n", Escaped(options.input).c_str(), source.openError.c_str());
    return kExitBadFile;
  }
  const bool inPlace = options.output.empty() || options.output == options.input;
  // With another file named, no field to change still writes it: a copy.
  if (inPlace && !options.AnyGiven()) {
    std::printf("nothing to change: no field option given; %s left untouched\n", Escaped(options.input).c_str());
    return kExitOk;
  }
  CServiceFile file(options.input, false);
  return ApplyAndSave(file, options, inPlace ? options.input : options.output, inPlace, &source);
}

int RunWrap(EditOptions& options) {
  if (!OutputNamed(options)) return kExitUsage;
  const Inspection image = Inspect(options.input, true);
  if (!image.openError.empty()) {
    std::fprintf(stderr, "praxload: %s %s\n", Escaped(options.input).c_str(), image.openError.c_str());
    return kExitBadFile;
  }
  // The library could not read back a data area this large: no --force
  // makes a usable file of it.
  if (image.header.status == format::HeaderStatus::DataTooLarge) {
    std::fprintf(stderr, "praxload: %s: %s; not saved\n", Escaped(options.input).c_str(), DescribeHeader(image).c_str());
    return kExitBadFile;
  }
  if (!image.walk.finalFound) {
    if (!options.force) {
      std::fprintf(stderr, "praxload: %s would not flash: %s; not saved (--force saves it anyway)\n",
                   Escaped(options.input).c_str(), DescribeWalk(image).c_str());
      return kExitWouldNotFlash;
    }
    std::fprintf(stderr, "praxload: --force: %s would not flash: %s; saving it all the same\n",
                 Escaped(options.input).c_str(), DescribeWalk(image).c_str());
  }
  CServiceFile file(options.input, true);
  if (!file.IsValid()) {
    std::fprintf(stderr, "praxload: %s cannot be opened: %s\n", Escaped(options.input).c_str(), std::strerror(errno));
    return kExitBadFile;
  }
  return ApplyAndSave(file, options, options.output, false, nullptr);
}

}  // namespace

void AddEditCommands(CLI::App& app, int* exitCode) {
  auto edit = std::make_shared<EditOptions>();
  CLI::App* editSub = app.add_subcommand("edit", "Set header fields of a service file and save it");
  AddVersionFlag(*editSub);
  editSub->add_option("FILE", edit->input, "The service file")->required();
  edit->outputOption = editSub->add_option("-o,--output", edit->output, "Save here instead of in place");
  AddFieldOptions(*editSub, *edit);
  editSub->callback([edit, exitCode] { *exitCode = RunEdit(*edit); });

  auto wrap = std::make_shared<EditOptions>();
  CLI::App* wrapSub = app.add_subcommand("wrap", "Turn a bare firmware image into a service file");
  AddVersionFlag(*wrapSub);
  wrapSub->add_option("IMAGE", wrap->input, "The image: its whole content becomes the data area")->required();
  wrap->outputOption = wrapSub->add_option("-o,--output", wrap->output, "The service file to write")->required();
  AddFieldOptions(*wrapSub, *wrap);
  wrapSub->callback([wrap, exitCode] { *exitCode = RunWrap(*wrap); });
}

}  // namespace praxtool
