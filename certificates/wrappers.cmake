# The certificate library's wrappers, with the date value and safe array they use.
add_library(hv_cert_wrappers STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/cert_datetime.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/cert_safearray.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/cert_object.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/cert_details.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/cert_certificate.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/cert_store.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/cert_envelope.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/cert_signing.cpp)
target_link_libraries(hv_cert_wrappers PUBLIC hv_certstore hv_shared_core hv_ui_resources)

hv_add_gtest(cert_values_tests LABEL unit
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/cert_datetime_tests.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/cert_safearray_tests.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/cert_additions_tests.cpp
  LIBS hv_cert_wrappers)

hv_add_gtest(cert_wrappers_tests LABEL integration
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/cert_wrappers_tests.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/cert_messages_tests.cpp
  LIBS hv_cert_wrappers hv_testing)
