# Layers.cmake: imgdefl_layer(TARGET FOLDER [EXPORTS header...]), the include
# folders of one layer. TARGET's own sources see every header of FOLDER
# (PRIVATE); the targets that link TARGET see only the headers it exports
# (PUBLIC, or INTERFACE for a library of headers alone): all of FOLDER's when
# EXPORTS is left out, none when it is given empty. FOLDER may be "" for a
# layer that owns no folder and only exports single headers from the folders
# of their concerns (the bottom layer). Each is a folder of the
# build that holds symbolic links to the headers under their source paths, so
# an include keeps its spelling ("deflate/block_encoder.h") and an include
# against the order of the layers fails to compile ("fatal error:
# zstream/engine.h: No such file or directory") instead of waiting for a review.
function(imgdefl_layer target folder)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "EXPORTS")
  set(own "")
  if(NOT folder STREQUAL "")
    file(GLOB_RECURSE own RELATIVE ${PROJECT_SOURCE_DIR} CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${folder}/*.h)
  endif()
  if(NOT DEFINED arg_EXPORTS AND NOT "EXPORTS" IN_LIST arg_KEYWORDS_MISSING_VALUES)
    set(arg_EXPORTS ${own})
  endif()
  set(root ${PROJECT_BINARY_DIR}/layers/${target})
  file(REMOVE_RECURSE ${root})
  foreach(kind private public)
    if(kind STREQUAL private)
      set(headers ${own})
    else()
      set(headers ${arg_EXPORTS})
    endif()
    file(MAKE_DIRECTORY ${root}/${kind})
    foreach(header IN LISTS headers)
      if(NOT EXISTS ${PROJECT_SOURCE_DIR}/${header})
        message(FATAL_ERROR "${target} exports ${header}, which does not exist")
      endif()
      get_filename_component(dir ${root}/${kind}/${header} DIRECTORY)
      file(MAKE_DIRECTORY ${dir})
      file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${header} ${root}/${kind}/${header} SYMBOLIC)
    endforeach()
  endforeach()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL INTERFACE_LIBRARY)
    target_include_directories(${target} INTERFACE ${root}/public)
  else()
    target_include_directories(${target} PRIVATE ${root}/private PUBLIC ${root}/public)
  endif()
endfunction()
