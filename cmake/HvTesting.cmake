# Test registration shared by every module.
#   hv_add_gtest(<name> LABEL unit|integration|ui SOURCES ... [LIBS ...] [DEPENDS ...] [QT] [DESKTOP] [TIMEOUT s]
#                [SHARDS n])
# Each test binary links hv_testing, whose main gives every test its own HV_ROOT sandbox;
# QT tests get a main that creates a QApplication on the offscreen platform; DESKTOP ones
# (QT implied) run on an X server of their own with a window manager, for what only a real
# desktop shows. DEPENDS names
# what the test runs or loads without linking it (the kernel host, the driver module, the
# resource libraries).
# SHARDS n splits a long program in the sanitizer builds (HV_SANITIZE, HV_TSAN), where it runs
# several times slower: it is registered as n tests <name>/1 .. <name>/n, each running every
# n-th test case (GoogleTest's GTEST_TOTAL_SHARDS and GTEST_SHARD_INDEX), which ctest -j runs
# side by side. Only for programs whose cases share nothing outside their own sandboxes (no
# fixed path, port or device of the machine). The ordinary build keeps one test per program.
#
# Tests are registered unconditionally, in whatever order the folders come; what they need
# is checked once every folder is in (hv_finish_tests). In the whole tree a test whose
# library or program no folder defines stops the configuration, so a test can never drop
# out of CI unnoticed; a partial tree (HV_SUBDIRS) leaves such tests out and says which.
if(HV_BUILD_TESTS)
  enable_testing()
  find_package(GTest REQUIRED)
endif()

function(hv_add_gtest name)
  if(NOT HV_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "QT;DESKTOP" "LABEL;TIMEOUT;SHARDS" "SOURCES;LIBS;DEPENDS" ${ARGN})
  if(T_DESKTOP)
    set(T_QT ON)
  endif()
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  # The limit only catches a hang: a sanitizer's build runs the same test several times slower
  # (ThreadSanitizer most), and a busy machine slower still.
  if(HV_TSAN)
    math(EXPR T_TIMEOUT "${T_TIMEOUT} * 3")
  elseif(HV_SANITIZE)
    math(EXPR T_TIMEOUT "${T_TIMEOUT} * 2")
  endif()
  add_executable(${name} ${T_SOURCES})
  if(T_QT)
    target_link_libraries(${name} PRIVATE hv_testing_qt_main)
  else()
    target_link_libraries(${name} PRIVATE hv_testing_main)
  endif()
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock)
  target_compile_definitions(${name} PRIVATE HV_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                             HV_BINARY_DIR="${PROJECT_BINARY_DIR}")
  if(T_DESKTOP)
    target_link_libraries(${name} PRIVATE hv_testing_x11)
    set(_env "HV_TEST_DESKTOP=1")
  else()
    set(_env "QT_QPA_PLATFORM=offscreen")
  endif()
  if(HV_SANITIZE)
    list(APPEND _env "ASAN_OPTIONS=halt_on_error=1"
                     "UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1"
                     "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/cmake/lsan.supp")
  endif()
  if(HV_TSAN)
    # Also read by the programs a test starts (the kernel host inherits the environment).
    list(APPEND _env
      "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=${PROJECT_SOURCE_DIR}/cmake/tsan.supp")
  endif()
  set(_shards 1)
  if(T_SHARDS GREATER 1 AND (HV_SANITIZE OR HV_TSAN))
    set(_shards ${T_SHARDS})
  endif()
  foreach(shard RANGE 1 ${_shards})
    set(_test ${name})
    set(_test_env ${_env})
    if(_shards GREATER 1)
      set(_test ${name}/${shard})
      math(EXPR _index "${shard} - 1")
      list(APPEND _test_env GTEST_TOTAL_SHARDS=${_shards} GTEST_SHARD_INDEX=${_index})
    endif()
    add_test(NAME ${_test} COMMAND ${name})
    # 77 is what a test left out of a partial tree answers (hv_finish_tests).
    set_tests_properties(${_test} PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT}
      ENVIRONMENT "${_test_env}" SKIP_RETURN_CODE 77)
  endforeach()
  # What must be a target of the tree: our libraries (hv_*) and everything it runs. System
  # libraries (dl, pthread) and imported targets (with "::") are the linker's business.
  set(_needs ${T_DEPENDS})
  foreach(lib IN LISTS T_LIBS)
    if(lib MATCHES "^hv_")
      list(APPEND _needs ${lib})
    endif()
  endforeach()
  if(T_QT)
    list(APPEND _needs hv_testing_qt_main)
  endif()
  set_property(GLOBAL APPEND PROPERTY HV_TESTS ${name})
  set_property(GLOBAL PROPERTY HV_TEST_NEEDS_${name} ${_needs})
  set_property(GLOBAL PROPERTY HV_TEST_DEPENDS_${name} ${T_DEPENDS})
