// Just enough JSON for one event object per line.
#ifndef PRAXLOAD_TOOLS_JSON_H
#define PRAXLOAD_TOOLS_JSON_H

#include <cstdint>
#include <string>
#include <string_view>

namespace praxtool {

// The text as Escaped (tools/Escape.h) gives it, quoted: valid UTF-8
// whatever bytes a field or a name holds, and the same escapes as the
// tool's text output.
std::string JsonString(std::string_view text);
// Text that is escaped already, quoted for JSON (Escaped again would
// double its backslashes).
std::string JsonQuoted(std::string_view escaped);

// Builds {"key":value,...} in the order the fields are added.
class JsonObject {
 public:
  JsonObject& Add(std::string_view key, std::string_view value);
  JsonObject& Add(std::string_view key, const char* value) { return Add(key, std::string_view(value)); }
  JsonObject& Add(std::string_view key, const std::string& value) { return Add(key, std::string_view(value)); }
  JsonObject& Add(std::string_view key, bool value);
  JsonObject& Add(std::string_view key, int64_t value);
  JsonObject& Add(std::string_view key, uint64_t value);
  JsonObject& Add(std::string_view key, int value) { return Add(key, static_cast<int64_t>(value)); }
  JsonObject& Add(std::string_view key, uint32_t value) { return Add(key, static_cast<uint64_t>(value)); }
  JsonObject& Add(std::string_view key, double value);
  // value is already JSON (an array or an object).
  JsonObject& AddRaw(std::string_view key, std::string_view json);
  std::string Str() const { return body_ + "}"; }

 private:
  void Key(std::string_view key);
  std::string body_ = "{";
};

// Set when the command line asks for --json: a failure that ends a
// command before its own output then also goes to stdout as JSON.
void SetJsonErrors(bool on);
bool JsonErrorsWanted();
// {"event":"error","error":text,"exit_code":exitCode} on stdout.
void PrintJsonError(const std::string& text, int exitCode);
// "praxload[ command]: text" on stderr and, with --json,
// {"event":"error","error":text,"exit_code":exitCode} on stdout, so that
// a script reading stdout learns why there is nothing else. Returns
// exitCode. text is already escaped where it holds values.
int CommandError(const char* command, const std::string& text, int exitCode);

}  // namespace praxtool

#endif
