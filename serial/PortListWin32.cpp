// The COM ports that the system names (QueryDosDevice), with the friendly
// names that Device Manager shows (SetupAPI, the Ports class). Wine names
// only the COM ports that existed when its prefix started. Where Device
// Manager knows some, the others (stale names) are left out unless asked
// for; where it knows none (Wine), all are listed.
#include <windows.h>

#include <devguid.h>
#include <setupapi.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "serial/PortList.h"

namespace praxserial {

namespace {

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

}  // namespace

std::vector<PortInfo> ListPorts(const PortRoots&, bool all) {
  std::vector<wchar_t> names(65536);
  DWORD n = QueryDosDeviceW(nullptr, names.data(), static_cast<DWORD>(names.size()));
  const std::map<std::string, std::string> friendly = FriendlyNames();
  std::vector<PortInfo> ports;
  for (const wchar_t* name = names.data(); n > 0 && *name != L'\0'; name += wcslen(name) + 1) {
    if (!IsComName(name)) continue;
    PortInfo port;
    port.port = Narrow(name);
    wchar_t target[512] = {};
    if (QueryDosDeviceW(name, target, 511) > 0) port.device = Narrow(target);
    auto known = friendly.find(port.port);
    if (known != friendly.end()) port.friendlyName = known->second;
    if (all || known != friendly.end() || friendly.empty()) ports.push_back(port);
  }
  std::sort(ports.begin(), ports.end(),
            [](const PortInfo& a, const PortInfo& b) { return PortNumber(a.port) < PortNumber(b.port); });
  return ports;
}

std::string Describe(const PortInfo& port) {
  return port.friendlyName.empty() ? port.port : port.port + "  " + port.friendlyName;
}

std::vector<UsbPort> UsbSerialPorts(const PortRoots&) {
  std::vector<UsbPort> usb;
  for (const PortInfo& port : ListPorts(PortRoots{}, false)) {
    // A USB adapter's driver names its device (\Device\VCP0,
    // \Device\USBSER000) or Device Manager says USB.
    const std::string known = port.device + " " + port.friendlyName;
    if (known.find("USB") == std::string::npos && known.find("VCP") == std::string::npos) continue;
    usb.push_back(UsbPort{port.port, Describe(port)});
  }
  return usb;
}

}  // namespace praxserial