endfunction()

# After every folder: each test's libraries and programs exist, and what it runs is built
# first.
function(hv_finish_tests)
  get_property(_tests GLOBAL PROPERTY HV_TESTS)
  foreach(test IN LISTS _tests)
    get_property(_needs GLOBAL PROPERTY HV_TEST_NEEDS_${test})
    set(_missing)
    foreach(need IN LISTS _needs)
      if(NOT TARGET ${need})
        list(APPEND _missing ${need})
      endif()
    endforeach()
    if(_missing)
      if(HV_SUBDIRS)
        message(STATUS "test ${test} left out of this partial tree: it needs ${_missing}")
        # Not built; run through a stand-in that says so and counts as skipped.
        list(JOIN _missing " " _names)
        set_target_properties(${test} PROPERTIES EXCLUDE_FROM_ALL ON
          CROSSCOMPILING_EMULATOR "sh;-c;echo 'left out of this partial tree, it needs ${_names}' && exit 77;--")
      else()
        message(FATAL_ERROR "test ${test} needs ${_missing}, which no folder of the tree defines")
      endif()
    else()
      get_property(_depends GLOBAL PROPERTY HV_TEST_DEPENDS_${test})
      if(_depends)
        add_dependencies(${test} ${_depends})
      endif()
    endif()
  endforeach()
endfunction()

# Fuzz targets: hv_add_fuzz_target(<name> SOURCES ... [LIBS ...] [TIMEOUT s] [RSS_MB mb])
# A target defines LLVMFuzzerTestOneInput (and may define LLVMFuzzerInitialize). Its corpus
# is committed beside it, in tests/fuzz/<name> (small inputs, and every finding once fixed).
# With HV_FUZZ (clang) it is a libFuzzer program: run it on a copy of its corpus to fuzz,
#   <name> -timeout=<TIMEOUT> -rss_limit_mb=<RSS_MB> <work corpus> tests/fuzz/<name>
# Otherwise it links our replay driver, and the unit test <name> runs it over the corpus
# under per-input time and memory limits (CI runs it under the sanitizers too).
# (HV_FUZZ itself, and the instrumentation of everything the targets link, is set in
# HvHardening.cmake.)

function(hv_add_fuzz_target name)
  if(NOT HV_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(F "" "TIMEOUT;RSS_MB" "SOURCES;LIBS" ${ARGN})
  if(NOT F_TIMEOUT)
    set(F_TIMEOUT 10)
  endif()
  if(NOT F_RSS_MB)
    set(F_RSS_MB 1024)
  endif()
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS} hv_testing)
  if(HV_FUZZ)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  else()
    target_link_libraries(${name} PRIVATE hv_fuzz_replay)
  endif()
  set(_corpus ${CMAKE_CURRENT_SOURCE_DIR}/tests/fuzz/${name})
  # The replay of the corpus holds each input to ten times its target's time, in every build:
  # the limit catches an input that runs away (a loop, a cost that grows past all bounds), not
  # one a loaded machine or the sanitizers slow down (a page that takes 2 s alone took more
  # than 5 s beside the other tests at load 25). How fast an input is belongs to the
  # benchmarks; the replay says its slowest.
  math(EXPR _replay_timeout "${F_TIMEOUT} * 10")
  if(HV_FUZZ)
    add_test(NAME ${name} COMMAND ${name} -runs=0 -timeout=${_replay_timeout} -rss_limit_mb=${F_RSS_MB} ${_corpus})
  else()
    add_test(NAME ${name} COMMAND ${name} -timeout=${_replay_timeout} -rss_limit_mb=${F_RSS_MB} ${_corpus})
  endif()
  set(_env "QT_QPA_PLATFORM=offscreen")
  if(HV_SANITIZE OR HV_FUZZ)
    # A small quarantine: freed memory held back for the checks counts as resident too.
    list(APPEND _env "ASAN_OPTIONS=halt_on_error=1:quarantine_size_mb=32"
                     "UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1"
                     "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/cmake/lsan.supp")
  endif()
  set_tests_properties(${name} PROPERTIES LABELS unit TIMEOUT 900 ENVIRONMENT "${_env}")
  set_property(GLOBAL APPEND PROPERTY HV_FUZZ_TARGETS ${name})
endfunction()
