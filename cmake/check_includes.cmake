cmake_minimum_required(VERSION 3.25)
# Run by the build before an area compiles (see areas.cmake):
#   cmake -DAREA=kl_x -DRULES=<build>/layering/rules.cmake [-DFILES=a;b] [-DSTAMP=f] -P check_includes.cmake
# Fails, naming every offending line, when a file of AREA includes a header
# that belongs to an area AREA does not depend on, whether it names it in
# quotes or in angle brackets. FILES defaults to the area's own files.

include(${RULES})

if(NOT DEFINED KL_DIR_${AREA})
  message(FATAL_ERROR "unknown area ${AREA}")
endif()

# The area whose directory is the longest prefix of `path`, or empty.
function(owner_of path out_var)
  set(best "")
  set(best_len 0)
  foreach(area ${KL_AREAS})
    set(dir "${KL_DIR_${area}}/")
    string(FIND "${path}" "${dir}" at)
    string(LENGTH "${dir}" len)
    if(at EQUAL 0 AND len GREATER best_len)
      set(best ${area})
      set(best_len ${len})
    endif()
  endforeach()
  set(${out_var} "${best}" PARENT_SCOPE)
endfunction()

if(NOT DEFINED FILES)
  file(GLOB_RECURSE candidates "${KL_DIR_${AREA}}/*.cpp" "${KL_DIR_${AREA}}/*.hpp")
  set(FILES "")
  foreach(file ${candidates})
    owner_of(${file} owner)
    if(owner STREQUAL AREA)
      list(APPEND FILES ${file})
    endif()
  endforeach()
endif()

set(allowed ${KL_ALLOWED_${AREA}})
set(faults "")
foreach(file ${FILES})
  get_filename_component(here ${file} DIRECTORY)
  file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
  foreach(line ${lines})
    # Resolved as the compiler does: a quoted include beside the file first,
    # then along the include roots; one in angle brackets along the include
    # roots only (they come before the system's directories).
    if(line MATCHES "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\"")
      set(inc ${CMAKE_MATCH_1})
      set(shown "\"${inc}\"")
      set(search ${here} ${KL_INCLUDE_ROOTS})
    elseif(line MATCHES "^[ \t]*#[ \t]*include[ \t]*<([^>]+)>")
      set(inc ${CMAKE_MATCH_1})
      set(shown "<${inc}>")
      set(search ${KL_INCLUDE_ROOTS})
    else()
      continue()
    endif()
    set(resolved "")
    foreach(dir ${search})
      if(NOT resolved AND EXISTS "${dir}/${inc}")
        get_filename_component(resolved "${dir}/${inc}" ABSOLUTE)
      endif()
    endforeach()
    if(NOT resolved)
      continue()  # generated or outside the project
    endif()
    owner_of(${resolved} owner)
    if(owner AND NOT owner IN_LIST allowed)
      list(APPEND faults "  ${file}: #include ${shown} belongs to ${owner}")
    endif()
  endforeach()
endforeach()

if(faults)
  string(REPLACE ";" "\n" listing "${faults}")
  message(FATAL_ERROR "${AREA} includes headers of areas it does not depend on:\n${listing}\n"
                      "Declare the dependency in ${KL_DIR_${AREA}}/CMakeLists.txt if it points the right "
                      "way (README, Layout), or move the code.")
endif()
if(DEFINED STAMP)
  file(TOUCH ${STAMP})
endif()
