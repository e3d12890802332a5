// The subcommands of praxload; each adds itself to the app and, when it
// runs, stores its exit code (tools/ExitCodes.h) in *exitCode.
#ifndef PRAXLOAD_TOOLS_COMMANDS_H
#define PRAXLOAD_TOOLS_COMMANDS_H

namespace CLI {
class App;
}

namespace praxtool {

void AddInfoCommand(CLI::App& app, int* exitCode);
void AddCheckCommand(CLI::App& app, int* exitCode);
void AddEditCommands(CLI::App& app, int* exitCode);  // edit and wrap
void AddProbeCommand(CLI::App& app, int* exitCode);
void AddDownloadCommand(CLI::App& app, int* exitCode);
void AddSimulateCommand(CLI::App& app, int* exitCode);
void AddStationCommand(CLI::App& app, int* exitCode);
void AddPortsCommand(CLI::App& app, int* exitCode);

// --help and --version on a subcommand too, and the exit codes in --help.
void AddVersionFlag(CLI::App& app);
// The hidden --time-scale N, for tests: range-checked as any option.
void AddTimeScaleOption(CLI::App& app, double& scale);

}  // namespace praxtool

#endif
