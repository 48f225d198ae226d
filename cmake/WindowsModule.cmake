# WindowsModule.cmake: the module as the 32-bit DLL IMGDEFL.OVW, included by the
# top-level CMakeLists.txt in the Windows build (toolchain-i686-mingw.cmake).
#  - one export, VorMain at ordinal 1, in an export directory naming the module
#    imgdefl.ovn (filter/imgdefl.def);
#  - the runtime's services imported from vordfltn.dll by ordinal only, through
#    an import library that dlltool makes from host/runtime/vordfltn.def;
#  - the string table and version block of resources/imgdefl.rc.
set_target_properties(imgdefl PROPERTIES PREFIX "" OUTPUT_NAME IMGDEFL SUFFIX .OVW)
target_sources(imgdefl PRIVATE ${PROJECT_SOURCE_DIR}/filter/imgdefl.def)

# The resources are compiled by hand rather than as an RC source of the target:
# the project's warning options apply to every language, and windres takes none
# of them. The preprocessor finds version.h where CMake made it.
set(IMGDEFL_RC ${PROJECT_SOURCE_DIR}/resources/imgdefl.rc)
set(IMGDEFL_RES ${CMAKE_CURRENT_BINARY_DIR}/imgdefl_resources.o)
add_custom_command(OUTPUT ${IMGDEFL_RES}
  COMMAND ${CMAKE_RC_COMPILER} --input-format=rc --output-format=coff
          -I ${PROJECT_BINARY_DIR}/generated -I ${PROJECT_SOURCE_DIR} -i ${IMGDEFL_RC} -o ${IMGDEFL_RES}
  DEPENDS ${IMGDEFL_RC} ${PROJECT_BINARY_DIR}/generated/resources/version.h
  COMMENT "Compiling the module's string table and version block"
  VERBATIM)

# Import by ordinal: with NONAME entries in the .def, dlltool writes an import
# library whose every service is bound to vordfltn.dll by number (objdump shows
# 80000001 and so on); -k drops the @argbytes from the names it would import.
set(IMGDEFL_RUNTIME_DEF ${PROJECT_SOURCE_DIR}/host/runtime/vordfltn.def)
set(IMGDEFL_RUNTIME_IMPLIB ${CMAKE_CURRENT_BINARY_DIR}/libvordfltn_ordinals.a)
add_custom_command(OUTPUT ${IMGDEFL_RUNTIME_IMPLIB}
  COMMAND ${CMAKE_DLLTOOL} -k -d ${IMGDEFL_RUNTIME_DEF} -l ${IMGDEFL_RUNTIME_IMPLIB}
  DEPENDS ${IMGDEFL_RUNTIME_DEF}
  COMMENT "Making the by-ordinal import library of vordfltn.dll"
  VERBATIM)
add_custom_target(imgdefl_windows_inputs DEPENDS ${IMGDEFL_RES} ${IMGDEFL_RUNTIME_IMPLIB})
add_dependencies(imgdefl imgdefl_windows_inputs)

# -static-libgcc/-static-libstdc++: the DLL must not need libgcc_s_dw2-1.dll or
# libstdc++-6.dll. --kill-at exports VorMain, not VorMain@16. No time stamp and
# a fixed image base make the bytes the same on every build.
target_link_options(imgdefl PRIVATE -static-libgcc -static-libstdc++ -Wl,--kill-at
                    -Wl,--no-insert-timestamp,--disable-auto-image-base)
target_link_libraries(imgdefl PRIVATE ${IMGDEFL_RES} ${IMGDEFL_RUNTIME_IMPLIB})
# Beside vordfltn.dll and the test host, where the Windows loader looks first.
set_target_properties(imgdefl PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
