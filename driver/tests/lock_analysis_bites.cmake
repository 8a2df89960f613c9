# Clang's lock analysis refuses the drivers' shared state touched without its lock: each
# planted fault below must fail to compile with the error named beside it, and the same
# code without the fault must compile clean (so the failures come from the analysis, not
# from the probe).
#   cmake -DCLANGXX=<clang++> -DROOT=<source root> -DWORK=<scratch folder> -P lock_analysis_bites.cmake
# Exits 77 (skipped) without clang.
foreach(var ROOT WORK)
  if(NOT ${var})
    message(FATAL_ERROR "lock_analysis_bites: ${var} is not set")
  endif()
endforeach()
if(NOT CLANGXX OR NOT EXISTS "${CLANGXX}")
  message("lock_analysis_bites: skipped, no clang++ (the analysis is clang's)")
  cmake_language(EXIT 77)
endif()
file(MAKE_DIRECTORY "${WORK}")

# Compiles `source` as the CI's lock-analysis build does; `out` gets the exit code and `log`
# the diagnostics.
function(compile name source out log)
  set(file "${WORK}/${name}.cpp")
  file(WRITE "${file}" "${source}")
  execute_process(COMMAND "${CLANGXX}" -std=c++20 -fsyntax-only -Wall -Wextra -Wshadow -Wthread-safety -Werror
                          "-I${ROOT}" "${file}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE text ERROR_VARIABLE text)
  set(${out} "${rc}" PARENT_SCOPE)
  set(${log} "${text}" PARENT_SCOPE)
endfunction()

function(expect_clean name source)
  compile(${name} "${source}" rc log)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "lock_analysis_bites: ${name} should compile clean:\n${log}")
  endif()
endfunction()

function(expect_refused name source error)
  compile(${name} "${source}" rc log)
  if(rc EQUAL 0)
    message(FATAL_ERROR "lock_analysis_bites: ${name} compiled, the analysis did not see it")
  endif()
  string(FIND "${log}" "${error}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "lock_analysis_bites: ${name} failed, but not with \"${error}\":\n${log}")
  endif()
  message(STATUS "${name}: refused (${error})")
endfunction()

# ---- our driver: a request queued after the queue's lock is let go --------------------------------
set(queue_head "#include \"driver/driver.h\"
bool Planted(VolumeDeviceExtension* extension, PIRP irp) {
    KIRQL irql;
    KeAcquireSpinLock(&extension->listLock, &irql);
    const bool open = !extension->queueClosed;
")
set(queue_tail "    if (open) KeReleaseSemaphore(&extension->requestSemaphore, IO_NO_INCREMENT, 1, FALSE);
    return open;
}
")
expect_clean(queue_under_lock "${queue_head}    if (open) extension->requestList.InsertTail(irp);
    KeReleaseSpinLock(&extension->listLock, irql);
${queue_tail}")
expect_refused(queue_after_release "${queue_head}    KeReleaseSpinLock(&extension->listLock, irql);
    if (open) extension->requestList.InsertTail(irp);
${queue_tail}" "reading variable 'requestList' requires holding spin lock 'extension->listLock'")
# The kernel's list routines take the head by address, where the analysis does not look.
expect_refused(queue_by_address "${queue_head}    KeReleaseSpinLock(&extension->listLock, irql);
    if (open) InsertTailList(&extension->requestList, &irp->Tail.Overlay.ListEntry);
${queue_tail}" "deleted operator '&'")

# ---- our driver: the table of requests served beside, walked without its lock ----------------------
set(beside_head "#include \"driver/driver.h\"
int Planted(VolumeDeviceExtension* extension) {
    int used = 0;
")
expect_clean(beside_under_lock "${beside_head}    KIRQL irql;
    KeAcquireSpinLock(&extension->listLock, &irql);
    for (int i = 0; i < VOLUME_BESIDE_MOST; ++i) used += extension->beside[i].used;
    KeReleaseSpinLock(&extension->listLock, irql);
    return used;
}
")
expect_refused(beside_without_lock "${beside_head}    for (int i = 0; i < VOLUME_BESIDE_MOST; ++i) used += extension->beside[i].used;
    return used;
}
" "reading variable 'beside' requires holding spin lock 'extension->listLock'")
# A range-for names the table once, for a reference the analysis does not follow.
expect_refused(beside_range_for "${beside_head}    for (const VolumeRange& b : extension->beside) used += b.used;
    return used;
}
" "no viable 'begin' function")

# ---- the older driver: its volume table listed without the control mutex ------------------------
set(legacy_head "#include \"legacy/driver/halvd10.cpp\"
int Planted() {
    int mounted = 0;
")
expect_clean(legacy_under_mutex "${legacy_head}    Lock(&g_ControlMutex);
    for (int d = 0; d < kDrives; ++d)
        if (g_Volumes[d] && static_cast<LegacyVolume*>(g_Volumes[d]->DeviceExtension)->mounted) ++mounted;
    Unlock(&g_ControlMutex);
    return mounted;
}
")
expect_refused(legacy_without_mutex "${legacy_head}    for (int d = 0; d < kDrives; ++d)
        if (g_Volumes[d] && static_cast<LegacyVolume*>(g_Volumes[d]->DeviceExtension)->mounted) ++mounted;
    return mounted;
}
" "reading variable 'g_Volumes' requires holding mutex 'g_ControlMutex'")
expect_refused(legacy_queue_after_release "${legacy_head}    return mounted;
}
void PlantedQueue(LegacyVolume* v, PIRP irp) {
    KIRQL irql;
    KeAcquireSpinLock(&v->queueLock, &irql);
    KeReleaseSpinLock(&v->queueLock, irql);
    v->queue.InsertTail(irp);
}
" "reading variable 'queue' requires holding spin lock 'v->queueLock'")
