# The client benchmarks: node scripts here driving this build's programs with the end-to-end
# harness.
#
#   tavo_node_bench(<target> SCRIPT <file.mjs> [ARGS <arg>...] [ARGS_VAR <variable>] [ENV <VAR=value>...]
#                   DEPENDS <program>...)
#
# The script gets the source tree in TAVO_SOURCE_DIR, then ENV, then each program it depends on
# under the harness's name for it (the bare window with its page). ARGS follow the script on its
# command line, then the words of the environment variable ARGS_VAR as it is when the target runs.
# Without node or one of the programs there is no target.
find_program(TAVO_BENCH_NODE node)

function(tavo_node_bench target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "SCRIPT;ARGS_VAR" "ARGS;ENV;DEPENDS")
  if(NOT TAVO_BENCH_NODE)
    return()
  endif()
  set(env TAVO_SOURCE_DIR=${PROJECT_SOURCE_DIR} ${arg_ENV})
  foreach(program IN LISTS arg_DEPENDS)
    if(NOT TARGET ${program})
      return()
    elseif(program STREQUAL "VarnelTavo")
      list(APPEND env TAVO_CLIENT=$<TARGET_FILE:VarnelTavo>)
    elseif(program STREQUAL "VarnelTavoHelper")
      list(APPEND env TAVO_HELPER=$<TARGET_FILE:VarnelTavoHelper>)
    elseif(program STREQUAL "tavo-devserver")
      list(APPEND env TAVO_DEVSERVER=$<TARGET_FILE:tavo-devserver>)
    elseif(program STREQUAL "bench_bare_window")
      list(APPEND env TAVO_BARE_WINDOW=$<TARGET_FILE:bench_bare_window>
           TAVO_BARE_PAGE=${CMAKE_CURRENT_FUNCTION_LIST_DIR}/bare_page.html)
    else()
      message(FATAL_ERROR "tavo_node_bench(${target}): no environment variable for ${program}")
    endif()
  endforeach()
  set(node ${TAVO_BENCH_NODE} --no-warnings ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/${arg_SCRIPT} ${arg_ARGS})
  if(arg_ARGS_VAR)
    # Word splitting of the variable is the point: it carries several options.
    list(JOIN node " " node)
    set(node sh -c "exec ${node} $${arg_ARGS_VAR}")
  endif()
  add_custom_target(${target}
    COMMAND ${CMAKE_COMMAND} -E env ${env} ${node}
    DEPENDS ${arg_DEPENDS}
    USES_TERMINAL
    VERBATIM)
endfunction()
