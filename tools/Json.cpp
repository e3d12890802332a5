#include "tools/Json.h"

#include <cmath>
#include <cstdio>
#include <string>

#include "tools/Escape.h"

namespace praxtool {

namespace {
bool g_jsonErrors = false;
}  // namespace

void SetJsonErrors(bool on) { g_jsonErrors = on; }
bool JsonErrorsWanted() { return g_jsonErrors; }

void PrintJsonError(const std::string& text, int exitCode) {
  std::printf("{\"event\":\"error\",\"error\":%s,\"exit_code\":%d}\n", JsonQuoted(text).c_str(), exitCode);
}

int CommandError(const char* command, const std::string& text, int exitCode) {
  std::fprintf(stderr, "praxload%s%s: %s\n", *command != '\0' ? " " : "", command, text.c_str());
  if (g_jsonErrors) PrintJsonError(text, exitCode);
  return exitCode;
}

std::string JsonString(std::string_view text) {
  // Escaped leaves no control character and no invalid byte: only the
  // quote and the backslash remain for JSON to escape.
  return JsonQuoted(Escaped(text));
}

std::string JsonQuoted(std::string_view escaped) {
  std::string out = "\"";
  for (char c : escaped) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

void JsonObject::Key(std::string_view key) {
  // A size of 1 means just the opening brace, so the first field gets no comma and the second
  // does: {"a":1,"b":2.
  if (body_.size() > 1) body_ += ",";
  body_ += JsonString(key);
  body_ += ":";
}

JsonObject& JsonObject::Add(std::string_view key, std::string_view value) {
  Key(key);
  body_ += JsonString(value);
  return *this;
}

JsonObject& JsonObject::Add(std::string_view key, bool value) {
  Key(key);
  body_ += value ? "true" : "false";
  return *this;
}

JsonObject& JsonObject::Add(std::string_view key, int64_t value) {
  Key(key);
  body_ += std::to_string(value);
  return *this;
}

JsonObject& JsonObject::Add(std::string_view key, uint64_t value) {
  Key(key);
  body_ += std::to_string(value);
  return *this;
}

JsonObject& JsonObject::Add(std::string_view key, double value) {
  Key(key);
  // JSON has no NaN or infinity; as snprintf prints them, they would make the line unparsable.
  if (!std::isfinite(value)) {
    body_ += "null";
  } else {
    char number[32];
    // Six significant digits: 1234567.0 becomes 1.23457e+06.
    std::snprintf(number, sizeof number, "%.6g", value);
    body_ += number;
  }
  return *this;
}

JsonObject& JsonObject::AddRaw(std::string_view key, std::string_view json) {
  Key(key);
  body_ += json;
  return *this;
}

}  // namespace praxtool
