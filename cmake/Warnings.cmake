# Warnings as errors everywhere; product code also without exceptions and RTTI.
if(MSVC)
  add_compile_options(/W4 /WX)
else()
  add_compile_options(-Wall -Wextra -Wshadow -Wcast-qual -Wformat=2 -Werror)
endif()

function(imgdefl_product_flags target)
  if(NOT MSVC)
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti>)
  endif()
endfunction()
