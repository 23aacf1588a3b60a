# Warnings are errors on our own code. Third-party headers come in through
# system include paths, so they never trip these.
add_library(morvellan_warnings INTERFACE)
if(MSVC)
  target_compile_options(morvellan_warnings INTERFACE /W4 /WX)
else()
  target_compile_options(morvellan_warnings INTERFACE
    -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion
    -Wnon-virtual-dtor -Wold-style-cast -Woverloaded-virtual -Werror)
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    # Lock discipline is checked at compile time under clang.
    target_compile_options(morvellan_warnings INTERFACE -Wthread-safety)
  endif()
endif()
