# Cross-builds for 64-bit ARM Debian (arm64) on another Debian machine with
# Debian's cross compiler (g++-aarch64-linux-gnu) and the arm64 development
# packages installed beside the host's (dpkg --add-architecture arm64).
# Programs built here run on this machine through qemu-user, which is also
# how ctest and GoogleTest's test discovery start them.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# The arm64 libraries live beside the host's in Debian's multiarch folders
# (/usr/lib/aarch64-linux-gnu), found through CMAKE_LIBRARY_ARCHITECTURE;
# pkg-config must be the cross one, whose search path holds only those,
# or the host's .pc files (and with them its libraries) are taken.
set(PKG_CONFIG_EXECUTABLE aarch64-linux-gnu-pkg-config CACHE FILEPATH "The arm64 pkg-config")

# `-L /`: the arm64 loader and libraries of the multiarch folders, the ones
# the programs were linked against. (The cross compiler's own sysroot,
# /usr/aarch64-linux-gnu, holds an older C library than Debian's arm64 one;
# a loader from there beside that library hangs in the first
# pthread_create.)
find_program(KESTROVE_QEMU_AARCH64 qemu-aarch64-static)
if(KESTROVE_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KESTROVE_QEMU_AARCH64} -L /)
endif()
