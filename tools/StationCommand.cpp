// praxload station FILE (-p PORT ... | --all-usb) [--count N] [--log PATH] [--settle-ms N] [-b RATE]
// The options only: the body is RunStation (tools/Station.cpp).
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "line/LineSetting.h"
#include "praxload/praxload_c.h"
#include "tools/Commands.h"
#include "tools/ExitCodes.h"
#include "tools/Station.h"
#include "tools/Stop.h"

namespace praxtool {

void AddStationCommand(CLI::App& app, int* exitCode) {
  auto options = std::make_shared<StationOptions>();
  CLI::App* sub = app.add_subcommand(
      "station", "Flash FILE into every device that comes, on every port, until stopped (Ctrl-C) or --count is "
                 "reached;\nrecord every attempt with --log");
  AddVersionFlag(*sub);
  sub->add_option("FILE", options->file, "The service file, checked and read once: every device gets these bytes")
      ->required();
  sub->add_option("-p,--port", options->ports, "A serial port to serve (repeatable; rfc2217:// servers too)");
  sub->add_flag("--all-usb", options->allUsb,
                "Serve every USB serial port present and each one that appears; stop serving one that goes");
  sub->add_option("-b,--baud", options->baud, "Download baud rate, sent to the device (default 57600)")
      ->type_name("RATE")
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            // As the device is told it: "057600" is 57600.
            const std::optional<uint32_t> value = praxline::ParseDecimal(text);
            if (!value || *value < 50 || std::to_string(*value).size() > PRAXLOAD_BAUDRATE_MAX_LENGTH) {
              return "a baud rate is a whole number from 50 to 999999999";
            }
            text = std::to_string(*value);
            return {};
          },
          "RATE"));
  sub->add_flag("--old-bootloader", options->oldBootloader, "Start each device at 9600,7,E,1");
  sub->add_option("--count", options->count, "End after N successful downloads in all (a batch of N boards)");
  sub->add_option("--log", options->log, "Append one JSON line per attempt to PATH, on the disk before the next device");
  sub->add_option("--settle-ms", options->settleMs,
                  "A served device counts as gone after this many milliseconds without \"No Program\" (or when its "
                  "port vanishes)")
      ->default_str("3000");
  sub->add_flag("--json", options->json, "One JSON object per event on stdout, and one per record");
  sub->add_flag("--trace", options->trace, "Print every byte on the line (stderr)");
  AddTimeScaleOption(*sub, options->timeScale);
  sub->add_option("--sys-root", options->roots.sys, "Read sysfs from here (for testing)")->group("");
  sub->add_option("--dev-root", options->roots.dev, "Read /dev from here (for testing)")->group("");
  sub->callback([options, exitCode] {
    if (options->ports.empty() && !options->allUsb) {
      std::fprintf(stderr, "praxload station: give the ports to serve with -p PORT, or --all-usb\n");
      *exitCode = kExitUsage;
      return;
    }
    if (options->ports.size() > kMaxStoppable) {
      std::fprintf(stderr, "praxload station: at most %zu ports at once\n", kMaxStoppable);
      *exitCode = kExitUsage;
      return;
    }
    *exitCode = RunStation(*options);
  });
}

}  // namespace praxtool
