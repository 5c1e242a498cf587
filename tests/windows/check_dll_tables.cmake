# Reads the import or export table of the DLL with objdump -p.
#
#   cmake -DOBJDUMP=<objdump> -DDLL=<libolv_pirk.dll> -DHEADER=<olv_pirk.h>
#         -DTABLE=imports|exports -P check_dll_tables.cmake
#
# imports: the DLL may need only DLLs that every Windows installation has. The
#   compiler's runtime (libgcc_s_seh-1, libstdc++-6, libwinpthread-1) is linked
#   in statically; a game would not find those DLLs beside itself.
# exports: the DLL exports exactly the functions declared with OLV_PIRK_API in
#   the public header and the session pointer pirk_session, under their C
#   names: no C++ symbol and no symbol of the static runtime leaks out.
cmake_minimum_required(VERSION 3.16)

foreach(var OBJDUMP DLL HEADER TABLE)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check_dll_tables: ${var} is not set")
  endif()
endforeach()

execute_process(COMMAND "${OBJDUMP}" -p "${DLL}"
  OUTPUT_VARIABLE dump ERROR_VARIABLE dump_error RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${DLL} failed (${status}): ${dump_error}")
endif()
string(REPLACE ";" "\\;" dump "${dump}")
string(REPLACE "\n" ";" lines "${dump}")

if(TABLE STREQUAL "imports")
  # System DLLs (compared in lower case). The UCRT is reached through its
  # api-ms-win-crt-* forwarders; ucrtbase is the same runtime by its own name.
  set(allowed_patterns
    "^kernel32\\.dll$" "^ntdll\\.dll$" "^user32\\.dll$" "^advapi32\\.dll$"
    "^ws2_32\\.dll$" "^mswsock\\.dll$" "^bcrypt\\.dll$" "^shell32\\.dll$" "^ole32\\.dll$"
    "^msvcrt\\.dll$" "^ucrtbase\\.dll$" "^api-ms-win-crt-[a-z0-9-]+\\.dll$"
    "^api-ms-win-core-[a-z0-9-]+\\.dll$")
  set(imported "")
  set(refused "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^[ \t]*DLL Name: *([^ \t]+)")
      set(name "${CMAKE_MATCH_1}")
      list(APPEND imported "${name}")
      string(TOLOWER "${name}" lower)
      set(ok FALSE)
      foreach(pattern IN LISTS allowed_patterns)
        if(lower MATCHES "${pattern}")
          set(ok TRUE)
          break()
        endif()
      endforeach()
      if(NOT ok)
        list(APPEND refused "${name}")
      endif()
    endif()
  endforeach()
  if(NOT imported)
    message(FATAL_ERROR "no import table found in ${DLL}: is it a Windows DLL?")
  endif()
  if(refused)
    message(FATAL_ERROR "${DLL} needs DLLs that Windows does not ship: ${refused}\n"
      "(all imports: ${imported}); link the compiler's runtime statically")
  endif()
  # Without ws2_32 the DLL would not be using Windows Sockets at all.
  string(TOLOWER "${imported}" imported_lower)
  if(NOT "ws2_32.dll" IN_LIST imported_lower)
    message(FATAL_ERROR "${DLL} does not import WS2_32.dll; imports: ${imported}")
  endif()
  message(STATUS "imports: ${imported}")

elseif(TABLE STREQUAL "exports")
  include("${CMAKE_CURRENT_LIST_DIR}/../interface_names.cmake")
  olv_pirk_interface_names("${HEADER}" expected)

  # The names follow the "[Ordinal/Name Pointer] Table" heading, one per
  # line as "[   n] name".
  set(exported "")
  set(in_names FALSE)
  foreach(line IN LISTS lines)
    if(line MATCHES "^\\[Ordinal/Name Pointer\\] Table")
      set(in_names TRUE)
    elseif(in_names AND line MATCHES "^[ \t]*\\[ *[0-9]+\\] +([^ \t]+)")
      list(APPEND exported "${CMAKE_MATCH_1}")
    elseif(in_names AND NOT line MATCHES "^[ \t]*$")
      set(in_names FALSE)
    endif()
  endforeach()

  olv_pirk_expect_exports("${DLL}" "${expected}" "${exported}")

else()
  message(FATAL_ERROR "check_dll_tables: TABLE must be imports or exports, not '${TABLE}'")
endif()
