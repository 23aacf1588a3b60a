# Run by the build (see Layers.cmake): fails when a file of LIBRARY
# includes a header of one of our folders that LIBRARY did not declare.
#   FILES    a file listing the library's sources and headers, one a line
#   ALLOWED  comma-separated folders it may include: its own and its DEPENDS
#   FOLDERS  comma-separated folders of every library, to tell ours apart
#            from outside headers and from the folder's own relative ones
#   STAMP    touched when all is well
cmake_policy(VERSION 3.25)
string(REPLACE "," ";" allowed "${ALLOWED}")
string(REPLACE "," ";" folders "${FOLDERS}")
# Longest folder first, so "server/store/x.h" belongs to server/store and
# not to server.
set(sorted "")
foreach(folder IN LISTS folders)
  string(LENGTH "${folder}" length)
  math(EXPR key "1000 - ${length}")
  list(APPEND sorted "${key}|${folder}")
endforeach()
list(SORT sorted)

file(STRINGS "${FILES}" files)
set(faults "")
foreach(file IN LISTS files)
  if(NOT EXISTS "${file}")
    continue()
  endif()
  file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*$" "\\1" header "${line}")
    set(owner "")
    foreach(entry IN LISTS sorted)
      string(REGEX REPLACE "^[0-9]+\\|" "" folder "${entry}")
      string(FIND "${header}" "${folder}/" at)
      if(at EQUAL 0)
        set(owner "${folder}")
        break()
      endif()
    endforeach()
    if(owner AND NOT owner IN_LIST allowed)
      list(APPEND faults "  ${file}: includes \"${header}\" from ${owner}/")
    endif()
  endforeach()
endforeach()

if(faults)
  string(REPLACE ";" "\n" text "${faults}")
  message(FATAL_ERROR
    "${LIBRARY} reaches folders it does not declare:\n${text}\n"
    "Either the dependency runs the wrong way (move the code) or the folder's "
    "CMakeLists.txt must name the library in DEPENDS.")
endif()
file(TOUCH "${STAMP}")
