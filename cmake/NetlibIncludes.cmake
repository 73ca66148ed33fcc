# The kit's layering, checked on every build: a file under netlib/ includes
# only the C++ standard library, the emulated PC's DPMI, BIOS and DOS faces
# (the calls a real DOS build finds in its extender, BIOS and DOS), and
# netlib itself. A Linux, POSIX or libc-extension header there would tie the
# kit to the host, which only pc/ may know about.
#   cmake -DDIR=<directory to check> -P NetlibIncludes.cmake
if(NOT DIR)
  message(FATAL_ERROR "NetlibIncludes.cmake: DIR is not set")
endif()

set(STANDARD_HEADERS
  algorithm any array atomic barrier bit bitset cassert cctype cerrno cfenv cfloat charconv chrono cinttypes
  climits clocale cmath compare complex concepts condition_variable coroutine csetjmp csignal cstdarg cstddef
  cstdint cstdio cstdlib cstring ctime cuchar cwchar cwctype deque exception execution filesystem format
  forward_list fstream functional future initializer_list iomanip ios iosfwd iostream istream iterator latch
  limits list locale map memory memory_resource mutex new numbers numeric optional ostream queue random ranges
  ratio regex scoped_allocator semaphore set shared_mutex source_location span sstream stack stdexcept stop_token
  streambuf string string_view syncstream system_error thread tuple type_traits typeindex typeinfo
  unordered_map unordered_set utility valarray variant vector version)
# The PC's faces: DPMI host, conventional memory and real mode, BIOS, DOS
# (files, directories, int 21h), the console and the CPU's RDRAND
# instruction. Not the machine set-up, the card or the host links.
set(PC_FACES pc/bios.h pc/console.h pc/dos.h pc/dpmi.h pc/int21.h pc/memory.h pc/rdrand.h pc/realmode.h)

file(GLOB_RECURSE SOURCES "${DIR}/*.h" "${DIR}/*.cpp")
set(BAD "")
foreach(source ${SOURCES})
  file(STRINGS "${source}" lines REGEX "^[ \t]*#[ \t]*include")
  foreach(line ${lines})
    if(line MATCHES "#[ \t]*include[ \t]*<([^>]+)>")
      list(FIND STANDARD_HEADERS "${CMAKE_MATCH_1}" at)
    elseif(line MATCHES "#[ \t]*include[ \t]*\"([^\"]+)\"")
      set(header "${CMAKE_MATCH_1}")
      list(FIND PC_FACES "${header}" at)
      if(at LESS 0 AND header MATCHES "^netlib/[^/]+\\.h$")
        set(at 0)
      endif()
    else()
      set(at -1)
    endif()
    if(at LESS 0)
      file(RELATIVE_PATH shown "${DIR}/.." "${source}")
      string(STRIP "${line}" line)
      string(APPEND BAD "\n  ${shown}: ${line}")
    endif()
  endforeach()
endforeach()
if(BAD)
  message(FATAL_ERROR "netlib/ may include only the C++ standard library, the PC's faces "
                      "(${PC_FACES}) and netlib itself:${BAD}")
endif()
