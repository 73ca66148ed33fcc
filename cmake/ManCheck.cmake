# Fails when a manual page falls behind its program: every option that
# PROGRAM --help shows must appear in man/PROGRAM.1 (run `make man` to make
# the pages again).
#   cmake -DPROGRAM=path/to/portico -DPAGE=man/portico.1 -P ManCheck.cmake
execute_process(COMMAND ${PROGRAM} --help OUTPUT_VARIABLE help RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --help ended with ${rc}")
endif()
file(READ ${PAGE} page)
string(REPLACE "\\-" "-" page "${page}")
string(REGEX MATCHALL "(^|[\n ,])--?[a-z][a-z-]*" options "${help}")
set(missing "")
foreach(option ${options})
  string(REGEX REPLACE "^[\n ,]" "" option "${option}")
  string(FIND "${page}" "${option}" at)
  if(at EQUAL -1)
    list(APPEND missing ${option})
  endif()
endforeach()
if(missing)
  list(REMOVE_DUPLICATES missing)
  message(FATAL_ERROR "${PAGE} lacks ${missing} that --help shows: run `make man` and commit the pages")
endif()
