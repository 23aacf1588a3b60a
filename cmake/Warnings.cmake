# The warnings we hold our own code to. Third-party headers come in through
# system include paths, so they never trip these.
#
# They are errors only where MORVELLAN_WERROR is on: the project's presets
# (and so the test command and CI) set it. A packager's plain build with
# another compiler or optimisation level must not stop on a new compiler's
# false positive (g++ 12's -Wrestrict on an inlined std::string operator+ at
# -O3 is one).
add_library(morvellan_warnings INTERFACE)
if(MSVC)
  target_compile_options(morvellan_warnings INTERFACE /W4 $<$<BOOL:${MORVELLAN_WERROR}>:/WX>)
else()
  target_compile_options(morvellan_warnings INTERFACE
    -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion
    -Wnon-virtual-dtor -Wold-style-cast -Woverloaded-virtual
    $<$<BOOL:${MORVELLAN_WERROR}>:-Werror>)
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    # Lock discipline is checked at compile time under clang.
    target_compile_options(morvellan_warnings INTERFACE -Wthread-safety)
  endif()
endif()
