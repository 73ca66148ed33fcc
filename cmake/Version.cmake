# Writes OUT (kit_version.h) with the kit's version, the commit it was built
# from and that commit's date; the file is rewritten only when they change, so
# a build of an unchanged tree rebuilds nothing. Run at every build.
set(commit "unknown")
set(date "unknown")
find_program(GIT git)
if(GIT)
  execute_process(COMMAND ${GIT} -C ${SRC} rev-parse --short=12 HEAD
                  OUTPUT_VARIABLE out RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(rc EQUAL 0)
    set(commit "${out}")
    execute_process(COMMAND ${GIT} -C ${SRC} log -1 --format=%cs HEAD
                    OUTPUT_VARIABLE date OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    execute_process(COMMAND ${GIT} -C ${SRC} diff --quiet HEAD -- RESULT_VARIABLE dirty ERROR_QUIET)
    if(NOT dirty EQUAL 0)
      set(commit "${commit}+changes")
    endif()
  endif()
endif()
set(text "// Written by cmake/Version.cmake at build time.\n#pragma once\n#define KIT_VERSION \"${VERSION}\"\n#define KIT_COMMIT \"${commit}\"\n#define KIT_COMMIT_DATE \"${date}\"\n")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
endif()
if(NOT "${old}" STREQUAL "${text}")
  file(WRITE ${OUT} "${text}")
endif()
