# Cross-compiles for 64-bit Windows with MinGW-w64 (posix thread model, so
# std::thread and std::mutex work) and runs the results under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TESSALY_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TESSALY_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TESSALY_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${TESSALY_MINGW}-windres)

# GCC's interprocedural register allocation lets a caller keep values in
# registers the callee it compiled leaves alone. On Windows GCC does so even
# for a template function that other objects also define, and the linker
# keeps any one of the copies: a copy compiled with other flags (Qt at -Os,
# our code at -O3, tests at -Og) then clobbers them. That is how a test
# crashed reading the state of std::mt19937. Everything built with this
# file, Qt included, does without it.
set(CMAKE_C_FLAGS_INIT "-fno-ipa-ra")
set(CMAKE_CXX_FLAGS_INIT "-fno-ipa-ra")

# One self-contained .exe: no libstdc++/libgcc/winpthread DLLs to ship.
# GCC 12's static libstdc++ defines std::type_info::operator== out of line
# while C++23 code emits it inline too (GCC bug 110572, fixed in GCC 13.3):
# the two copies are the same function, so the linker may keep either. The
# native builds still catch real duplicate definitions.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++ -Wl,--allow-multiple-definition")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")

set(CMAKE_CROSSCOMPILING_EMULATOR /usr/lib/wine/wine64)

# Libraries built by scripts/windows-deps. The environment is read here (and
# not only in a cache variable) because try_compile projects re-read this file.
if(DEFINED ENV{TESSALY_WINDOWS_DEPS} AND NOT "$ENV{TESSALY_WINDOWS_DEPS}" STREQUAL "")
  set(TESSALY_WINDOWS_DEPS "$ENV{TESSALY_WINDOWS_DEPS}")
elseif(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(TESSALY_WINDOWS_DEPS "$ENV{XDG_CACHE_HOME}/tessaly-windows-deps/current")
else()
  set(TESSALY_WINDOWS_DEPS "$ENV{HOME}/.cache/tessaly-windows-deps/current")
endif()

# Only the MinGW sysroot and our prefix: never the build machine's Linux
# libraries and headers.
set(CMAKE_FIND_ROOT_PATH /usr/${TESSALY_MINGW} "${TESSALY_WINDOWS_DEPS}")
set(CMAKE_PREFIX_PATH "${TESSALY_WINDOWS_DEPS}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
