# WindowsRuntime.cmake: the runtime stand-in as vordfltn.dll, included by
# host/runtime/CMakeLists.txt in the 32-bit Windows build. The five services sit
# at the host's ordinals (vordfltn.def); the test controls are exported by name.
set_target_properties(vordfltn PROPERTIES PREFIX "" OUTPUT_NAME vordfltn)
target_sources(vordfltn PRIVATE ${PROJECT_SOURCE_DIR}/host/runtime/vordfltn.def)
# --kill-at: the stdcall services are exported as HostAlloc, not HostAlloc@8.
# -static takes libgcc, libstdc++ and winpthread (std::mutex) into the DLL, so
# that it needs nothing beyond the system DLLs; the last two options make the
# bytes the same on every build.
target_link_options(vordfltn PRIVATE -static -Wl,--kill-at -Wl,--no-insert-timestamp,--disable-auto-image-base)
# Beside the module and the test host, where the Windows loader looks first.
set_target_properties(vordfltn PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
