# One static library per source folder, and a build that refuses a
# dependency its folder did not declare.
#
#   morvellan_library(<name>
#     [SOURCES <file>...]        # none: a header-only (INTERFACE) library
#     [DEPENDS <name>...]        # our own libraries this folder may include
#     [LIBRARIES <target>...]    # outside libraries, linked PUBLIC
#     [PRIVATE_LIBRARIES <target>...])
#
# <name> is the folder's path below the source root with "/" turned into
# "_" (game, server_store); the CMake target is morvellan_<name>. Headers
# are included by their path from the source root ("game/game_state.h").
#
# Every library's sources and headers are read at build time: a quoted
# include of another folder's header that DEPENDS does not name fails the
# build with the file, the line and the folder it reached. A folder may use
# only what it names, not what its dependencies bring along, so the
# declared list is the whole truth about a folder. At configure time the
# declared dependencies must form no cycle.

set(MORVELLAN_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
set_property(GLOBAL PROPERTY MORVELLAN_LIBRARIES "")

function(morvellan_library name)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "" "SOURCES;DEPENDS;LIBRARIES;PRIVATE_LIBRARIES")
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "morvellan_library(${name}): unknown arguments ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  set(target morvellan_${name})
  file(RELATIVE_PATH folder ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" expected ${folder})
  if(NOT expected STREQUAL name)
    message(FATAL_ERROR "morvellan_library(${name}) is declared in ${folder}; name it ${expected}")
  endif()

  if(ARG_SOURCES)
    add_library(${target} STATIC ${ARG_SOURCES})
    set(scope PUBLIC)
  else()
    add_library(${target} INTERFACE)
    set(scope INTERFACE)
  endif()
  target_include_directories(${target} ${scope} ${CMAKE_SOURCE_DIR} ${MORVELLAN_GENERATED_DIR})
  target_link_libraries(${target} ${scope} morvellan_warnings Threads::Threads)
  foreach(dependency IN LISTS ARG_DEPENDS)
    target_link_libraries(${target} ${scope} morvellan_${dependency})
  endforeach()
  if(ARG_LIBRARIES)
    target_link_libraries(${target} ${scope} ${ARG_LIBRARIES})
  endif()
  if(ARG_PRIVATE_LIBRARIES)
    if(NOT ARG_SOURCES)
      message(FATAL_ERROR "morvellan_library(${name}): a header-only library has no private libraries")
    endif()
    target_link_libraries(${target} PRIVATE ${ARG_PRIVATE_LIBRARIES})
  endif()

  set_property(GLOBAL APPEND PROPERTY MORVELLAN_LIBRARIES ${name})
  set_property(GLOBAL PROPERTY MORVELLAN_FOLDER_${name} ${folder})
  set_property(GLOBAL PROPERTY MORVELLAN_DEPENDS_${name} ${ARG_DEPENDS})
endfunction()

# Called once, after every folder has declared its library: checks the
# graph for cycles and attaches the include check to each library.
function(morvellan_check_layers)
  get_property(names GLOBAL PROPERTY MORVELLAN_LIBRARIES)
  set(folders "")
  foreach(name IN LISTS names)
    get_property(folder GLOBAL PROPERTY MORVELLAN_FOLDER_${name})
    list(APPEND folders ${folder})
    get_property(depends GLOBAL PROPERTY MORVELLAN_DEPENDS_${name})
    foreach(dependency IN LISTS depends)
      if(NOT dependency IN_LIST names)
        message(FATAL_ERROR "morvellan_${name} depends on morvellan_${dependency}, which no folder declares")
      endif()
    endforeach()
  endforeach()

  # Peel off libraries whose dependencies are all peeled; what cannot be
  # peeled sits on a cycle or above one.
  set(left ${names})
  set(done "")
  set(progress TRUE)
  while(left AND progress)
    set(progress FALSE)
    foreach(name IN LISTS left)
      get_property(depends GLOBAL PROPERTY MORVELLAN_DEPENDS_${name})
      set(ready TRUE)
      foreach(dependency IN LISTS depends)
        if(NOT dependency IN_LIST done)
          set(ready FALSE)
        endif()
      endforeach()
      if(ready)
        list(APPEND done ${name})
        list(REMOVE_ITEM left ${name})
        set(progress TRUE)
      endif()
    endforeach()
  endwhile()
  if(left)
    message(FATAL_ERROR "library dependencies form a cycle among: ${left}")
  endif()

  foreach(name IN LISTS names)
    get_property(folder GLOBAL PROPERTY MORVELLAN_FOLDER_${name})
    get_property(depends GLOBAL PROPERTY MORVELLAN_DEPENDS_${name})
    set(allowed ${folder})
    foreach(dependency IN LISTS depends)
      get_property(dependency_folder GLOBAL PROPERTY MORVELLAN_FOLDER_${dependency})
      list(APPEND allowed ${dependency_folder})
    endforeach()
    # The folder's own files, without those of a library in a folder below.
    file(GLOB_RECURSE files CONFIGURE_DEPENDS
         ${CMAKE_SOURCE_DIR}/${folder}/*.h ${CMAKE_SOURCE_DIR}/${folder}/*.cpp
         ${CMAKE_SOURCE_DIR}/${folder}/*.h.in)
    foreach(other IN LISTS folders)
      if(NOT other STREQUAL folder)
        string(FIND "${other}/" "${folder}/" at)
        if(at EQUAL 0)
          list(FILTER files EXCLUDE REGEX "^${CMAKE_SOURCE_DIR}/${other}/")
        endif()
      endif()
    endforeach()
    set(list_file ${CMAKE_BINARY_DIR}/layers/${name}.files)
    string(REPLACE ";" "\n" content "${files}")
    file(WRITE ${list_file}.tmp "${content}\n")
    file(COPY_FILE ${list_file}.tmp ${list_file} ONLY_IF_DIFFERENT)
    set(stamp ${CMAKE_BINARY_DIR}/layers/${name}.checked)
    string(REPLACE ";" "," allowed_arg "${allowed}")
    string(REPLACE ";" "," folders_arg "${folders}")
    add_custom_command(
      OUTPUT ${stamp}
      COMMAND ${CMAKE_COMMAND} -DLIBRARY=morvellan_${name} -DFILES=${list_file}
              "-DALLOWED=${allowed_arg}" "-DFOLDERS=${folders_arg}" -DSTAMP=${stamp}
              -P ${CMAKE_SOURCE_DIR}/cmake/CheckIncludes.cmake
      DEPENDS ${files} ${list_file} ${CMAKE_SOURCE_DIR}/cmake/CheckIncludes.cmake
      COMMENT "Checking the includes of morvellan_${name}"
      VERBATIM)
    add_custom_target(morvellan_${name}_layers DEPENDS ${stamp})
    add_dependencies(morvellan_${name} morvellan_${name}_layers)
  endforeach()
endfunction()
