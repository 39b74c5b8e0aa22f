# Syntax-checks code with the mingw-w64 cross compiler, so what must build
# for Windows is seen to on Linux too.
#   -D COMPILER=... -D SOURCE_DIR=... -D GENERATED_DIR=... -D WORK_DIR=... -D MODE=headers|sources -D FOLDER=...
# headers: each header of FOLDER after the real <winsock2.h> and <windows.h>.
# sources: each .cpp of FOLDER against the Win32 shapes of the platform layer.
file(MAKE_DIRECTORY ${WORK_DIR})
if(MODE STREQUAL "headers")
  file(GLOB files RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/${FOLDER}/*.h)
else()
  file(GLOB files RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/${FOLDER}/*.cpp)
endif()
set(failed "")
foreach(file IN LISTS files)
  if(MODE STREQUAL "headers")
    string(MAKE_C_IDENTIFIER ${file} name)
    set(unit ${WORK_DIR}/${name}.cpp)
    file(WRITE ${unit} "#include <winsock2.h>\n#include <windows.h>\n#include \"${file}\"\n")
  else()
    set(unit ${SOURCE_DIR}/${file})
  endif()
  execute_process(COMMAND ${COMPILER} -std=c++20 -fsyntax-only -Wall -Wextra -Werror -I${SOURCE_DIR} -I${GENERATED_DIR} ${unit}
                  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    message("${file} does not compile for Windows:\n${output}")
    list(APPEND failed ${file})
  endif()
endforeach()
list(LENGTH files count)
if(failed)
  message(FATAL_ERROR "Not compiling for Windows: ${failed}")
endif()
message("${count} files of ${FOLDER} compile for Windows")
