# Warnings and sanitizers for every target of this project.
include(GNUInstallDirs)

if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  add_compile_options(-Wall -Wextra -Wpedantic)
  if(PRAXLOAD_WERROR)
    add_compile_options(-Werror)
  endif()
  if(PRAXLOAD_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
  endif()
  if(PRAXLOAD_SANITIZE_THREAD)
    if(PRAXLOAD_SANITIZE)
      message(FATAL_ERROR "PRAXLOAD_SANITIZE_THREAD and PRAXLOAD_SANITIZE do not go together")
    endif()
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
    add_link_options(-fsanitize=thread)
  endif()
endif()

if(MINGW)
  # Self-contained binaries: libPraxLoad.dll and the programs need no MinGW
  # runtime DLL beside them.
  add_link_options(-static)
endif()
if(CMAKE_CROSSCOMPILING)
  # Test programs run under an emulator: list their cases when CTest runs,
  # not while the build runs.
  set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
endif()
