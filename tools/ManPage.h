// The man page praxload(1), made from the same command definitions as
// --help, so that the two cannot drift apart.
#ifndef PRAXLOAD_TOOLS_MANPAGE_H
#define PRAXLOAD_TOOLS_MANPAGE_H

#include <string>

#include <CLI/CLI.hpp>

namespace praxtool {

// The page in roff (man macros) for app and its subcommands; hidden
// options stay hidden.
std::string ManPage(const CLI::App& app);

}  // namespace praxtool

#endif
