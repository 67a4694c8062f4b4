# Install rules: the filter library (libzelflate) and the host services
# library (libzeldfltz), the public headers, the zelflate program, a CMake
# package with imported targets (zelflate::zelflate, zelflate::zeldfltz) and
# a pkg-config file, so that another project can load or link the filter.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)
include(${CMAKE_CURRENT_LIST_DIR}/Runpath.cmake)

set(ZEL_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/zelflate)

foreach(target zelflate zeldfltz)
  target_include_directories(${target} INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
endforeach()

install(TARGETS zelflate zeldfltz EXPORT zelflateTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The public headers only: host/host_testing.h declares the stand-in's test
# controls, for this project's tests and program.
install(FILES
    ${CMAKE_CURRENT_LIST_DIR}/../include/zelflate/zelflate.h
    ${CMAKE_CURRENT_LIST_DIR}/../include/zelflate/host_services.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zelflate)
if(TARGET zelflate-cli)
  install(TARGETS zelflate-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/../tools/zelflate/zelflate.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

# Runpaths (ELF): in the build tree the folder of libzeldfltz; installed,
# the filter finds it beside itself and the program in the library folder.
if(NOT WIN32)
  get_target_property(zel_services_dir zeldfltz LIBRARY_OUTPUT_DIRECTORY)
  if(NOT zel_services_dir)
    get_target_property(zel_services_dir zeldfltz BINARY_DIR)
  endif()
  zel_runpath(zelflate DESTINATION ${CMAKE_INSTALL_LIBDIR} INSTALLED "$ORIGIN" BUILD ${zel_services_dir})
  if(TARGET zelflate-cli)
    file(RELATIVE_PATH zel_libdir_from_bindir ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
    zel_runpath(zelflate-cli DESTINATION ${CMAKE_INSTALL_BINDIR} INSTALLED "$ORIGIN/${zel_libdir_from_bindir}"
                BUILD ${zel_services_dir})
  endif()
endif()

install(EXPORT zelflateTargets NAMESPACE zelflate:: DESTINATION ${ZEL_INSTALL_CMAKEDIR})
# Where the filter module lands: the library folder, or on Windows the
# program folder, where DLLs are installed (and named without a prefix).
# The packages name it by its soname, libzelflate.so.MAJOR: a host loads
# the filter of the major version it was written for (libzelflate.so, the
# plain name, is a link beside it).
if(WIN32)
  set(ZEL_FILTER_FILE zelflate${CMAKE_SHARED_LIBRARY_SUFFIX})
  set(ZEL_FILTER_DIR ${CMAKE_INSTALL_BINDIR})
else()
  set(ZEL_FILTER_FILE ${CMAKE_SHARED_LIBRARY_PREFIX}zelflate${CMAKE_SHARED_LIBRARY_SUFFIX}.${PROJECT_VERSION_MAJOR})
  set(ZEL_FILTER_DIR ${CMAKE_INSTALL_LIBDIR})
endif()
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/zelflateConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/zelflateConfig.cmake
  INSTALL_DESTINATION ${ZEL_INSTALL_CMAKEDIR}
  PATH_VARS CMAKE_INSTALL_LIBDIR CMAKE_INSTALL_INCLUDEDIR ZEL_FILTER_DIR)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/zelflateConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
    ${CMAKE_CURRENT_BINARY_DIR}/zelflateConfig.cmake
    ${CMAKE_CURRENT_BINARY_DIR}/zelflateConfigVersion.cmake
  DESTINATION ${ZEL_INSTALL_CMAKEDIR})

# The pkg-config file names the prefix the files are installed under, which
# `cmake --install --prefix` may change: it is written at install time.
set(ZEL_PC_PREFIX "@ZEL_PC_PREFIX@")
configure_file(${CMAKE_CURRENT_LIST_DIR}/zelflate.pc.in ${CMAKE_CURRENT_BINARY_DIR}/zelflate.pc.stage @ONLY)
install(CODE "
  set(ZEL_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(zel_pc \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig/zelflate.pc\")
  message(STATUS \"Installing: \${zel_pc}\")
  configure_file(\"${CMAKE_CURRENT_BINARY_DIR}/zelflate.pc.stage\" \"\${zel_pc}\" @ONLY)
")
