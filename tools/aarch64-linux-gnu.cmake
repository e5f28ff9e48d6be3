# Cross-build for 64-bit Arm Linux with Debian's g++-aarch64-linux-gnu; the
# programs run under qemu-user (ctest uses the emulator below).  The
# extension module is not built this way, only the native targets:
#
#   cmake -S . -B build-a64 -DCMAKE_TOOLCHAIN_FILE=tools/aarch64-linux-gnu.cmake \
#     -DVORELKAN_BUILD_MODULE=OFF -DVORELKAN_BUILD_NATIVE_TESTS=ON -DVORELKAN_BUILD_TOOLS=ON
#   cmake --build build-a64
#   QEMU_LD_PREFIX=/usr/aarch64-linux-gnu qemu-aarch64 build-a64/test_bits_corpus
#
# .ci/aarch64 does this and runs every native test program.  For Clang, add
# -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_CXX_COMPILER_TARGET=aarch64-linux-gnu
# (it uses the same cross libraries and linker).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
if(NOT CMAKE_CXX_COMPILER)
  set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
endif()
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L /usr/aarch64-linux-gnu)
