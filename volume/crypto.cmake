# Ciphers, cascades and sector encryption, hashes and key derivation.
find_package(OpenSSL REQUIRED COMPONENTS Crypto)

target_sources(hv_volume_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/aes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/serpent.cpp
  ${CMAKE_CURRENT_LIST_DIR}/twofish.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ciphers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/crypto_tables.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sectors.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sha1.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rmd160.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pbkdf2.cpp)
target_link_libraries(hv_volume_core PUBLIC OpenSSL::Crypto)
# Serpent's eight-lane vectors pass between functions of this file only; GCC's note that
# the ABI for 32-byte-aligned parameters changed in GCC 4.6 concerns no caller of ours.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/serpent.cpp PROPERTIES COMPILE_OPTIONS -Wno-psabi)
endif()
# The AES tables are computed at compile time: more steps than clang allows by default.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/aes.cpp PROPERTIES COMPILE_OPTIONS "-fconstexpr-steps=100000000")
endif()

if(HV_BUILD_TESTS)
  # Crypto++ is an outside oracle for Serpent and Twofish (and a benchmark reference).
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(HV_CRYPTOPP REQUIRED IMPORTED_TARGET libcrypto++)

  hv_add_gtest(volume_crypto_ciphers_test LABEL unit
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/crypto_ciphers_test.cpp
    LIBS hv_volume_core PkgConfig::HV_CRYPTOPP)
  hv_add_gtest(volume_crypto_hashes_test LABEL unit
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/crypto_hashes_test.cpp
    LIBS hv_volume_core)
  hv_add_gtest(volume_crypto_sectors_test LABEL unit
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/crypto_sectors_test.cpp
    LIBS hv_volume_core PkgConfig::HV_CRYPTOPP)
endif()
