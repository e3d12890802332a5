# Writes the C# assembly's version attributes from include/praxload/Version.h,
# for the build and for scripts/package.sh alike:
#   cmake -DVERSION_HEADER=.../Version.h -DOUTPUT=.../AssemblyInfo.cs -P AssemblyInfo.cmake
file(STRINGS "${VERSION_HEADER}" _lines REGEX "#define PRAXLOAD_VERSION_(MAJOR|MINOR|PATCH) ")
foreach(_line IN LISTS _lines)
  if(_line MATCHES "#define PRAXLOAD_VERSION_(MAJOR|MINOR|PATCH) +([0-9]+)")
    set(_${CMAKE_MATCH_1} ${CMAKE_MATCH_2})
  endif()
endforeach()
if(NOT DEFINED _MAJOR OR NOT DEFINED _MINOR OR NOT DEFINED _PATCH)
  message(FATAL_ERROR "${VERSION_HEADER}: no PRAXLOAD_VERSION_MAJOR, _MINOR and _PATCH")
endif()
set(_version ${_MAJOR}.${_MINOR}.${_PATCH})
file(CONFIGURE OUTPUT "${OUTPUT}" CONTENT [[
// Made from include/praxload/Version.h by csharp/AssemblyInfo.cmake.
using System.Reflection;

[assembly: AssemblyTitle("PraxLoad")]
[assembly: AssemblyDescription("Firmware download over a serial line")]
[assembly: AssemblyVersion("@_version@.0")]
[assembly: AssemblyFileVersion("@_version@.0")]
[assembly: AssemblyInformationalVersion("@_version@")]
]] @ONLY)
