# Cross build for the board: AArch64 Linux with Debian's cross compiler. Target libraries
# (GoogleTest and benchmark for the tests) come from Debian's arm64 multiarch packages.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# Programs built here run on this machine under user-mode emulation. The target's loader and
# libraries are Debian's arm64 multiarch packages (libc6:arm64, libstdc++6:arm64), installed
# under the root, so the library prefix is "/". The cross compiler's own copy of the C library
# (/usr/aarch64-linux-gnu) is only linked against: run with it, the host's loader cache
# would mix it with the multiarch one, and the first thread creation hangs.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L /)

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# pkg-config (libsystemd for the daemon) reads the target's .pc files, not the host's.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
