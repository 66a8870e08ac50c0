# Cross-build for 64-bit ARM (a Raspberry Pi 3, 4 or 5 running a 64-bit Debian) with Debian's
# aarch64 toolchain and the :arm64 libraries installed beside the native ones (multiarch).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# The :arm64 packages live under /usr with their libraries in /usr/lib/aarch64-linux-gnu.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
# Running a cross-built program needs qemu; nothing at configure time runs one.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static)
