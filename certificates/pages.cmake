# The smartcard pages and store sheet, the certificate viewer, and the start-up of the
# certificates library (sheet objects, prompts, forms, the login check's page, the viewer).
find_package(OpenSSL 3 REQUIRED)
find_package(Qt6 REQUIRED COMPONENTS Widgets)

add_library(hv_cert_pages STATIC
  ${CMAKE_CURRENT_LIST_DIR}/sheet_objects.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cert_viewer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/smartcard_profile_page.cpp
  ${CMAKE_CURRENT_LIST_DIR}/smart_cert_sheet.cpp)
target_link_libraries(hv_cert_pages
  PUBLIC hv_cert_smartcard hv_shared hv_lists hv_controls
  PRIVATE hv_smartcard OpenSSL::Crypto Qt6::Widgets)

hv_add_gtest(cert_sheet_objects_tests LABEL ui QT
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/sheet_objects_tests.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/secret_prompt_tests.cpp
  LIBS hv_cert_pages hv_ui_testing)
hv_add_gtest(cert_pages_tests LABEL integration QT
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/smartcard_pages_tests.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/cert_viewer_tests.cpp
  LIBS hv_cert_pages hv_smartcard_testing hv_ui_testing hv_registry hv_testing
  DEPENDS HVRes)
