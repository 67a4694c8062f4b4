# Cross build for 64-bit Arm Linux with Debian's cross compiler
# (g++-aarch64-linux-gnu) and the arm64 multiarch libraries (zlib1g-dev:arm64,
# libtiff-dev:arm64, libpng-dev:arm64, libgtest-dev:arm64):
#   cmake -S . -B build-aarch64 -G Ninja \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake
# scripts/aarch64.sh installs them, builds and runs the tests. When
# qemu-aarch64 (qemu-user) is installed, CTest runs the programs under it.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(ZEL_AARCH64_TRIPLE aarch64-linux-gnu)
find_program(CMAKE_C_COMPILER NAMES ${ZEL_AARCH64_TRIPLE}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${ZEL_AARCH64_TRIPLE}-g++ REQUIRED)

# The target's libraries are Debian's multiarch ones, in
# /usr/lib/aarch64-linux-gnu beside the build machine's: CMake searches the
# folder of this architecture under /usr (no root path to re-root into), and
# pkg-config reads the target's .pc files only.
set(CMAKE_LIBRARY_ARCHITECTURE ${ZEL_AARCH64_TRIPLE})
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${ZEL_AARCH64_TRIPLE}/pkgconfig:/usr/share/pkgconfig)

# Test programs run under qemu-user. No -L: the programs' loader is the
# multiarch one (/lib/ld-linux-aarch64.so.1, package libc6:arm64) with its own
# libc. (-L /usr/${ZEL_AARCH64_TRIPLE} alone gives the cross loader, which
# then meets the multiarch libc, and threads hang in pthread_create.)
find_program(ZEL_QEMU_AARCH64 NAMES qemu-aarch64 qemu-aarch64-static)
if(ZEL_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ZEL_QEMU_AARCH64})
endif()

# GoogleTest lists a program's tests (under qemu) when CTest runs, not at
# build time.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
