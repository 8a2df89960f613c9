# Crypto++ for the suite's own code: `hv_cryptopp`. Linked from its archive where Debian
# ships one, so a program brings only the parts it calls (a few ciphers and hashes) instead of
# mapping and relocating the whole shared library, with all its static constructors, at every
# start: the shredder engine often starts in a process of its own for one short run. Its symbols
# stay private to each program or library that links it (never exported), so two copies in one
# process never bind to each other. Without the archive, the shared library serves.
find_package(PkgConfig REQUIRED)
pkg_check_modules(HV_CRYPTOPP_PC REQUIRED IMPORTED_TARGET libcrypto++)
find_library(HV_CRYPTOPP_ARCHIVE NAMES libcrypto++.a PATHS ${HV_CRYPTOPP_PC_LIBRARY_DIRS} NO_DEFAULT_PATH)
add_library(hv_cryptopp INTERFACE)
if(HV_CRYPTOPP_ARCHIVE)
  if(HV_CRYPTOPP_PC_INCLUDE_DIRS)
    target_include_directories(hv_cryptopp SYSTEM INTERFACE ${HV_CRYPTOPP_PC_INCLUDE_DIRS})
  endif()
  target_link_libraries(hv_cryptopp INTERFACE ${HV_CRYPTOPP_ARCHIVE})
  target_link_options(hv_cryptopp INTERFACE "LINKER:--exclude-libs,libcrypto++.a")
else()
  target_link_libraries(hv_cryptopp INTERFACE PkgConfig::HV_CRYPTOPP_PC)
endif()
