# Cross build for Debian armhf with Debian's cross compiler
# (g++-arm-linux-gnueabihf) and the armhf multiarch libraries (zlib1g-dev:armhf,
# libssl-dev:armhf), e.g.
#   cmake -S . -B build-armhf -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake -DZF_TESTS=OFF -DZF_BENCH=OFF
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
# The multiarch libraries and headers sit under /usr/lib/<triple> and
# /usr/include/<triple>: the library architecture finds them there;
# pkg-config (and with it the OpenSSL search) is pointed at them too.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig)
# The armhf build runs here under qemu-user (qemu-arm with -L /usr/arm-linux-gnueabihf).
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L /usr/arm-linux-gnueabihf)
