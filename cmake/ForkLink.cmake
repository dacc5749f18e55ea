# selftest_fork_link: the link of a program whose tests each run in a forked process of their own.
# A program takes it as it takes a library, and it sets nothing on any other target:
#
#   target_link_libraries(my_tests PRIVATE selftest_fork_link)
#
# A forked child shares the program's pages until it writes one, and maps every page of code it
# runs anew: on Linux a fork copies no page table entries of a file's mapping, so each 64 KiB
# window of code the child touches costs it a page fault, in the program and in each shared
# library. Linked statically (-static-pie, which keeps address randomisation) with lld, and with
# the C library's and the C++ runtime's functions that a test's process runs placed first
# (fork_link_order.txt, by name), a test's process touches a few windows instead.
#
# SELFTEST_FORK_LINK turns it on (the optimised preset does). Where it cannot apply, configuring
# stops and says why: it needs g++ (Debian's libc++ has no static PIE archive), no sanitizer (each
# needs its shared runtime), no coverage and no link-time optimisation (each has a link of its
# own), lld, and a static PIE that links and runs here. Off, the target links the static C++
# runtime alone (outside sanitizer builds): fewer shared objects for each child to map.
option(SELFTEST_FORK_LINK "Link forking test programs statically, laid out for their forks" OFF)
add_library(selftest_fork_link INTERFACE)

if(SELFTEST_FORK_LINK)
  set(_fork_link_refused "")
  find_program(SELFTEST_LLD NAMES ld.lld)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU" OR CMAKE_CXX_FLAGS MATCHES "-stdlib=libc\\+\\+")
    set(_fork_link_refused "it needs g++ and libstdc++ (Debian's libc++ has no static PIE archive)")
  elseif(NOT SELFTEST_SANITIZER STREQUAL "" OR CMAKE_CXX_FLAGS MATCHES "-fsanitize")
    set(_fork_link_refused "a sanitizer needs its shared runtime")
  elseif(SELFTEST_COVERAGE OR CMAKE_CXX_FLAGS MATCHES "--coverage|-fprofile")
    set(_fork_link_refused "coverage has a link of its own")
  elseif(CMAKE_INTERPROCEDURAL_OPTIMIZATION OR CMAKE_CXX_FLAGS MATCHES "-flto")
    set(_fork_link_refused "link-time optimisation has a link of its own")
  elseif(NOT SELFTEST_LLD)
    set(_fork_link_refused "ld.lld is not installed (.ci/install-tools installs it)")
  else()
    include(CheckCXXSourceRuns)
    # Compiled as the project's libraries are, with the compiler's own default: a compiler that
    # does not make position-independent code by default fails here, not at the first link.
    set(CMAKE_REQUIRED_LINK_OPTIONS -static-pie -fuse-ld=lld)
    check_cxx_source_runs("
#include <stdexcept>
#include <thread>
int main() {
  int caught = 0;
  std::thread worker([&] {
    try {
      throw std::runtime_error(\"probe\");
    } catch (const std::exception&) {
      caught = 1;
    }
  });
  worker.join();
  return caught == 1 ? 0 : 1;
}" SELFTEST_STATIC_PIE_RUNS)
    unset(CMAKE_REQUIRED_LINK_OPTIONS)
    if(NOT SELFTEST_STATIC_PIE_RUNS)
      set(_fork_link_refused "a threaded static PIE does not link or run here (see CMakeError.log)")
    endif()
  endif()
  if(NOT _fork_link_refused STREQUAL "")
    message(FATAL_ERROR "SELFTEST_FORK_LINK is ON, but ${_fork_link_refused}. Configure with "
                        "-DSELFTEST_FORK_LINK=OFF to link the test programs as any program.")
  endif()
  set(_fork_link_order "${CMAKE_CURRENT_LIST_DIR}/fork_link_order.txt")
  # -static-pie links the C++ runtime and libgcc statically already; -static-libgcc beside it makes
  # a program that crashes at start, its relocations never applied. A name of the order missing
  # from this C library (another version, a renamed internal) costs a fault, never a failure.
  target_link_options(selftest_fork_link INTERFACE
    -static-pie -fuse-ld=lld "LINKER:--symbol-ordering-file=${_fork_link_order}"
    LINKER:--no-warn-symbol-ordering)
  set_target_properties(selftest_fork_link PROPERTIES
    INTERFACE_POSITION_INDEPENDENT_CODE ON
    INTERFACE_LINK_DEPENDS "${_fork_link_order}")
elseif(SELFTEST_SANITIZER STREQUAL "")
  target_link_options(selftest_fork_link INTERFACE -static-libstdc++ -static-libgcc)
endif()
