# tinyxml2 comes from Debian: the -dev package on Linux; on the Windows cross
# build, Debian's source package, fetched at configure time and compiled
# here with the cross compiler (never committed).
if(WIN32)
  set(MORVELLAN_SOURCE_CACHE ${CMAKE_BINARY_DIR}/src)
  execute_process(
    COMMAND ${CMAKE_SOURCE_DIR}/scripts/fetch-tinyxml2-source ${MORVELLAN_SOURCE_CACHE}
    RESULT_VARIABLE fetched)
  file(GLOB tinyxml2_dir LIST_DIRECTORIES true ${MORVELLAN_SOURCE_CACHE}/tinyxml2-*)
  if(NOT fetched EQUAL 0 OR NOT EXISTS "${tinyxml2_dir}/tinyxml2.cpp")
    message(FATAL_ERROR "tinyxml2 sources could not be fetched (scripts/fetch-tinyxml2-source)")
  endif()
  add_library(tinyxml2_static STATIC ${tinyxml2_dir}/tinyxml2.cpp)
  target_include_directories(tinyxml2_static SYSTEM PUBLIC ${tinyxml2_dir})
  add_library(tinyxml2::tinyxml2 ALIAS tinyxml2_static)
else()
  find_package(tinyxml2 REQUIRED)
endif()
