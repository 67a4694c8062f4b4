# Runpaths of what is installed and links a library of the project: the
# filter library and the zelflate program (both need libzeldfltz).
#
# CMake's own handling links the build tree's copy with one empty entry at
# the end of its runpath ("/.../build/release/host:"), a separator it adds
# so that the install step can rewrite the string in place. To the dynamic
# loader an empty entry is the working directory: a libzeldfltz.so there
# would be loaded whenever the folder before it lacks one. So CMake's
# runpaths are turned off for these targets (they are built with their
# "install runpath", which is empty), the build tree's copy is linked with
# exactly the absolute folders given, and the install step writes the
# installed copy's runpath, relative to $ORIGIN, in their place.
#
# The rewrite happens in place, so the build tree's runpath must be at least
# as long as the installed one: when it is shorter, its last folder is
# lengthened with "/." steps, which name the same folder.
#
#   zel_runpath(TARGET DESTINATION <install folder> INSTALLED <runpath> BUILD <folder>...)
#
# Call it after the target's install(TARGETS) rule: the rewrite is an
# install step of its own, run after the file has been copied.
function(zel_runpath target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "DESTINATION;INSTALLED" "BUILD")
  list(JOIN arg_BUILD ":" build)
  string(LENGTH "${build}" have)
  string(LENGTH "${arg_INSTALLED}" need)
  while(have LESS need)
    string(APPEND build "/.")
    math(EXPR have "${have} + 2")
  endwhile()
  set_target_properties(${target} PROPERTIES BUILD_WITH_INSTALL_RPATH ON INSTALL_RPATH "")
  target_link_options(${target} PRIVATE "LINKER:-rpath,${build}")
  if(IS_ABSOLUTE "${arg_DESTINATION}")
    set(folder "${arg_DESTINATION}")
  else()
    set(folder "\${CMAKE_INSTALL_PREFIX}/${arg_DESTINATION}")
  endif()
  # $ORIGIN is written to the install script escaped, so that it stays text.
  string(REPLACE "$" "\\$" installed "${arg_INSTALLED}")
  install(CODE "
    file(RPATH_CHANGE
      FILE \"\$ENV{DESTDIR}${folder}/$<TARGET_FILE_NAME:${target}>\"
      OLD_RPATH \"${build}\"
      NEW_RPATH \"${installed}\")
  ")
endfunction()
