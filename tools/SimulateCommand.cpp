// praxload simulate [--old-bootloader] [--accept ENTRY] [--fault SPEC ...] [--line-rate] [--bare-ack]
//                   [--quiet-ms N] [--trace] [--answer-ms N] [--flash-size BYTES] [--after-download boot|run]
// The options only: the body is praxsim::Simulate.
#include <memory>
#include <string>

#include <CLI/CLI.hpp>

#include "sim/Faults.h"
#include "sim/Simulate.h"
#include "tools/Commands.h"
#include "tools/ExitCodes.h"

namespace praxtool {

namespace {

// Turns the way a simulation ended into the process's exit code. Only the two named ends count as
// failures; a new failing SimulateEnd needs its own case here, or it exits as kExitOk.
int ExitCodeOf(praxsim::SimulateEnd end) {
  switch (end) {
    case praxsim::SimulateEnd::kBadFault:
      return kExitUsage;
    case praxsim::SimulateEnd::kNoPty:
      return kExitPort;
    default:
      return kExitOk;
  }
}

}  // namespace

void AddSimulateCommand(CLI::App& app, int* exitCode) {
  auto options = std::make_shared<praxsim::SimulateSettings>();
  CLI::App* sub = app.add_subcommand(
      "simulate", "Serve a simulated device on a new pseudo-terminal; prints its path, runs until interrupted.\n"
      "It goes back to its bootloader when the host closes the line, when the line is quiet mid-download,\n"
      "and on SIGUSR1 (with --after-download run: the next device)");
  AddVersionFlag(*sub);
  sub->add_flag("--old-bootloader", options->oldBootloader, "An old bootloader: 9600,7,E,1, STX before the command");
  sub->add_option("--accept", options->accept,
                  "A command entry the bootloader takes, e.g. DL(4 (repeatable; default: any)");
  sub->add_option("--fault", options->faults, std::string("A fault to commit (repeatable):\n") +
                                                  praxsim::FaultSpecHelp());
  sub->add_flag("--line-rate", options->lineRate, "Each byte takes ten bit times at the baud rate in force");
  sub->add_flag("--bare-ack", options->bareAck, "Answer packets and the erase with ACK or NAK alone, without CR");
  sub->add_option("--quiet-ms", options->quietMs,
                  "Back to the bootloader when the line is quiet this many milliseconds mid-download (0: never)")
      ->default_str("2000");
  sub->add_flag("--trace", options->trace, "Print every byte the device takes and sends (stderr)");
  sub->add_option("--erase-ms", options->eraseMs, "Milliseconds the erase takes")->default_str("1500");
  sub->add_option("--no-program-ms", options->noProgramMs, "Milliseconds between two \"No Program\" (0: never)")
      ->default_str("200");
  sub->add_option("--answer-ms", options->answerMs,
                  "Device milliseconds before each answer to the erase and to a packet (default 0: at once;\n"
                  "the answer to a download command comes 60 ms after it at least, for the host's line change)")
      ->default_str("0");
  sub->add_option("--flash-size", options->flashBytes,
                  "Bytes of data area the flash takes (K, M suffixes of 1024); a packet beyond is refused (0: no bound)")
      ->transform(CLI::AsSizeValue(false))
      ->default_str("16M");
  auto after = std::make_shared<std::string>("boot");
  sub->add_option("--after-download", *after,
                  "After a complete download: boot (back in its bootloader at once) or run (runs the new\n"
                  "program, silent, until SIGUSR1 plugs in the next, empty device)")
      ->check(CLI::IsMember({"boot", "run"}))
      ->default_str("boot");
  sub->add_option("--flashed-file", options->flashedFile, "Write what was flashed here (for testing)")->group("");
  AddTimeScaleOption(*sub, options->timeScale);
  sub->callback([options, after, exitCode] {
    options->runAfterDownload = *after == "run";
    *exitCode = ExitCodeOf(praxsim::Simulate(*options));
  });
}

}  // namespace praxtool
