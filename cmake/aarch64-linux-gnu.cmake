# Cross-compiles for 64-bit ARM Linux with Debian's multiarch toolchain:
# crossbuild-essential-arm64 for the compilers and the ":arm64" development
# packages (see scripts/install-deps) for the libraries, which live in
# /usr/lib/aarch64-linux-gnu next to the build machine's own.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# pkgconf:arm64 provides this wrapper; it only sees the arm64 .pc files.
find_program(PKG_CONFIG_EXECUTABLE aarch64-linux-gnu-pkg-config REQUIRED)

# Programs built here run under user-mode emulation: gtest's test discovery
# and ctest both go through it.
find_program(KIOSK_AARCH64_EMULATOR NAMES qemu-aarch64-static qemu-aarch64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${KIOSK_AARCH64_EMULATOR})
