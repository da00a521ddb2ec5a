# cmake -DSOURCE_DIR=... -P check_result_codes_documented.cmake
# Every result code of include/VeltrosaSDK.h (#define BREVANE_NAME VALUE) is in
# docs/guide.md with its value (as: `BREVANE_NAME` (VALUE)), every value the
# guide gives a code is the header's, and the guide names no code the header
# does not define.
cmake_minimum_required(VERSION 3.25)
file(READ ${SOURCE_DIR}/include/VeltrosaSDK.h header)
file(READ ${SOURCE_DIR}/docs/guide.md guide)

string(REGEX MATCHALL "#define[ \t]+BREVANE_[A-Z_]+[ \t]+\\(?-?[0-9]+\\)?" defines "${header}")
set(codes)
foreach(define IN LISTS defines)
  string(REGEX REPLACE "^#define[ \t]+(BREVANE_[A-Z_]+)[ \t]+\\(?(-?[0-9]+)\\)?$" "\\1;\\2" parts "${define}")
  list(GET parts 0 name)
  list(GET parts 1 value)
  list(APPEND codes ${name})
  set(value_${name} ${value})
endforeach()
list(LENGTH codes count)
if(count LESS 2)
  message(FATAL_ERROR "found no result codes in ${SOURCE_DIR}/include/VeltrosaSDK.h")
endif()

set(missing)
foreach(name IN LISTS codes)
  string(FIND "${guide}" "`${name}` (${value_${name}})" at)
  if(at EQUAL -1)
    list(APPEND missing "guide.md lacks `${name}` (${value_${name}})")
  endif()
endforeach()

# The other way round: each code the guide names, with or without a value.
string(REGEX MATCHALL "`BREVANE_[A-Z_]+` \\(-?[0-9]+\\)" valued "${guide}")
foreach(entry IN LISTS valued)
  string(REGEX REPLACE "^`(BREVANE_[A-Z_]+)` \\((-?[0-9]+)\\)$" "\\1;\\2" parts "${entry}")
  list(GET parts 0 name)
  list(GET parts 1 value)
  if(NOT name IN_LIST codes)
    list(APPEND missing "guide.md gives ${name} (${value}), which the header does not define")
  elseif(NOT value STREQUAL value_${name})
    list(APPEND missing "guide.md gives ${name} the value ${value}, the header ${value_${name}}")
  endif()
endforeach()
# Names that only end in a code's name (MSG_BREVANE_...) are message IDs.
string(REGEX MATCHALL "(^|[^A-Za-z0-9_])BREVANE_[A-Z_]+" named "${guide}")
foreach(entry IN LISTS named)
  string(REGEX REPLACE "^.*(BREVANE_[A-Z_]+)$" "\\1" name "${entry}")
  if(NOT name IN_LIST codes)
    list(APPEND missing "guide.md names ${name}, which the header does not define")
  endif()
endforeach()

if(missing)
  list(REMOVE_DUPLICATES missing)
  list(JOIN missing "\n  " text)
  message(FATAL_ERROR "result codes and their documentation differ:\n  ${text}")
endif()
message(STATUS "${count} result codes, each in docs/guide.md with its value")
