// How many files this process holds open: the descriptors in /proc/self/fd,
// or the handles on Windows. A test compares it before and after the code
// it runs to find a descriptor or handle left behind.
#ifndef PRAXLOAD_TESTS_OPENDESCRIPTORS_H
#define PRAXLOAD_TESTS_OPENDESCRIPTORS_H

#ifdef _WIN32
#include <windows.h>
#else
#include <dirent.h>
#endif

#include <cstddef>

inline size_t OpenDescriptors() {
#ifdef _WIN32
  DWORD handles = 0;
  GetProcessHandleCount(GetCurrentProcess(), &handles);
  return handles;
#else
  size_t count = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (readdir(dir) != nullptr) ++count;
    closedir(dir);
  }
  return count;
#endif
}

#endif
