# Checks the export and import tables of zelflate.dll: ZelMain is its only
# export, and it imports from zeldfltz.dll exactly the three host services,
# by ordinal (HostAlloc 2, HostFree 4, HostDefaultProc 23) and without names.
execute_process(COMMAND ${OBJDUMP} -p ${LIBRARY} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "objdump failed on ${LIBRARY}")
endif()

# Exports: the names listed under "[Ordinal/Name Pointer] Table", one
# "\t[ index] name" line each.
string(REGEX MATCH "\\[Ordinal/Name Pointer\\] Table\n([^\n]+\n)*" names_block "${dump}")
string(REGEX MATCHALL "\t\\[ *[0-9]+\\] [^\n]+" lines "${names_block}")
set(entries "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^.*\\] " "" name "${line}")
  list(APPEND entries ${name})
endforeach()
if(NOT entries STREQUAL "ZelMain")
  message(FATAL_ERROR "unexpected exports: ${entries}")
endif()
string(REGEX MATCH "Export Address Table -- Ordinal Base[^\n]*\n([^\n]+\n)*" address_block "${dump}")
string(REGEX MATCHALL "Export RVA" addresses "${address_block}")
list(LENGTH addresses exported)
if(NOT exported EQUAL 1)
  message(FATAL_ERROR "${exported} exported addresses, expected 1")
endif()

# Imports from zeldfltz.dll: one line per entry, "<thunk> <ordinal> <name>";
# an entry imported by ordinal has the high bit set in its thunk and no name.
string(REGEX MATCH "DLL Name: zeldfltz\\.dll\n[^\n]*\n([^\n]+\n)*" import_block "${dump}")
if(import_block STREQUAL "")
  message(FATAL_ERROR "nothing is imported from zeldfltz.dll")
endif()
string(REGEX MATCHALL "\n\t[0-9a-f]+[ \t]+[0-9a-f]+[ \t]+[^\n]*" imports "${import_block}")
set(ordinals "")
foreach(entry IN LISTS imports)
  if(NOT entry MATCHES "^\n\t8000000000000*([0-9a-f]+)[ \t]+[0-9a-f]+[ \t]+<none>")
    message(FATAL_ERROR "not imported by ordinal alone:${entry}")
  endif()
  math(EXPR ordinal "0x${CMAKE_MATCH_1}")
  list(APPEND ordinals ${ordinal})
endforeach()
list(SORT ordinals COMPARE NATURAL)
if(NOT ordinals STREQUAL "2;4;23")
  message(FATAL_ERROR "zeldfltz.dll ordinals imported: ${ordinals}, expected 2;4;23")
endif()
