# Cross toolchain for Windows x64: Debian's MinGW-w64 with the POSIX threads model (std::thread,
# std::mutex), libraries only from the prefix given as QUILLMARK_WIN_PREFIX (scripts/windows.sh).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(QUILLMARK_WIN_HOST x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QUILLMARK_WIN_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QUILLMARK_WIN_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${QUILLMARK_WIN_HOST}-windres)
set(CMAKE_AR ${QUILLMARK_WIN_HOST}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${QUILLMARK_WIN_HOST}-gcc-ranlib-posix CACHE FILEPATH "")
set(CMAKE_CROSSCOMPILING_EMULATOR wine)

# Passed on to try_compile projects, so their checks see the same libraries.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUILLMARK_WIN_PREFIX)
set(CMAKE_FIND_ROOT_PATH /usr/${QUILLMARK_WIN_HOST})
if(QUILLMARK_WIN_PREFIX)
  list(PREPEND CMAKE_FIND_ROOT_PATH ${QUILLMARK_WIN_PREFIX})
  set(ENV{PKG_CONFIG_LIBDIR} ${QUILLMARK_WIN_PREFIX}/lib/pkgconfig)
  set(ENV{PKG_CONFIG_PATH} "")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The GCC runtime (libstdc++, libgcc, winpthread) goes into each program and library, so the
# program folder needs no MinGW DLLs beside the cross-built libraries (linked by their import
# libraries, which -static leaves alone).
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT -static)
endforeach()
