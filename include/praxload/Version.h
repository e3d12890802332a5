/* The one place the library version is set; CMake reads the three numbers
 * from here, and the text is made from them. C and C++. */
#ifndef PRAXLOAD_VERSION_H
#define PRAXLOAD_VERSION_H

#define PRAXLOAD_VERSION_MAJOR 3
#define PRAXLOAD_VERSION_MINOR 2
#define PRAXLOAD_VERSION_PATCH 0

#define PRAXLOAD_VERSION_TEXT_(x) #x
#define PRAXLOAD_VERSION_TEXT(x) PRAXLOAD_VERSION_TEXT_(x)
/* MAJOR.MINOR.PATCH */
#define PRAXLOAD_VERSION_STRING                                               \
  PRAXLOAD_VERSION_TEXT(PRAXLOAD_VERSION_MAJOR) "." PRAXLOAD_VERSION_TEXT( \
      PRAXLOAD_VERSION_MINOR) "." PRAXLOAD_VERSION_TEXT(PRAXLOAD_VERSION_PATCH)

#endif
