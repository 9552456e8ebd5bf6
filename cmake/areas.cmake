# Areas: every directory under libs/ and src/ that holds code is one static
# library, declared in its own CMakeLists.txt with
#
#   kl_area(<name> [DEPS <areas and packages>...])
#
# The library is kl_<name>; it compiles every .cpp below its directory except
# those of sub-directories that are areas of their own. Its headers are
# included as "<dir>/x.hpp", <dir> being the path below libs/ or src/.
#
# An area may include its own headers and those of the areas it depends on,
# directly or through them. The build checks every include of every area
# before compiling it and stops on one that reaches into any other area, so a
# dependency cannot creep in unannounced. Dependencies must be declared
# before use (an area's DEPS name only areas added earlier), which also keeps
# the graph free of cycles.
#
# An area's files are compiled in unity units of about KL_AREA_UNITY_BATCH
# files each (cmake/unity.cmake): the headers they share are parsed, and the
# templates they use instantiated and optimised, once per unit instead of
# once per file. A unit holds files of one area only, and names them by
# their path below libs/ or src/, the include root the area has anyway, so
# the include check above still sees everything a unit can reach.

include(${CMAKE_CURRENT_LIST_DIR}/unity.cmake)
# Eight, not the tests' sixteen: the program's units are optimised, and an
# optimised unit's time grows faster than its size, so sixteen to a unit cost
# as much as eight (sixteen to a unit: the docker area 126 s against 114 s,
# the deploy area 69 s against 78 s, on one machine in one run).
set(KL_AREA_UNITY_BATCH 8 CACHE STRING "Source files per unity unit of an area (1: every file alone)")
set(KL_AREA_RULES_DIR ${CMAKE_BINARY_DIR}/layering)
set_property(GLOBAL PROPERTY KL_AREAS "")

# Every .cpp of the current directory's tree that no nested area claims.
function(kl_area_sources out_var)
  file(GLOB_RECURSE found CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.hpp)
  file(GLOB_RECURSE lists LIST_DIRECTORIES false CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/CMakeLists.txt)
  set(nested "")
  foreach(list_file ${lists})
    get_filename_component(sub ${list_file} DIRECTORY)
    if(NOT sub STREQUAL CMAKE_CURRENT_SOURCE_DIR)
      list(APPEND nested ${sub}/)
    endif()
  endforeach()
  set(kept "")
  foreach(file ${found})
    set(mine TRUE)
    foreach(sub ${nested})
      string(FIND "${file}" "${sub}" at)
      if(at EQUAL 0)
        set(mine FALSE)
      endif()
    endforeach()
    if(mine)
      list(APPEND kept ${file})
    endif()
  endforeach()
  set(${out_var} ${kept} PARENT_SCOPE)
endfunction()

function(kl_area name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  set(target kl_${name})
  get_property(known GLOBAL PROPERTY KL_AREAS)

  if(CMAKE_CURRENT_SOURCE_DIR MATCHES "^${PROJECT_SOURCE_DIR}/(libs|src)/")
    set(root ${PROJECT_SOURCE_DIR}/${CMAKE_MATCH_1})
  else()
    message(FATAL_ERROR "kl_area(${name}) must live under libs/ or src/")
  endif()

  # What this area may include: itself and everything its areas may.
  set(allowed ${target})
  foreach(dep ${ARG_DEPS})
    if(dep MATCHES "^kl_")
      list(FIND known ${dep} at)
      if(at EQUAL -1)
        message(FATAL_ERROR "${target} depends on ${dep}, which is not declared before it: add "
                            "${dep}'s directory earlier (dependencies point one way only)")
      endif()
      get_property(dep_allowed GLOBAL PROPERTY KL_ALLOWED_${dep})
      list(APPEND allowed ${dep_allowed})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES allowed)
  set_property(GLOBAL PROPERTY KL_ALLOWED_${target} ${allowed})
  set_property(GLOBAL PROPERTY KL_DIR_${target} ${CMAKE_CURRENT_SOURCE_DIR})
  set_property(GLOBAL APPEND PROPERTY KL_AREAS ${target})

  kl_area_sources(files)
  set(cpps ${files})
  list(FILTER cpps INCLUDE REGEX "\\.cpp$")
  if(cpps)
    kl_unity_sources(units ${name} ${KL_AREA_UNITY_BATCH} BASE ${root} ${cpps})
    add_library(${target} STATIC ${units})
    set(scope PUBLIC)
  else()
    add_library(${target} INTERFACE)
    set(scope INTERFACE)
  endif()
  target_include_directories(${target} ${scope} ${root})
  target_link_libraries(${target} ${scope} ${ARG_DEPS})

  # The include check runs before anything of the area compiles.
  set(stamp ${KL_AREA_RULES_DIR}/${target}.checked)
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DAREA=${target} -DRULES=${KL_AREA_RULES_DIR}/rules.cmake -DSTAMP=${stamp}
            -P ${PROJECT_SOURCE_DIR}/cmake/check_includes.cmake
    DEPENDS ${files} ${KL_AREA_RULES_DIR}/rules.cmake ${PROJECT_SOURCE_DIR}/cmake/check_includes.cmake
    COMMENT "Checking the includes of ${target}"
    VERBATIM)
  add_custom_target(${target}_layering DEPENDS ${stamp})
  add_dependencies(${target} ${target}_layering)
endfunction()

# Every directory under libs/ and src/ that holds sources must be an area;
# otherwise its code would silently stay out of the build.
function(kl_require_areas)
  foreach(top libs src)
    file(GLOB_RECURSE sources LIST_DIRECTORIES false ${PROJECT_SOURCE_DIR}/${top}/*.cpp)
    foreach(src ${sources})
      get_filename_component(dir ${src} DIRECTORY)
      set(claimed FALSE)
      while(NOT claimed AND NOT dir STREQUAL PROJECT_SOURCE_DIR)
        if(EXISTS ${dir}/CMakeLists.txt)
          set(claimed TRUE)
        endif()
        get_filename_component(dir ${dir} DIRECTORY)
      endwhile()
      if(NOT claimed)
        file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${src})
        message(FATAL_ERROR "${rel} belongs to no area: give its directory a CMakeLists.txt with kl_area(...) "
                            "and add_subdirectory it (README, Layout)")
      endif()
    endforeach()
  endforeach()
endfunction()

# Writes what the include check needs: the directory of every area and what
# each one may include. Written only when it changes, so a re-run of CMake
# does not re-check every area.
function(kl_write_area_rules)
  get_property(areas GLOBAL PROPERTY KL_AREAS)
  set(text "# Generated by cmake/areas.cmake: the areas, their directories and allowed areas.\n")
  string(APPEND text "set(KL_AREAS \"${areas}\")\n")
  foreach(area ${areas})
    get_property(dir GLOBAL PROPERTY KL_DIR_${area})
    get_property(allowed GLOBAL PROPERTY KL_ALLOWED_${area})
    string(APPEND text "set(KL_DIR_${area} \"${dir}\")\nset(KL_ALLOWED_${area} \"${allowed}\")\n")
  endforeach()
  string(APPEND text "set(KL_INCLUDE_ROOTS \"${PROJECT_SOURCE_DIR}/libs;${PROJECT_SOURCE_DIR}/src\")\n")
  file(CONFIGURE OUTPUT ${KL_AREA_RULES_DIR}/rules.cmake CONTENT "${text}")
endfunction()
