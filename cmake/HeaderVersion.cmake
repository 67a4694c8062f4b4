# Reads the version from include/zelflate/zelflate.h, before project():
# ZEL_HEADER_VERSION is "MAJOR.MINOR.PATCH" of its ZEL_VERSION_MAJOR,
# ZEL_VERSION_MINOR and ZEL_VERSION_PATCH, ZEL_HEADER_VERSION_FILE the header.
set(ZEL_HEADER_VERSION_FILE ${CMAKE_CURRENT_LIST_DIR}/../include/zelflate/zelflate.h)
file(STRINGS ${ZEL_HEADER_VERSION_FILE} zel_version_lines REGEX "^#define ZEL_VERSION_(MAJOR|MINOR|PATCH) ")
set(ZEL_HEADER_VERSION "")
foreach(part MAJOR MINOR PATCH)
  if(NOT zel_version_lines MATCHES "#define ZEL_VERSION_${part} +([0-9]+)")
    message(FATAL_ERROR "${ZEL_HEADER_VERSION_FILE} defines no ZEL_VERSION_${part} number")
  endif()
  list(APPEND ZEL_HEADER_VERSION ${CMAKE_MATCH_1})
endforeach()
list(JOIN ZEL_HEADER_VERSION "." ZEL_HEADER_VERSION)
