# Compiles each portable platform header after the real <winsock2.h> and
# <windows.h> of the mingw-w64 cross compiler, syntax only.
# -D COMPILER=... -D SOURCE_DIR=... -D WORK_DIR=...
file(GLOB headers RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/platform/*.h)
file(MAKE_DIRECTORY ${WORK_DIR})
set(failed "")
foreach(header IN LISTS headers)
  string(MAKE_C_IDENTIFIER ${header} name)
  set(unit ${WORK_DIR}/${name}.cpp)
  file(WRITE ${unit} "#include <winsock2.h>\n#include <windows.h>\n#include \"${header}\"\n")
  execute_process(COMMAND ${COMPILER} -std=c++20 -fsyntax-only -Wall -Wextra -Werror -I${SOURCE_DIR} ${unit}
                  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    message("${header} does not compile after <windows.h>:\n${output}")
    list(APPEND failed ${header})
  endif()
endforeach()
list(LENGTH headers count)
if(failed)
  message(FATAL_ERROR "Failed after <windows.h>: ${failed}")
endif()
message("${count} platform headers compile after <windows.h>")
