// praxload ports [--all] [--json] on Windows: the COM ports that the system
// names (QueryDosDevice), with the friendly names that Device Manager shows
// (SetupAPI, the Ports class). Wine names only the COM ports that existed
// when its prefix started. Where Device Manager knows some, the others
// (stale names) show only with --all; where it knows none (Wine), all
// show. Nothing is opened: an open can toggle a port's modem lines and
// reset the device behind it.
#include <windows.h>

#include <devguid.h>
#include <setupapi.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "tools/Commands.h"
#include "tools/ExitCodes.h"
#include "tools/Escape.h"
#include "tools/Json.h"
#include "tools/Ports.h"

namespace praxtool {

namespace {

struct PortsOptions {
  bool all = false;
  bool json = false;
};

struct PortInfo {
  std::string port;          // COM3
  std::string device;        // \Device\Serial0, what the name stands for
  std::string friendlyName;  // "USB Serial Port (COM3)"; empty where Device Manager has none
};

std::string Narrow(const wchar_t* text) {
  int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string narrow(static_cast<size_t>(n - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, &narrow[0], n, nullptr, nullptr);
  return narrow;
}

// COM followed by digits only.
bool IsComName(const std::wstring& name) {
  return name.size() > 3 && _wcsnicmp(name.c_str(), L"COM", 3) == 0 &&
         name.find_first_not_of(L"0123456789", 3) == std::wstring::npos;
}

unsigned PortNumber(const std::string& port) { return static_cast<unsigned>(std::stoul(port.substr(3))); }

// COMn to its friendly name, for the ports that Device Manager knows.
std::map<std::string, std::string> FriendlyNames() {
  std::map<std::string, std::string> names;
  HDEVINFO devices = SetupDiGetClassDevsW(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT);
  if (devices == INVALID_HANDLE_VALUE) return names;
  SP_DEVINFO_DATA device{};
  device.cbSize = sizeof device;
  for (DWORD i = 0; SetupDiEnumDeviceInfo(devices, i, &device); ++i) {
    HKEY key = SetupDiOpenDevRegKey(devices, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    if (key == INVALID_HANDLE_VALUE) continue;
    wchar_t port[64] = {};
    DWORD size = sizeof port - sizeof(wchar_t);
    DWORD type = 0;
    bool named = RegQueryValueExW(key, L"PortName", nullptr, &type, reinterpret_cast<BYTE*>(port), &size) ==
                     ERROR_SUCCESS &&
                 type == REG_SZ;
    RegCloseKey(key);
    wchar_t friendly[256] = {};
    if (named && SetupDiGetDeviceRegistryPropertyW(devices, &device, SPDRP_FRIENDLYNAME, nullptr,
                                                   reinterpret_cast<BYTE*>(friendly), sizeof friendly - sizeof(wchar_t),
                                                   nullptr)) {
      names[Narrow(port)] = Narrow(friendly);
    }
  }
  SetupDiDestroyDeviceInfoList(devices);
  return names;
}

std::vector<PortInfo> ListPorts(const PortsOptions& options) {
  std::vector<wchar_t> all(65536);
  DWORD n = QueryDosDeviceW(nullptr, all.data(), static_cast<DWORD>(all.size()));
  const std::map<std::string, std::string> friendly = FriendlyNames();
  std::vector<PortInfo> ports;
  for (const wchar_t* name = all.data(); n > 0 && *name != L'\0'; name += wcslen(name) + 1) {
    if (!IsComName(name)) continue;
    PortInfo port;
    port.port = Narrow(name);
    wchar_t target[512] = {};
    if (QueryDosDeviceW(name, target, 511) > 0) port.device = Narrow(target);
    auto known = friendly.find(port.port);
    if (known != friendly.end()) port.friendlyName = known->second;
    if (options.all || known != friendly.end() || friendly.empty()) ports.push_back(port);
  }
  std::sort(ports.begin(), ports.end(),
            [](const PortInfo& a, const PortInfo& b) { return PortNumber(a.port) < PortNumber(b.port); });
  return ports;
}

int RunPorts(const PortsOptions& options) {
  const std::vector<PortInfo> ports = ListPorts(options);
  for (const PortInfo& port : ports) {
    if (options.json) {
      JsonObject out;
      out.Add("port", port.port).Add("friendly_name", port.friendlyName).Add("device", port.device);
      std::printf("%s\n", out.Str().c_str());
      continue;
    }
    std::string text = port.port;
    if (!port.friendlyName.empty()) text += "  " + port.friendlyName;
    if (!port.device.empty()) text += "  " + port.device;
    std::printf("%s\n", Escaped(text).c_str());
  }
  if (ports.empty()) {
    std::fprintf(stderr, "praxload ports: no serial port found%s\n",
                 options.all ? "" : " (--all also lists COM names that Device Manager does not know)");
  }
  return kExitOk;
}

}  // namespace

void AddPortsCommand(CLI::App& app, int* exitCode) {
  auto options = std::make_shared<PortsOptions>();
  CLI::App* sub = app.add_subcommand("ports", "List the COM ports with the names that Device Manager gives them");
  AddVersionFlag(*sub);
  sub->add_flag("--all", options->all, "Also the COM names that Device Manager does not know");
  sub->add_flag("--json", options->json, "One JSON object per port");
  sub->callback([options, exitCode] { *exitCode = RunPorts(*options); });
}

std::vector<UsbPort> UsbSerialPorts(const PortRoots&) {
  std::vector<UsbPort> usb;
  for (const PortInfo& port : ListPorts(PortsOptions{})) {
    // A USB adapter's driver names its device (\Device\VCP0,
    // \Device\USBSER000) or Device Manager says USB.
    const std::string known = port.device + " " + port.friendlyName;
    if (known.find("USB") == std::string::npos && known.find("VCP") == std::string::npos) continue;
    std::string text = port.port;
    if (!port.friendlyName.empty()) text += "  " + port.friendlyName;
    usb.push_back(UsbPort{port.port, text});
  }
  return usb;
}

}  // namespace praxtool
