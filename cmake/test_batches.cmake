# Test batches: the suites of a test file that never reaches the private
# Docker engine run in one process, one ctest entry per file; every other test
# is its own ctest entry (gtest_discover_tests).
#
#   kl_test_batches(<batched_out> <excluded_tests> <files>...)
#
# A test process costs a tenth of a second or more to start and end on a
# small machine, far more than most of these tests take, and more than two
# thousand of them never touch Docker. Batched, they take seconds where they
# took minutes; the tests that reach the engine stay one process each, so that
# a long one never holds up the rest and ctest spreads them over the cores.
#
# A file counts as reaching the engine when its text names what reaches it
# (KL_TEST_ENGINE_MARKS). A suite defined in such a file is never batched,
# whichever file defines it; a suite defined in several batched files runs in
# the entry of the first of them. The tests <excluded_tests> names (a gtest
# filter: those run under a lock or with a longer limit) stay out of every
# batch.
#
# Defines one ctest entry per file with batched suites, named
# "<dir>/<file>(<Suite>,<Suite>...)" so that `ctest -R <Suite>` still finds
# them, and sets <batched_out> to the gtest filter of every batched suite, for
# the per-test discovery to leave out.
set(KL_TEST_ENGINE_MARKS
  "docker_host\\(|test_image\\(|DOCKER_HOST|EngineClient|engine_setup|engine_relay|another_tenant|command_line_runtime|CommandLineRuntime|TraefikStandin")

function(kl_test_batches batched_out excluded_tests)
  set(files ${ARGN})
  set(engine_suites "")
  foreach(file ${files})
    file(STRINGS ${file} lines REGEX "(^|[^A-Za-z0-9_])TEST(_F|_P)?\\([ \t]*[A-Za-z0-9_]+[ \t]*,")
    set(suites "")
    foreach(line ${lines})
      string(REGEX MATCHALL "(^|[^A-Za-z0-9_])TEST(_F|_P)?\\([ \t]*[A-Za-z0-9_]+[ \t]*," hits "${line}")
      foreach(hit ${hits})
        string(REGEX REPLACE ".*\\([ \t]*([A-Za-z0-9_]+)[ \t]*,$" "\\1" suite "${hit}")
        list(APPEND suites ${suite})
      endforeach()
    endforeach()
    list(REMOVE_DUPLICATES suites)
    file(STRINGS ${file} marks REGEX "${KL_TEST_ENGINE_MARKS}" LIMIT_COUNT 1)
    if(marks)
      list(APPEND engine_suites ${suites})
    endif()
    string(MAKE_C_IDENTIFIER "${file}" key)
    set(suites_of_${key} ${suites})
    if(marks)
      set(engine_file_${key} TRUE)
    else()
      set(engine_file_${key} FALSE)
    endif()
  endforeach()
  set(batched_filter "")
  set(taken "")
  foreach(file ${files})
    string(MAKE_C_IDENTIFIER "${file}" key)
    if(engine_file_${key})
      continue()
    endif()
    set(batch "")
    foreach(suite ${suites_of_${key}})
      if(suite IN_LIST engine_suites OR suite IN_LIST taken)
        continue()
      endif()
      list(APPEND batch ${suite})
      list(APPEND taken ${suite})
    endforeach()
    if(batch)
      set(filter "")
      foreach(suite ${batch})
        # Plain and fixture suites, and parameterised ones under any prefix.
        string(APPEND filter "${suite}.*:*/${suite}.*:")
      endforeach()
      string(APPEND batched_filter "${filter}")
      file(RELATIVE_PATH rel ${CMAKE_CURRENT_SOURCE_DIR} ${file})
      string(REGEX REPLACE "\\.cpp$" "" rel "${rel}")
      list(JOIN batch "," names)
      add_test(NAME "${rel}(${names})" COMMAND kl_tests "--gtest_filter=${filter}-${excluded_tests}")
      set_tests_properties("${rel}(${names})" PROPERTIES TIMEOUT 600)
    endif()
  endforeach()
  set(${batched_out} "${batched_filter}" PARENT_SCOPE)
endfunction()
