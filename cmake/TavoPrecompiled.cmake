# Precompiled headers for the third-party headers that most sources parse again and again (asio's
# coroutine pieces, nlohmann/json, GoogleTest). They only save time: every source still includes
# what it uses, so a build without them (TAVO_PCH=OFF, clang, the cross build) compiles the same.
option(TAVO_PCH "Precompile the heavy third-party headers (native GCC builds)" ON)

set(TAVO_PCH_HEADERS
  <asio/any_io_executor.hpp>
  <asio/awaitable.hpp>
  <asio/co_spawn.hpp>
  <asio/detached.hpp>
  <asio/experimental/as_tuple.hpp>
  <asio/io_context.hpp>
  <asio/steady_timer.hpp>
  <asio/use_awaitable.hpp>
  <nlohmann/json.hpp>)
set(TAVO_PCH_TEST_HEADERS <gmock/gmock.h> <gtest/gtest.h>)

# tavo_precompile(target [TESTS]): the shared list, and GoogleTest's headers for a test program.
function(tavo_precompile target)
  cmake_parse_arguments(P "TESTS" "" "" ${ARGN})
  if(NOT TAVO_PCH OR CMAKE_CROSSCOMPILING OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    return()
  endif()
  set(_headers ${TAVO_PCH_HEADERS})
  if(P_TESTS)
    list(APPEND _headers ${TAVO_PCH_TEST_HEADERS})
  endif()
  target_precompile_headers(${target} PRIVATE ${_headers})
endfunction()
