# Writes the C block of the README's "A complete C host" section to OUT, so
# that the host the page shows is the host the test builds.
file(READ ${README} text)
string(FIND "${text}" "### A complete C host" start)
if(start LESS 0)
  message(FATAL_ERROR "${README} has no section \"A complete C host\"")
endif()
string(SUBSTRING "${text}" ${start} -1 text)
string(FIND "${text}" "```c\n" open)
string(SUBSTRING "${text}" ${open} -1 text)
string(SUBSTRING "${text}" 5 -1 text)
string(FIND "${text}" "```" close)
string(SUBSTRING "${text}" 0 ${close} code)
file(WRITE ${OUT} "/* From the README's \"A complete C host\". */\n${code}")
