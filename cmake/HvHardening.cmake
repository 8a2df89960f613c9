# Compiler and linker flags every target gets: the warnings the house keeps at zero, the
# hardening a security product ships with, and two opt-in build kinds for CI.
#   HV_HARDEN   (ON)  fortified libc calls, strong stack protector, full RELRO, PIE
#   HV_WERROR   (OFF) warnings are errors (CI turns it on)
#   HV_SANITIZE (OFF) AddressSanitizer + UndefinedBehaviorSanitizer, stopping at the first finding
#   HV_TSAN     (OFF) ThreadSanitizer, over the tests of code with worker threads (CI runs them)
#                     (it cannot be combined with HV_SANITIZE)
#   HV_FUZZ     (OFF) clang only: AddressSanitizer + UndefinedBehaviorSanitizer with libFuzzer's
#                     coverage, for the fuzz targets (CI builds a small tree with it for the
#                     document library's: HV_SUBDIRS names the folders that target links)
#   HV_THREAD_SAFETY (OFF) clang only: -Wthread-safety, the lock annotations of
#                     platform/win32/thread_safety.h checked (CI builds both drivers and the
#                     kernel host so, with warnings as errors)
option(HV_HARDEN "Build with _FORTIFY_SOURCE, stack protector and full RELRO" ON)
option(HV_WERROR "Treat compiler warnings as errors" OFF)
option(HV_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(HV_TSAN "Build with ThreadSanitizer" OFF)
option(HV_FUZZ "Build with libFuzzer coverage, AddressSanitizer and UndefinedBehaviorSanitizer (clang)" OFF)
option(HV_THREAD_SAFETY "Check the lock annotations with -Wthread-safety (clang)" OFF)
if(HV_SANITIZE AND HV_TSAN)
  message(FATAL_ERROR "HV_SANITIZE and HV_TSAN cannot be combined")
endif()
if(HV_FUZZ AND (HV_SANITIZE OR HV_TSAN OR NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang"))
  message(FATAL_ERROR "HV_FUZZ needs clang (CC=clang CXX=clang++) and stands alone")
endif()

add_compile_options(-Wall -Wextra -Wformat=2)
# A name that hides another, a base class deleted through a pointer without a virtual
# destructor, and an overload that hides the base's: each reads as one thing and does another.
add_compile_options(-Wshadow $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor> $<$<COMPILE_LANGUAGE:CXX>:-Woverloaded-virtual>)
if(HV_THREAD_SAFETY)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "HV_THREAD_SAFETY needs clang (CC=clang CXX=clang++)")
  endif()
  add_compile_options(-Wthread-safety)
endif()
# Branches and conditions that repeat each other, and logical operators between equal or
# constant operands: each has hidden a fault here. GCC only; clang (the fuzz tree) lacks them.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(-Wduplicated-branches -Wduplicated-cond -Wlogical-op)
endif()
if(HV_WERROR)
  add_compile_options(-Werror)
endif()

if(HV_HARDEN)
  include(CheckPIESupported)
  check_pie_supported()
  add_compile_options(-fstack-protector-strong)
  # Fortified calls need the optimiser, and ASan replaces the same calls with its own checks.
  if(NOT HV_SANITIZE AND NOT HV_FUZZ)
    add_compile_options($<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE>
                        $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
  endif()
  add_link_options(LINKER:-z,relro,-z,now)
endif()

if(HV_SANITIZE)
  set(_hv_sanitize -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  # The instrumentation hides initialisations from GCC's flow analysis (false alarms in
  # <regex> and <functional>); the ordinary build keeps the warning.
  add_compile_options(${_hv_sanitize} -Wno-maybe-uninitialized)
  add_link_options(${_hv_sanitize})
endif()

if(HV_FUZZ)
  set(_hv_fuzz -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_compile_options(${_hv_fuzz} -fsanitize=fuzzer-no-link)
  add_link_options(${_hv_fuzz})
endif()

if(HV_TSAN)
  set(_hv_tsan -fsanitize=thread -fno-omit-frame-pointer)
  add_compile_options(${_hv_tsan} -Wno-maybe-uninitialized)
  add_link_options(${_hv_tsan})
endif()
