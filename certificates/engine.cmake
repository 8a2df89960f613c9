# The protected-data engine and its block cipher selector. The ciphers and PBKDF2 come from
# Crypto++; the library path is the certificate library's encrypted-data object, held the
# way every certificate wrapper holds its object.
find_package(OpenSSL REQUIRED COMPONENTS Crypto) # the tests' second opinion

add_library(hv_cert_engine STATIC
  ${CMAKE_CURRENT_LIST_DIR}/engine_block_cipher_selector.cpp
  ${CMAKE_CURRENT_LIST_DIR}/engine_protected_data.cpp)
target_link_libraries(hv_cert_engine
  PUBLIC hv_cert_wrappers hv_certstore hv_shared_core hv_win32
  PRIVATE hv_cryptopp hv_legacy_md5)

hv_add_gtest(cert_engine_selector_tests LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/engine_block_cipher_selector_tests.cpp
  LIBS hv_cert_engine hv_testing hv_cryptopp OpenSSL::Crypto)
hv_add_gtest(cert_engine_protected_data_tests LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/engine_protected_data_tests.cpp
  LIBS hv_cert_engine hv_testing hv_registry hv_cryptopp OpenSSL::Crypto)
# The library path against the certificate library's object and the openssl command line.
hv_add_gtest(cert_engine_library_path_tests LABEL integration
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/engine_library_path_tests.cpp
  LIBS hv_cert_engine hv_testing hv_registry)
