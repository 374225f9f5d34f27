# Every test binary runs each of its cases in fresh IPC, mount and network
# namespaces (see tests/isolate), so the fixed global names of the system
# (segments, the logging queue, UDP port 500) never collide between tests.
#
# Logging queues of 1000 messages count against one per-user limit of queue
# memory that namespaces do not separate (RLIMIT_MSGQUEUE: about seven such
# queues for root). Binaries whose cases create one (every case that starts
# rtframe) say FRAMEWORK_QUEUE and take a slot of the "mqueue" resource
# declared in tests/resources.json, so a parallel run never exceeds it.
#
# Binaries whose cases run all their code in the test process (no program
# started) say IN_PROCESS: they carry the label "in_process", which the
# ThreadSanitizer build of scripts/test runs, and are collected in the target
# in_process_tests.
#
# ENV: NAME=VALUE settings that the binary runs with, inside its namespaces.
set(CELL_ISOLATE ${CMAKE_SOURCE_DIR}/tests/isolate)
# Binaries that say DRIVE_CELL (they imply FRAMEWORK_QUEUE) start a whole
# drive cell per case: rtframe, the drive simulator and axmand, each with a
# real-time thread on every 1 ms tick, and axmand's 100 ms framework
# watchdog. They also take a slot of the "drive_cells" resource: more such
# cells at once on two processors hold one of them past its watchdog. A
# processor that the host holds past that watchdog ends axmand as designed: a
# case that failed so is inconclusive, reported as a skip (their main,
# tests/support/inconclusive_main.cpp, exits with status 77). INCONCLUSIVE
# gives another binary that main, for cases that mark themselves so.
#
# Binaries that say HOST_REPORT print, at each failed assertion, what the
# host took of the processors while the case ran (tests/support/host_report):
# their cases wait a millisecond for a slave's reply.
#
# Binaries that say TWO_BOARDS run under tests/isolate_pair instead: a second
# board in namespaces of its own, joined by a veth pair; each of their cases
# starts an rtframe on both boards and takes two "mqueue" slots.
set(CELL_ISOLATE_PAIR ${CMAKE_SOURCE_DIR}/tests/isolate_pair)

function(cell_add_gtest target)
  cmake_parse_arguments(ARG "FRAMEWORK_QUEUE;DRIVE_CELL;IN_PROCESS;TWO_BOARDS;SERIAL;INCONCLUSIVE;HOST_REPORT" "" "SOURCES;LIBS;ENV"
                        ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_precompile_headers(${target} REUSE_FROM cell_test_pch)
  if(ARG_DRIVE_CELL)
    set(ARG_INCONCLUSIVE TRUE)
  endif()
  if(ARG_INCONCLUSIVE)
    set(main cell::inconclusive_main)
  else()
    set(main GTest::gtest_main)
  endif()
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock ${main})
  if(ARG_HOST_REPORT)
    target_link_libraries(${target} PRIVATE cell::host_report)
  endif()
  if(ARG_TWO_BOARDS)
    set(emulator ${CELL_ISOLATE_PAIR})
  else()
    set(emulator ${CELL_ISOLATE})
  endif()
  if(ARG_ENV)
    list(APPEND emulator env ${ARG_ENV})
  endif()
  set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR "${emulator}")
  set(properties TIMEOUT 300)
  if(ARG_TWO_BOARDS)
    list(APPEND properties RESOURCE_GROUPS "mqueue:2")
  elseif(ARG_DRIVE_CELL)
    list(APPEND properties RESOURCE_GROUPS "mqueue:1,drive_cells:1")
  elseif(ARG_FRAMEWORK_QUEUE)
    list(APPEND properties RESOURCE_GROUPS "mqueue:1")
  endif()
  if(ARG_INCONCLUSIVE)
    list(APPEND properties SKIP_RETURN_CODE 77)
  endif()
  # Cases that hold a real-time cycle of a millisecond run alone: a fully
  # loaded machine delays that cycle past what the bus tolerates. Their label
  # "alone" lets scripts/test run them after all the others. A discovered
  # case takes one label only, so they are not also "in_process".
  if(ARG_SERIAL AND ARG_IN_PROCESS)
    message(FATAL_ERROR "cell_add_gtest(${target}): SERIAL and IN_PROCESS exclude each other")
  endif()
  if(ARG_SERIAL)
    list(APPEND properties RUN_SERIAL TRUE LABELS alone)
  endif()
  if(ARG_IN_PROCESS)
    list(APPEND properties LABELS in_process)
    set_property(GLOBAL APPEND PROPERTY CELL_IN_PROCESS_TESTS ${target})
  endif()
  if(CELL_SANITIZE_THREAD)
    list(APPEND properties ENVIRONMENT "TSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/tsan.supp second_deadlock_stack=1")
  endif()
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
endfunction()
