# Cross build for 64-bit ARM Linux with Debian's aarch64-linux-gnu-gcc against an arm64 root of the
# project's packages (scripts/arm64-root makes it), its programs run under qemu-user:
#   cmake -S . -B build-arm64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
# The root is DRAVEL_ARM64_ROOT (cache or environment), else ~/.cache/dravel/arm64-root.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

if(NOT DRAVEL_ARM64_ROOT)
    if(DEFINED ENV{DRAVEL_ARM64_ROOT})
        set(DRAVEL_ARM64_ROOT "$ENV{DRAVEL_ARM64_ROOT}")
    else()
        set(DRAVEL_ARM64_ROOT "$ENV{HOME}/.cache/dravel/arm64-root")
    endif()
endif()
set(DRAVEL_ARM64_ROOT "${DRAVEL_ARM64_ROOT}" CACHE PATH "The arm64 root the cross build links against")
if(NOT EXISTS "${DRAVEL_ARM64_ROOT}/.dravel-ready")
    message(FATAL_ERROR "No arm64 root at ${DRAVEL_ARM64_ROOT} (make it with scripts/arm64-root)")
endif()
# try_compile projects get the root too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES DRAVEL_ARM64_ROOT)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# The compiler finds this machine's lld (the project links with it where the compiler takes
# -fuse-ld=lld) through cross-linker/ld.lld.
find_program(DRAVEL_HOST_LLD ld.lld)
if(DRAVEL_HOST_LLD)
    foreach(kind EXE SHARED MODULE)
        # Quoted within the flags: the command lines take them as they stand, and a clone's path may
        # hold a space.
        set(CMAKE_${kind}_LINKER_FLAGS_INIT "\"-B${CMAKE_CURRENT_LIST_DIR}/cross-linker\"")
    endforeach()
endif()
set(CMAKE_SYSROOT "${DRAVEL_ARM64_ROOT}")
set(CMAKE_FIND_ROOT_PATH "${DRAVEL_ARM64_ROOT}")
# Tools (objdump, the shells of the tests) are this machine's; libraries, headers and CMake packages
# come from the root only.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads the root's .pc files and prefixes their paths with it.
set(ENV{PKG_CONFIG_DIR} "")
set(ENV{PKG_CONFIG_LIBDIR}
    "${DRAVEL_ARM64_ROOT}/usr/lib/aarch64-linux-gnu/pkgconfig:${DRAVEL_ARM64_ROOT}/usr/share/pkgconfig:${DRAVEL_ARM64_ROOT}/usr/lib/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${DRAVEL_ARM64_ROOT}")

# The build's own generators, the test discovery and the tests run under qemu-user, which loads the
# programs' libraries from the root. QEMU_LD_PREFIX is given through the environment so that the arm64
# programs a test starts (through the kernel's qemu-aarch64 binfmt entry) find them there too.
find_program(DRAVEL_QEMU_AARCH64 qemu-aarch64-static REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/env "QEMU_LD_PREFIX=${DRAVEL_ARM64_ROOT}" "${DRAVEL_QEMU_AARCH64}")
