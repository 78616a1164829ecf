# Builds the library alone, in the kind (static or shared) that the build
# tree under test does not make, with the same compilers, build type and
# instrumentation, so that the install tests can put both kinds into one
# prefix. A second run rebuilds only what changed.
cmake_policy(VERSION 3.25)
if(KIND STREQUAL "shared")
  set(shared ON)
else()
  set(shared OFF)
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${TREE} -G ${GENERATOR}
                        -DCMAKE_BUILD_TYPE=${BUILD_TYPE} -DCMAKE_CXX_COMPILER=${CXX}
                        -DCMAKE_C_COMPILER=${CC} -DBUILD_SHARED_LIBS=${shared} -DBUILD_TESTING=OFF
                        -DTONEPACK_SANITIZE=${SANITIZE} -DTONEPACK_FUZZING=${FUZZING}
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "configuring the ${KIND} library failed (${status}):\n${out}\n${err}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${TREE} --target tonepack_library
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "building the ${KIND} library failed (${status}):\n${out}\n${err}")
endif()
