/* The calls of fuzz_c_calls.cpp that take an enumeration, made from C: C
 * may hold any int in an enumeration, C++ may not, so the out-of-range
 * values a C host can pass are made here. */
#include <stdint.h>

#include "praxload/praxload_c.h"

size_t fuzz_get_field(praxload_downloader *downloader, int32_t field, char *buffer, size_t size) {
  return praxload_get_field(downloader, (praxload_field)field, buffer, size);
}

praxload_result fuzz_set_field(praxload_downloader *downloader, int32_t field, const char *value) {
  return praxload_set_field(downloader, (praxload_field)field, value);
}

size_t fuzz_file_get_field(const praxload_file *file, int32_t field, char *buffer, size_t size) {
  return praxload_file_get_field(file, (praxload_field)field, buffer, size);
}

praxload_result fuzz_file_set_field(praxload_file *file, int32_t field, const char *value) {
  return praxload_file_set_field(file, (praxload_field)field, value);
}

const char *fuzz_result_text(int32_t result) { return praxload_result_text((praxload_result)result); }
