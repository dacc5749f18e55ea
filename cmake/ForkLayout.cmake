# The layout of a program whose tests each run in a forked process of their own.
#
# A forked child shares the program's pages until it writes one, and maps every page of code it
# runs anew: on Linux a fork copies no page table entries of a file's mapping, so each 64 KiB
# window of code the child touches costs it a page fault, and each page of data it writes a copy.
# Linked statically (-static-pie, which keeps address randomisation) and with the code a test's
# process runs gathered in one place (-ffunction-sections and lld's symbol order), a test's
# process touches a few windows instead of one or more in each shared library. The list of what a
# test's process runs is taken from the runner's objects at build time (write_fork_order.cmake).
#
# Release builds with g++ only: a sanitizer needs its shared runtime, coverage its own exit path,
# and Debian's libc++ has no static PIE archive. Where lld is missing the program is linked as
# before, with the static C++ runtime alone.
option(SELFTEST_FORK_LAYOUT "Link forking test programs statically, the tests' code gathered" ON)
find_program(SELFTEST_LLD NAMES ld.lld)
set(SELFTEST_USE_FORK_LAYOUT OFF)
if(SELFTEST_FORK_LAYOUT AND CMAKE_BUILD_TYPE STREQUAL "Release" AND SELFTEST_SANITIZER STREQUAL ""
   AND NOT SELFTEST_COVERAGE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND SELFTEST_LLD
   AND NOT CMAKE_CXX_FLAGS MATCHES "-stdlib=libc\\+\\+")
  set(SELFTEST_USE_FORK_LAYOUT ON)
  # Every function and object in a section of its own, so that the linker can place each.
  add_compile_options(-ffunction-sections -fdata-sections)
elseif(SELFTEST_FORK_LAYOUT AND CMAKE_BUILD_TYPE STREQUAL "Release" AND NOT SELFTEST_LLD)
  message(STATUS "ld.lld not found: test programs are linked without the fork layout")
endif()

# Links `target`, a program that forks a process for each test, with the layout above where it
# applies, and otherwise with the static C++ runtime (fewer shared objects for each child to map).
function(selftest_link_for_forks target)
  if(NOT SELFTEST_USE_FORK_LAYOUT)
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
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
            -P ${PROJECT_SOURCE_DIR}/cmake/write_fork_order.cmake
    DEPENDS ${libraries} ${PROJECT_SOURCE_DIR}/cmake/write_fork_order.cmake
    COMMENT "Listing the code a test's process runs, for ${target}"
    VERBATIM)
  add_custom_target(${target}_symbol_order DEPENDS ${order})
  add_dependencies(${target} ${target}_symbol_order)
  # -static-pie links the C++ runtime and libgcc statically already; with -static-libgcc beside it
  # the program would start without its relocations done.
  target_link_options(${target} PRIVATE -static-pie -fuse-ld=lld LINKER:--symbol-ordering-file=${order}
                      LINKER:--no-warn-symbol-ordering)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${order})
endfunction()
