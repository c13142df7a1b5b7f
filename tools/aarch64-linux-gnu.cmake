# Cross-builds for 64-bit ARM Linux (Debian's arm64: a Raspberry Pi 3, 4 or 5 on Raspberry Pi OS)
# with Debian's cross compilers, in a Debian root that holds the arm64 libraries beside its own
# (tools/arm64 makes it): headers and libraries are the arm64 ones of the root's multiarch folders,
# the programs that run during the build the root's own. Programs built here run under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(triplet aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${triplet}-gcc)
set(CMAKE_CXX_COMPILER ${triplet}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${triplet})
set(PKG_CONFIG_EXECUTABLE ${triplet}-pkg-config CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH /usr/${triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# The tests (and the listing of their cases) run under qemu, its libraries those of the root's own
# arm64 folders.
find_program(QUODLINE_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${QUODLINE_QEMU_AARCH64} -L / CACHE STRING "")
