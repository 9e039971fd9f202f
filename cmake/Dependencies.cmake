# Third-party libraries. Debian 12 packages are found on the system; the rest
# comes from the cache that scripts/bootstrap.sh fills (never from this tree).
set(PARTIVA_DEPS_DIR "$ENV{HOME}/.cache/partiva-deps" CACHE PATH "Folder filled by scripts/bootstrap.sh")

foreach(marker juce/.unpacked headers/.unpacked onnxruntime/.unpacked pffft/.unpacked)
  if(NOT EXISTS "${PARTIVA_DEPS_DIR}/${marker}")
    message(FATAL_ERROR "Dependencies missing in ${PARTIVA_DEPS_DIR}: run scripts/bootstrap.sh first")
  endif()
endforeach()

find_package(Threads REQUIRED)
find_package(xtensor REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(SOXR REQUIRED IMPORTED_TARGET soxr)

# plog: header-only.
add_library(plog INTERFACE)
target_include_directories(plog SYSTEM INTERFACE "${PARTIVA_DEPS_DIR}/headers/usr/include")

# ONNX Runtime: headers only at build time; the library is loaded at run time.
add_library(onnxruntime_headers INTERFACE)
target_include_directories(onnxruntime_headers SYSTEM INTERFACE "${PARTIVA_DEPS_DIR}/headers/usr/include/onnxruntime")
target_compile_definitions(onnxruntime_headers INTERFACE ORT_API_MANUAL_INIT)
set(PARTIVA_ORT_LIBRARY "${PARTIVA_DEPS_DIR}/onnxruntime/lib/libonnxruntime.so.1" CACHE FILEPATH "ONNX Runtime shared library shipped in the bundle")

# PFFFT, compiled from its C sources with SSE.
add_library(pffft STATIC "${PARTIVA_DEPS_DIR}/pffft/pffft.c")
target_include_directories(pffft SYSTEM PUBLIC "${PARTIVA_DEPS_DIR}/pffft")
target_compile_options(pffft PRIVATE -O3 -msse2 -w)
target_link_libraries(pffft PRIVATE m)

if(PARTIVA_BUILD_PLUGIN)
  add_subdirectory("${PARTIVA_DEPS_DIR}/juce" JUCE EXCLUDE_FROM_ALL)
endif()

# Flags for every JUCE target of this project (Debian's tree lacks the bundled codecs).
set(PARTIVA_JUCE_DEFINITIONS
  JUCE_USE_FLAC=0 JUCE_USE_OGGVORBIS=0 JUCE_USE_CURL=0 JUCE_WEB_BROWSER=0
  JUCE_USE_MP3AUDIOFORMAT=0 JUCE_DISPLAY_SPLASH_SCREEN=0 JUCE_REPORT_APP_USAGE=0
  JUCE_VST3_CAN_REPLACE_VST2=0 JUCE_STRICT_REFCOUNTEDPOINTER=1)
