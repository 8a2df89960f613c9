# The control protocol and the procedural driver client: the driver connection, service
# installation, the volume operations that need the driver and the message tables.
target_sources(hv_volume_client PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/driver_connection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/client/mount_request.cpp
  ${CMAKE_CURRENT_LIST_DIR}/volume_messages.cpp)
target_link_libraries(hv_volume_client PUBLIC hv_services hv_kernel_install)

hv_add_gtest(protocol_tests LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/protocol_tests.cpp
  LIBS hv_volume_client hv_kernel_api)
# Through a real kernel host serving the driver module, from this separate process.
hv_add_gtest(driver_connection_tests LABEL integration
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/driver_connection_tests.cpp
  LIBS hv_volume_client hv_kernel_testing hv_services
  DEPENDS Marrowin marrowin_wrong_version kernel-host)

# The command the run script starts and stops the driver's service with.
add_executable(hv-driver-service ${CMAKE_CURRENT_LIST_DIR}/service_command.cpp)
target_link_libraries(hv-driver-service PRIVATE hv_volume_client)
set_property(GLOBAL APPEND PROPERTY HV_RUN_TARGETS hv-driver-service)
