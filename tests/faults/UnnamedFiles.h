// Whether a folder's file system can make files without a name, which the
// cases of a save with an unnamed new file need.
#ifndef PRAXLOAD_TESTS_FAULTS_UNNAMEDFILES_H
#define PRAXLOAD_TESTS_FAULTS_UNNAMEDFILES_H

#include <fcntl.h>
#include <unistd.h>

#include <string>

inline bool UnnamedFilesWork(const std::string& folder) {
#if defined(O_TMPFILE)
  int fd = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  close(fd);
  return true;
#else
  (void)folder;
  return false;
#endif
}

#endif
