// Marks what the shared library exports; everything else stays hidden.
#ifndef PRAXLOAD_EXPORT_H
#define PRAXLOAD_EXPORT_H

#if defined(_WIN32) && defined(PRAXLOAD_STATIC)
   /* Linked from the static archive (white-box tests): nothing to import. */
#  define PRAXLOAD_API
#elif defined(_WIN32)
#  if defined(PRAXLOAD_BUILDING)
#    define PRAXLOAD_API __declspec(dllexport)
#  else
#    define PRAXLOAD_API __declspec(dllimport)
#  endif
#else
#  define PRAXLOAD_API __attribute__((visibility("default")))
#endif

/* The same for the serial-line library, which imports the core library. */
#if defined(_WIN32) && defined(PRAXLOAD_SERIAL_STATIC)
#  define PRAXLOAD_SERIAL_API
#elif defined(_WIN32)
#  if defined(PRAXLOAD_SERIAL_BUILDING)
#    define PRAXLOAD_SERIAL_API __declspec(dllexport)
#  else
#    define PRAXLOAD_SERIAL_API __declspec(dllimport)
#  endif
#else
#  define PRAXLOAD_SERIAL_API __attribute__((visibility("default")))
#endif

#endif
