# Smartcard settings, checks and password derivation, over the certificate wrappers, the
# protected-data engine, the token layer and the shared services (settings, policy, forms).
find_package(OpenSSL 3 REQUIRED)

# The smartcard and certificate-check settings alone (no UI), which the document library's
# certificate checks read too.
add_library(hv_cert_settings STATIC ${CMAKE_CURRENT_LIST_DIR}/smartcard_settings.cpp)
target_link_libraries(hv_cert_settings PUBLIC hv_shared_core)

add_library(hv_cert_smartcard STATIC
  ${CMAKE_CURRENT_LIST_DIR}/profile_store.cpp
  ${CMAKE_CURRENT_LIST_DIR}/secret_prompt.cpp
  ${CMAKE_CURRENT_LIST_DIR}/smartcard_session.cpp)
target_link_libraries(hv_cert_smartcard
  PUBLIC hv_cert_settings hv_cert_wrappers hv_cert_engine hv_shared hv_shared_core hv_smartcard hv_mount_records
  PRIVATE OpenSSL::Crypto)

hv_add_gtest(cert_smartcard_settings_tests LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/smartcard_settings_tests.cpp
  LIBS hv_cert_smartcard hv_registry)
hv_add_gtest(cert_profile_store_tests LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/profile_store_tests.cpp
  LIBS hv_cert_smartcard hv_registry hv_testing)
hv_add_gtest(cert_smartcard_session_tests LABEL integration QT
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/smartcard_session_tests.cpp
  LIBS hv_cert_smartcard hv_smartcard_testing hv_ui_testing hv_registry
  DEPENDS HVRes)
