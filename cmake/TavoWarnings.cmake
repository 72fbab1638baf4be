# Project-wide warning flags; TAVO_WERROR turns them into errors (CI sets it).
add_library(tavo_warnings INTERFACE)
target_compile_options(tavo_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion -Wnon-virtual-dtor
  -Wold-style-cast -Wcast-align -Woverloaded-virtual -Wnull-dereference -Wimplicit-fallthrough
  -Wformat=2 -Wmisleading-indentation)
if(TAVO_WERROR)
  target_compile_options(tavo_warnings INTERFACE -Werror)
endif()
# GCC 12 reports false -Wrestrict positives inside std::string at -O2/-O3 (GCC bug 105651).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(tavo_warnings INTERFACE -Wno-restrict)
endif()
# -Wnull-dereference works only when optimising, where asio's scheduler (inlined into our code)
# trips it on a pointer it checked elsewhere: shown, but not fatal.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(tavo_warnings INTERFACE -Wno-error=null-dereference)
endif()
# In a unity batch each source is an included file, so GCC takes every anonymous-namespace type that
# a coroutine frame or a lambda holds for one leaking out of a header (-Wsubobject-linkage). Built
# one source at a time (the debug preset), the warning stays.
if(CMAKE_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(tavo_warnings INTERFACE -Wno-subobject-linkage)
endif()
