# Cross build for Debian arm64 with Debian's cross compiler
# (g++-aarch64-linux-gnu) and the arm64 multiarch libraries (zlib1g-dev:arm64,
# libssl-dev:arm64), e.g.
#   cmake -S . -B build-arm64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-arm64.cmake -DZF_TESTS=OFF -DZF_BENCH=OFF
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
# The multiarch libraries and headers sit under /usr/lib/<triple> and
# /usr/include/<triple>: the library architecture finds them there;
# pkg-config (and with it the OpenSSL search) is pointed at them too.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
# The arm64 build runs here under qemu-user (qemu-aarch64 with -L /usr/aarch64-linux-gnu).
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L /usr/aarch64-linux-gnu)
