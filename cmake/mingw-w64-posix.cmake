# Cross-compiles for 64-bit Windows with the posix-threads flavour of mingw-w64, and runs what it
# builds (tests, test discovery) under wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_triple x86_64-w64-mingw32)
find_program(CMAKE_C_COMPILER   ${_triple}-gcc-posix REQUIRED)
find_program(CMAKE_CXX_COMPILER ${_triple}-g++-posix REQUIRED)
find_program(CMAKE_RC_COMPILER  ${_triple}-windres   REQUIRED)

set(CMAKE_FIND_ROOT_PATH /usr/${_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# windres runs the C preprocessor by name; point it at the posix gcc so it is found on machines
# where the plain x86_64-w64-mingw32-gcc alternative is not set up.
set(CMAKE_RC_FLAGS_INIT "--preprocessor=${CMAKE_C_COMPILER} --preprocessor-arg=-E --preprocessor-arg=-xc-header --preprocessor-arg=-DRC_INVOKED")

# No mingw runtime DLLs beside the programs.
set(CMAKE_EXE_LINKER_FLAGS_INIT    "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")

find_program(VANTRELIX_WINE wine PATHS /usr/bin /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(NOT VANTRELIX_WINE)
  message(FATAL_ERROR "wine was not found: the tests run the Windows programs under wine (./vantrelix test installs it)")
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR ${VANTRELIX_WINE})
