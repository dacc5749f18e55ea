# Writes lld's symbol order for a forking test program: first the code that a test's process runs
# between its fork and its end, then the data it writes, so that both take as few pages as they
# can. Run as: cmake -DNM=nm -DOUTPUT=file -DARCHIVES=a;b -P write_fork_order.cmake
#
# The runner's side is taken whole from the objects named below, so that a function added to one
# of them is placed without more ado; an object named here and missing from the archives (a file
# renamed or moved) stops the build. The C library's and the C++ runtime's side is named function
# by function: a name missing from a build (another C library, a renamed internal) is skipped by
# the linker, and costs a page fault, never a failure.

# The runner's objects whose code and data a test's process uses: its start after the fork, the
# run of the test and its checks, its output, its record and its end.
set(child_objects
    child_main.cpp.o child_handle.cpp.o record.cpp.o child_coverage.cpp.o process_control.cpp.o
    signal_watch.cpp.o supervised_test.cpp.o run_test.cpp.o hidden_descriptors.cpp.o
    bounded_text.cpp.o check.cpp.o line_output.cpp.o group_keeper.cpp.o)

# What a test's process calls in the C library and the C++ runtime (glibc's names, static build).
set(runtime_code
    fork __libc_fork _Fork __run_postfork_handlers __close __libc_close close __close_nocancel prctl
    __prctl getppid __getppid setpgid __setpgid send __send __libc_send open64 __libc_open64 __open64 __open64_nocancel dup2
    __dup2 getpid __getpid __libc_sigaction __sigaction sigaction pthread_sigmask __pthread_sigmask
    sigprocmask __sigprocmask on_exit __on_exit __new_exitfn clock_gettime __clock_gettime malloc
    __malloc __libc_malloc _int_malloc malloc_consolidate unlink_chunk.constprop.0 alloc_perturb
    tcache_get tcache_put free __free __libc_free cfree _int_free __memmove_avx512_unaligned_erms
    __memmove_avx_unaligned_erms __memset_avx512_unaligned_erms __memset_avx2_unaligned_erms
    __memcpy_avx512_unaligned_erms __memcpy_avx_unaligned_erms memcpy memmove memset strlen
    __strlen_avx2 __strlen_evex write __write __libc_write wait4 __wait4 waitpid __waitpid
    _IO_fflush fflush_unlocked __fflush_unlocked _IO_new_file_sync ftrylockfile __ftrylockfile
    funlockfile __funlockfile _exit exit __errno_location _Znwm _ZdlPv _ZdlPvm __cxa_begin_catch
    __cxa_end_catch _ZNSt6chrono3_V212steady_clock3nowEv)
# What it writes there.
set(runtime_data main_arena _dl_load_lock __libc_single_threaded _IO_2_1_stdout_ _IO_2_1_stderr_)

set(code)
set(data)
set(seen)
foreach(archive IN LISTS ARCHIVES)
  execute_process(COMMAND ${NM} --defined-only ${archive} OUTPUT_VARIABLE listing
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${NM} could not list ${archive}")
  endif()
  string(REPLACE "\n" ";" lines "${listing}")
  set(wanted OFF)
  foreach(line IN LISTS lines)
    if(line MATCHES "^(.+\\.o):$")
      list(FIND child_objects "${CMAKE_MATCH_1}" found)
      if(found EQUAL -1)
        set(wanted OFF)
      else()
        set(wanted ON)
        list(APPEND seen "${CMAKE_MATCH_1}")
      endif()
    elseif(wanted AND line MATCHES "^[0-9a-f]+ ([tTWi]) (.+)$")
      list(APPEND code "${CMAKE_MATCH_2}")
    elseif(wanted AND line MATCHES "^[0-9a-f]+ ([bBdDuV]) (.+)$")
      list(APPEND data "${CMAKE_MATCH_2}")
    endif()
  endforeach()
endforeach()

set(missing ${child_objects})
if(seen)
  list(REMOVE_ITEM missing ${seen})
endif()
if(missing)
  message(FATAL_ERROR "not in the runner's archives, so not laid out for forks: ${missing}")
endif()

set(order ${code} ${runtime_code} ${runtime_data} ${data})
list(REMOVE_DUPLICATES order)
list(JOIN order "\n" text)
# Written whenever an archive changed: the programs that use it are linked again then anyway.
file(WRITE ${OUTPUT} "${text}\n")
