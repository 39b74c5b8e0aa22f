# Syntax-checks code with the mingw-w64 cross compiler, so what must build
# for Windows is seen to on Linux too.
#   -D COMPILER=... -D SOURCE_DIR=... -D GENERATED_DIR=... -D WORK_DIR=... -D MODE=headers|sources
#   and -D FILE=... (one file: the build's step) or -D FOLDER=... (every file of it: the test)
# headers: each header after the real <winsock2.h> and <windows.h>.
# sources: each .cpp against the Win32 shapes of the platform layer.
# A file that compiles leaves a stamp in WORK_DIR with the headers it read.
# The build checks each file once, beside the rest of its work; the test
# compiles again only what has no fresh stamp, so after a build it reads
# stamps alone.
file(MAKE_DIRECTORY ${WORK_DIR})

function(stamp_of file out)
  string(MAKE_C_IDENTIFIER ${file} name)
  set(${out} ${WORK_DIR}/${name}.ok PARENT_SCOPE)
endfunction()

# Compiles file; ok is TRUE when it compiled, and its stamp is then fresh.
function(compile_for_windows file ok)
  stamp_of(${file} stamp)
  if(MODE STREQUAL "headers")
    string(MAKE_C_IDENTIFIER ${file} name)
    set(unit ${WORK_DIR}/${name}.cpp)
    file(CONFIGURE OUTPUT ${unit} CONTENT "#include <winsock2.h>\n#include <windows.h>\n#include \"${file}\"\n")
  else()
    set(unit ${SOURCE_DIR}/${file})
  endif()
  file(REMOVE ${stamp})
  execute_process(COMMAND ${COMPILER} -std=c++20 -fsyntax-only -Wall -Wextra -Werror -I${SOURCE_DIR} -I${GENERATED_DIR}
                          -MMD -MF ${stamp}.d -MT ${stamp} ${unit}
                  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(result EQUAL 0)
    file(TOUCH ${stamp})
    set(${ok} TRUE PARENT_SCOPE)
  else()
    message("${file} does not compile for Windows:\n${output}")
    set(${ok} FALSE PARENT_SCOPE)
  endif()
endfunction()

# fresh is TRUE when file has a stamp newer than the file and every header
# it read. A name the list cannot give back whole (one with a blank) counts
# as changed: the file is compiled again, never passed unseen.
function(has_fresh_stamp file fresh)
  stamp_of(${file} stamp)
  set(${fresh} FALSE PARENT_SCOPE)
  if(NOT EXISTS ${stamp} OR NOT EXISTS ${stamp}.d)
    return()
  endif()
  file(READ ${stamp}.d read)
  string(REPLACE "\\\n" " " read "${read}")
  string(REGEX REPLACE "^[^:]*: " "" read "${read}")
  separate_arguments(headers UNIX_COMMAND "${read}")
  foreach(header IN LISTS headers)
    if(NOT EXISTS ${header} OR ${header} IS_NEWER_THAN ${stamp})
      return()
    endif()
  endforeach()
  if(${SOURCE_DIR}/${file} IS_NEWER_THAN ${stamp})
    return()
  endif()
  set(${fresh} TRUE PARENT_SCOPE)
endfunction()

# The build's step leaves no stamp where the file does not compile, and
# goes on: the test is the judge, and says why.
if(DEFINED FILE)
  compile_for_windows(${FILE} ok)
  return()
endif()

if(MODE STREQUAL "headers")
  file(GLOB files RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/${FOLDER}/*.h)
else()
  file(GLOB files RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/${FOLDER}/*.cpp)
endif()
set(failed "")
set(compiled 0)
foreach(file IN LISTS files)
  has_fresh_stamp(${file} fresh)
  if(fresh)
    continue()
  endif()
  compile_for_windows(${file} ok)
  math(EXPR compiled "${compiled} + 1")
  if(NOT ok)
    list(APPEND failed ${file})
  endif()
endforeach()
list(LENGTH files count)
if(failed)
  message(FATAL_ERROR "Not compiling for Windows: ${failed}")
endif()
message("${count} files of ${FOLDER} compile for Windows (${compiled} compiled now, the rest as the build checked them)")
