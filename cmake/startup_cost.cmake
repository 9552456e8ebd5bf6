# What keeps the start-up of every command cheap. Included once from the top
# CMakeLists.txt, after the packages are found.
#
# Each shared library a program needs is mapped, relocated and initialised
# before main() runs, on every run: with libcurl's thirty dependencies that
# was most of the time `kestrolane --version` took. libcurl is loaded only
# when a command first needs it (src/libcurl); the libraries that have a
# static archive installed (scripts/install-deps) are linked into the
# program instead, so the loader has nothing to find or relocate for them.

# Points an imported package target at its static archive when one is
# installed beside the shared library; the shared one stays otherwise.
function(kl_prefer_static_archive target archive_name)
  get_target_property(libraries ${target} INTERFACE_LINK_LIBRARIES)
  set(dirs "")
  foreach(lib ${libraries})
    if(IS_ABSOLUTE "${lib}")
      get_filename_component(dir "${lib}" DIRECTORY)
      list(APPEND dirs ${dir})
    endif()
  endforeach()
  find_library(KL_STATIC_${archive_name} NAMES ${archive_name} HINTS ${dirs} NO_CACHE)
  if(NOT KL_STATIC_${archive_name})
    message(STATUS "${archive_name} not found: ${target} stays a shared library")
    return()
  endif()
  set(replaced "")
  foreach(lib ${libraries})
    if(IS_ABSOLUTE "${lib}" AND lib MATCHES "\\.so(\\.[0-9]+)*$")
      list(APPEND replaced ${KL_STATIC_${archive_name}})
    else()
      list(APPEND replaced ${lib})
    endif()
  endforeach()
  set_property(TARGET ${target} PROPERTY INTERFACE_LINK_LIBRARIES ${replaced})
endfunction()

kl_prefer_static_archive(PkgConfig::RE2 libre2.a)
kl_prefer_static_archive(PkgConfig::YAML libyaml.a)

# lld lays out each unit's code as the unit has it, so the static
# initialisers every run executes (.text.startup) and the cold paths of
# the functions it calls (.text.unlikely) lie scattered over some 8 MB of
# code, and each first touch of a page of it is a page fault. Kept in
# sections of their own, the code a run executes lies closer together:
# about ten fewer faults for `--version`, fifteen for `snapshot`. The
# default linker groups them so already.
if(KL_LINKER_LLD)
  add_link_options(-Wl,-z,keep-text-section-prefix)
endif()
