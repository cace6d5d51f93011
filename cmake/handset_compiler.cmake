# The handset's SDK compiles C++ of the 2003 standard. Every source of the product and of the
# platform stand-ins (whose headers the SDK's own replace) is compiled once more as that standard
# with pedantic errors, so a newer construct fails the build, and with it `./vantrelix test`.
# The objects are not linked into anything.
set(VANTRELIX_CXX03_SOURCES)
foreach(dir platform/src sensor viewer)
  file(GLOB sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${dir}/*.cpp)
  list(APPEND VANTRELIX_CXX03_SOURCES ${sources})
endforeach()

add_library(handset_cxx03 OBJECT ${VANTRELIX_CXX03_SOURCES})
target_include_directories(handset_cxx03 PRIVATE
  ${PROJECT_SOURCE_DIR}/platform/include ${PROJECT_SOURCE_DIR}/sensor ${PROJECT_SOURCE_DIR}/viewer
  ${PROJECT_SOURCE_DIR}/resources)
# CMake names the 2003 standard by its first edition: -std=c++98 and -std=c++03 are the same
# language to GCC.
set_target_properties(handset_cxx03 PROPERTIES CXX_STANDARD 98 CXX_STANDARD_REQUIRED ON CXX_EXTENSIONS OFF)
target_compile_options(handset_cxx03 PRIVATE -pedantic-errors)
