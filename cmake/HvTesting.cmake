# Test registration shared by every module.
#   hv_add_gtest(<name> LABEL unit|integration|ui SOURCES ... [LIBS ...] [QT] [TIMEOUT s])
# Each test binary links hv_testing, whose main gives every test its own HV_ROOT sandbox;
# QT tests get a main that creates a QApplication on the offscreen platform.
if(HV_BUILD_TESTS)
  enable_testing()
  find_package(GTest REQUIRED)
endif()

function(hv_add_gtest name)
  if(NOT HV_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "QT" "LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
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
  add_test(NAME ${name} COMMAND ${name})
  set(_env "QT_QPA_PLATFORM=offscreen")
  if(HV_SANITIZE)
    list(APPEND _env "ASAN_OPTIONS=halt_on_error=1"
                     "UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1")
  endif()
  set_tests_properties(${name} PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "${_env}")
endfunction()
