# The layout of a program whose tests each run in a forked process of their own.
#
# A forked child shares the program's pages until it writes one, and maps every page of code it
# runs anew: on Linux a fork copies no page table entries of a file's mapping, so each 64 KiB
# window of code the child touches costs it a page fault, and each page of data it writes a copy.
# Linked statically (-static-pie, which keeps address randomisation) and with the code a test's
# process runs gathered in one place (-ffunction-sections and lld's symbol order), a test's
# process touches a few windows instead of one or more in each shared library. What a test's
# process runs is listed at build time from the runner's objects (write_fork_order.cmake).
#
# Plain Release builds with g++ only: a sanitizer needs its shared runtime, coverage and link-time
# optimisation their own link, and Debian's libc++ has no static PIE archive. A probe links and
# runs a small threaded program the same way first; where lld is missing or the probe fails, the
# programs are linked as before, with the static C++ runtime alone.
set(SELFTEST_FORK_LAYOUT_DIR ${CMAKE_CURRENT_LIST_DIR})
option(SELFTEST_FORK_LAYOUT "Link forking test programs statically, the tests' code gathered" ON)
find_program(SELFTEST_LLD NAMES ld.lld)
set(SELFTEST_USE_FORK_LAYOUT OFF)
if(SELFTEST_FORK_LAYOUT AND CMAKE_BUILD_TYPE STREQUAL "Release" AND SELFTEST_SANITIZER STREQUAL ""
   AND NOT SELFTEST_COVERAGE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU"
   AND NOT CMAKE_INTERPROCEDURAL_OPTIMIZATION
   AND NOT CMAKE_CXX_FLAGS MATCHES "-stdlib=libc\\+\\+|-flto|-fsanitize|--coverage|-fprofile")
  if(NOT SELFTEST_LLD)
    message(STATUS "ld.lld not found: test programs are linked without the fork layout")
  else()
    include(CheckCXXSourceRuns)
    set(CMAKE_REQUIRED_FLAGS -fPIE)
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
    unset(CMAKE_REQUIRED_FLAGS)
    unset(CMAKE_REQUIRED_LINK_OPTIONS)
    if(SELFTEST_STATIC_PIE_RUNS)
      set(SELFTEST_USE_FORK_LAYOUT ON)
      # Position-independent code for a PIE (most distributions' default), and every function and
      # object in a section of its own, so that the linker can place each.
      add_compile_options(-fPIE -ffunction-sections -fdata-sections)
    else()
      message(STATUS "a static PIE does not link or run here: no fork layout")
    endif()
  endif()
endif()

# Links `target`, a program that forks a process for each test, with the layout above where it
# applies; otherwise, outside sanitizer builds, with the static C++ runtime (fewer shared objects
# for each child to map).
function(selftest_link_for_forks target)
  if(NOT SELFTEST_USE_FORK_LAYOUT)
    if(SELFTEST_SANITIZER STREQUAL "")
      target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
    endif()
    return()
  endif()
  set(order ${CMAKE_CURRENT_BINARY_DIR}/${target}.symbol-order)
  set(libraries runner_process runner_core runner_api)
  set(archives)
  foreach(library IN LISTS libraries)
    list(APPEND archives $<TARGET_FILE:${library}>)
  endforeach()
  add_custom_command(
    OUTPUT ${order}
    COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DOUTPUT=${order} "-DARCHIVES=${archives}"
            -P ${SELFTEST_FORK_LAYOUT_DIR}/write_fork_order.cmake
    DEPENDS ${libraries} ${SELFTEST_FORK_LAYOUT_DIR}/write_fork_order.cmake
    COMMENT "Listing the code a test's process runs, for ${target}"
    VERBATIM)
  add_custom_target(${target}_symbol_order DEPENDS ${order})
  add_dependencies(${target} ${target}_symbol_order)
  # -static-pie links the C++ runtime and libgcc statically already; -static-libgcc beside it makes
  # a program that crashes at start, its relocations never applied.
  target_link_options(${target} PRIVATE -static-pie -fuse-ld=lld
                      LINKER:--symbol-ordering-file=${order} LINKER:--no-warn-symbol-ordering)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${order})
endfunction()
