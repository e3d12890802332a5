// The one place the library version is set; CMake reads it from here.
#ifndef PRAXLOAD_VERSION_H
#define PRAXLOAD_VERSION_H

#define PRAXLOAD_VERSION_MAJOR 1
#define PRAXLOAD_VERSION_MINOR 0
#define PRAXLOAD_VERSION_PATCH 0

#define PRAXLOAD_VERSION_STRING "1.0.0"

#endif
