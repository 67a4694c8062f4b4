# Checks the runpaths (DT_RUNPATH, and DT_RPATH should there be one) of the
# ELF files in FILES (separated by "|"): every entry is an absolute folder or
# one relative to $ORIGIN, the file's own folder. An empty entry, or one
# relative to nothing, is searched from the working directory of whatever
# process loads the file.
#
#   cmake -DFILES="a|b" -DREADELF=readelf -P check_runpaths.cmake
string(REPLACE "|" ";" files "${FILES}")
set(failures "")
set(checked 0)
foreach(file IN LISTS files)
  execute_process(COMMAND ${READELF} -d ${file} OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc ERROR_VARIABLE why)
  if(NOT rc EQUAL 0)
    list(APPEND failures "${file}: readelf failed: ${why}")
    continue()
  endif()
  math(EXPR checked "${checked} + 1")
  string(REGEX MATCHALL "\\((RUNPATH|RPATH)\\)[^\n]*\\[[^]\n]*\\]" entries "${dynamic}")
  foreach(entry IN LISTS entries)
    string(REGEX REPLACE "^.*\\[(.*)\\]$" "\\1" path "${entry}")
    # Every ':'-separated entry, empty ones included.
    string(REPLACE ":" ";" parts "${path}")
    string(REGEX MATCH "(^|:)(:|$)" empty "${path}")
    if(NOT empty STREQUAL "" OR path STREQUAL "")
      list(APPEND failures "${file}: [${path}] has an empty entry (the working directory)")
      continue()
    endif()
    foreach(part IN LISTS parts)
      if(NOT part MATCHES "^(/|\\$ORIGIN(/|$)|\\$\\{ORIGIN\\}(/|$))")
        list(APPEND failures "${file}: [${path}] has the entry '${part}', relative to the working directory")
      endif()
    endforeach()
  endforeach()
endforeach()
if(failures)
  list(JOIN failures "\n" text)
  message(FATAL_ERROR "runpaths searched from the working directory:\n${text}")
endif()
message(STATUS "${checked} files checked, every runpath entry absolute or relative to \$ORIGIN")
