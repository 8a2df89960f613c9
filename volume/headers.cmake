# Volume headers, the random pool and the formatting of new volumes.
target_sources(hv_volume_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/container_io.cpp
  ${CMAKE_CURRENT_LIST_DIR}/format.cpp
  ${CMAKE_CURRENT_LIST_DIR}/header.cpp
  ${CMAKE_CURRENT_LIST_DIR}/random_pool.cpp)

# The pool's input hooks as a Qt application event filter. Kept out of the volume core,
# which the driver module links and which must not depend on Qt; the volume core's user
# interface binding registers them in every program and library that carries the core.
find_package(Qt6 COMPONENTS Core Gui QUIET)
if(Qt6_FOUND)
  add_library(hv_volume_qthooks STATIC ${CMAKE_CURRENT_LIST_DIR}/pool_hooks_qt.cpp)
  target_link_libraries(hv_volume_qthooks PUBLIC hv_volume_core Qt6::Core Qt6::Gui)
endif()

hv_add_gtest(pool_tests LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/pool_tests.cpp
  LIBS hv_volume_core)
hv_add_gtest(pool_hooks_qt_tests LABEL ui QT
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/pool_hooks_qt_tests.cpp
  LIBS hv_volume_qthooks)
hv_add_gtest(header_tests LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/header_tests.cpp
  LIBS hv_volume_client hv_testing)
hv_add_gtest(format_layout_tests LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/format_layout_tests.cpp
  LIBS hv_volume_core)
hv_add_gtest(format_volume_tests LABEL integration
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/format_volume_tests.cpp
  LIBS hv_volume_client hv_testing)
