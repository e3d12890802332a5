#include "tools/ManPage.h"

#include <sstream>

#include "praxload/Version.h"

namespace praxtool {

namespace {

// Text as roff takes it literally: backslashes, hyphens (else they may
// print as dashes) and a leading dot or quote (else read as a request).
std::string Roff(const std::string& text) {
  std::string out;
  bool lineStart = true;
  for (char c : text) {
    if (lineStart && (c == '.' || c == '\'')) out += "\\&";
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
    lineStart = c == '\n';
  }
  return out;
}

std::string Names(const CLI::Option& option) {
  std::string names = option.get_name(false, true);
  if (option.get_positional()) return names;
  const std::string type = option.get_type_name();
  if (!type.empty() && option.get_expected_max() != 0) names += " " + type;
  return names;
}

// The top level's help and version flags stand for every subcommand's.
void Options(std::ostringstream& page, const CLI::App& app, bool topLevel) {
  for (const CLI::Option* option : app.get_options()) {
    if (option->get_group().empty()) continue;  // hidden
    if (!topLevel && (option->check_lname("help") || option->check_lname("version"))) continue;
    page << ".TP\n.B " << Roff(Names(*option)) << "\n" << Roff(option->get_description()) << "\n";
  }
}

}  // namespace

std::string ManPage(const CLI::App& app) {
  std::ostringstream page;
  page << ".TH PRAXLOAD 1 \"\" \"praxload " PRAXLOAD_VERSION_STRING "\" \"User Commands\"\n";
  page << ".SH NAME\npraxload \\- inspect, edit and download firmware service files over a serial line\n";
  page << ".SH SYNOPSIS\n.B praxload\n.I subcommand\n[\\fIoptions\\fR] [\\fIarguments\\fR]\n";
  page << ".SH DESCRIPTION\n" << Roff(app.get_description()) << "\n";
  page << ".SH OPTIONS\n";
  Options(page, app, true);
  page << ".SH SUBCOMMANDS\n";
  for (const CLI::App* sub : app.get_subcommands({})) {
    if (sub->get_group().empty()) continue;
    page << ".SS " << Roff(sub->get_name()) << "\n" << Roff(sub->get_description()) << "\n";
    Options(page, *sub, false);
  }
  page << ".SH EXIT STATUS\n.nf\n" << Roff(app.get_footer()) << "\n.fi\n";
  return page.str();
}

}  // namespace praxtool
