# Cross builds (Windows with MinGW-w64): what Debian packages only for the
# build machine. Does nothing in a native build.
if(NOT CMAKE_CROSSCOMPILING)
  return()
endif()
set(_praxload_deps ${PROJECT_BINARY_DIR}/_deps)
# Programs that need no DLL beside them but the library's.
set(ZLIB_USE_STATIC_LIBS ON)

# CLI11 is headers only, so the build machine's copy serves any target; it
# is seen through a folder that holds nothing else, since the build
# machine's include folder must not reach the cross compiler.
if(PRAXLOAD_BUILD_TOOLS AND NOT CLI11_DIR)
  find_path(PRAXLOAD_CLI11_INCLUDE CLI/CLI.hpp PATHS /usr/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  if(PRAXLOAD_CLI11_INCLUDE)
    set(_cli11 ${_praxload_deps}/cli11)
    file(MAKE_DIRECTORY ${_cli11}/include)
    if(NOT EXISTS ${_cli11}/include/CLI)
      file(CREATE_LINK ${PRAXLOAD_CLI11_INCLUDE}/CLI ${_cli11}/include/CLI SYMBOLIC)
    endif()
    file(WRITE ${_cli11}/CLI11Config.cmake
      "if(NOT TARGET CLI11::CLI11)\n"
      "  add_library(CLI11::CLI11 INTERFACE IMPORTED)\n"
      "  set_target_properties(CLI11::CLI11 PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${_cli11}/include)\n"
      "endif()\n")
    set(CLI11_DIR ${_cli11} CACHE PATH "CLI11 for the cross build")
  endif()
endif()

# GoogleTest has no MinGW build in Debian: build its source package
# (/usr/src/googletest) once with the same toolchain.
set(PRAXLOAD_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest source for the cross build")
if(PRAXLOAD_BUILD_TESTS AND NOT GTest_DIR AND EXISTS ${PRAXLOAD_GOOGLETEST_SOURCE}/CMakeLists.txt)
  set(_gtest ${_praxload_deps}/googletest)
  if(NOT EXISTS ${_gtest}/install/lib/cmake/GTest/GTestConfig.cmake)
    message(STATUS "Building GoogleTest from ${PRAXLOAD_GOOGLETEST_SOURCE} for ${CMAKE_SYSTEM_NAME}")
    execute_process(
      COMMAND ${CMAKE_COMMAND} -S ${PRAXLOAD_GOOGLETEST_SOURCE} -B ${_gtest}/build -G ${CMAKE_GENERATOR}
        -DCMAKE_TOOLCHAIN_FILE=${CMAKE_TOOLCHAIN_FILE} -DCMAKE_BUILD_TYPE=Release
        -DCMAKE_INSTALL_PREFIX=${_gtest}/install -DCMAKE_CROSSCOMPILING_EMULATOR=
      OUTPUT_QUIET RESULT_VARIABLE _rc)
    if(_rc EQUAL 0)
      execute_process(COMMAND ${CMAKE_COMMAND} --build ${_gtest}/build --target install --parallel 8
        OUTPUT_QUIET RESULT_VARIABLE _rc)
    endif()
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "Building GoogleTest for ${CMAKE_SYSTEM_NAME} failed; see ${_gtest}/build")
    endif()
  endif()
  set(GTest_DIR ${_gtest}/install/lib/cmake/GTest CACHE PATH "GoogleTest for the cross build")
endif()
