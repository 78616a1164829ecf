# The programs on the public API see no header of the library's internals:
# every #include of their sources names a public header (include/), one of
# the program's own folder or one of programs/cli. Run with
#   -DSOURCE_DIR=<project> -DFOLDERS=<folder;...> (folders under programs/)
#   -DALLOWED=<file;...>   (headers under src/ still allowed, as "io/x.h")
# Fails naming each include that breaks the rule.
cmake_policy(VERSION 3.25)
set(broken "")
set(scanned 0)
foreach(folder ${FOLDERS})
  file(GLOB_RECURSE sources RELATIVE ${SOURCE_DIR}
       ${SOURCE_DIR}/programs/${folder}/*.h ${SOURCE_DIR}/programs/${folder}/*.hpp
       ${SOURCE_DIR}/programs/${folder}/*.cpp ${SOURCE_DIR}/programs/${folder}/*.c)
  if(NOT sources)
    message(FATAL_ERROR "no sources under programs/${folder}")
  endif()
  foreach(source ${sources})
    math(EXPR scanned "${scanned} + 1")
    file(STRINGS ${SOURCE_DIR}/${source} lines REGEX "^[ \t]*#[ \t]*include")
    foreach(line ${lines})
      if(line MATCHES "^[ \t]*#[ \t]*include[ \t]*[\"<]([^\">]+)[\">]")
        set(header ${CMAKE_MATCH_1})
      else()
        list(APPEND broken "${source}: an include the check cannot read: ${line}")
        continue()
      endif()
      if(line MATCHES "include[ \t]*<")
        # A system header, unless it names one of the project's own.
        if(EXISTS ${SOURCE_DIR}/src/${header} OR EXISTS ${SOURCE_DIR}/programs/${header})
          list(APPEND broken "${source}: <${header}> is the project's, not the system's")
        endif()
        continue()
      endif()
      if(EXISTS ${SOURCE_DIR}/include/${header}
         OR EXISTS ${SOURCE_DIR}/programs/${folder}/${header}
         OR header MATCHES "^${folder}/" AND EXISTS ${SOURCE_DIR}/programs/${header}
         OR header MATCHES "^cli/" AND EXISTS ${SOURCE_DIR}/programs/${header})
        continue()
      endif()
      list(FIND ALLOWED ${header} allowed_at)
      if(allowed_at GREATER -1)
        continue()
      endif()
      list(APPEND broken "${source}: \"${header}\" is neither public, the program's own nor cli's")
    endforeach()
  endforeach()
endforeach()
if(broken)
  list(JOIN broken "\n  " text)
  message(FATAL_ERROR "headers out of bounds:\n  ${text}")
endif()
message("${scanned} sources of ${FOLDERS} include public, own or cli headers only")
