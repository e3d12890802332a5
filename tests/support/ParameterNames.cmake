# Fails when a GoogleTest parameter prints as a byte dump ("64-byte object
# <89-92 ...>") in a test's name or in its failure messages: its type needs
# a PrintTo that names the case. EXECUTABLES: the test programs, '|'-separated.
string(REPLACE "|" ";" _executables "${EXECUTABLES}")
set(_dumps "")
foreach(_exe IN LISTS _executables)
  execute_process(COMMAND "${_exe}" --gtest_list_tests OUTPUT_VARIABLE _out RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "${_exe} --gtest_list_tests failed: ${_rc}")
  endif()
  string(REGEX MATCHALL "[^\n]*-byte object <[^\n]*" _found "${_out}")
  foreach(_line IN LISTS _found)
    string(APPEND _dumps "\n  ${_exe}: ${_line}")
  endforeach()
endforeach()
if(_dumps)
  message(FATAL_ERROR "parameters printed as byte dumps; give their types a PrintTo:${_dumps}")
endif()
