# Installs the build into a fresh prefix and builds the examples against the
# installed copy alone: the C decoder through pkg-config, the C++ encoder
# through find_package. Runs them on the shipped sample and checks their
# bytes and figures against tonepack's and compare's.
set(work ${BUILD_DIR}/consumer-test)
file(REMOVE_RECURSE ${work})
set(prefix ${work}/prefix)
macro(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${ARGN}\nfailed (${status}):\n${out}\n${err}")
  endif()
endmacro()
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

# The C example, as a C programmer builds it.
set(ENV{PKG_CONFIG_PATH} ${prefix}/lib/pkgconfig)
run(pkg-config --cflags --libs --static tonepack)
string(STRIP "${out}" flags)
separate_arguments(flags UNIX_COMMAND "${flags}")
run(${CC} -std=c99 -Wall -Werror ${FLAGS} ${SOURCE_DIR}/examples/acm_to_raw.c -o ${work}/acm_to_raw
    ${flags} -Wl,-rpath,${prefix}/lib)

# The C++ example, through the CMake package.
run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/examples -B ${work}/examples -G ${GENERATOR}
    -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_C_COMPILER=${CC} -DCMAKE_PREFIX_PATH=${prefix}
    -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS=${FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${FLAGS}")
run(${CMAKE_COMMAND} --build ${work}/examples)

# The encoder writes tonepack's bytes and decodes them back as compare does.
run(${TONEPACK} ${SOURCE_DIR}/data/sample.wav ${work}/tonepack.acm)
set(packed "${out}")
run(${COMPARE} ${work}/tonepack.acm ${SOURCE_DIR}/data/sample.wav)
set(compared "${out}")
run(${work}/examples/wav_to_acm ${SOURCE_DIR}/data/sample.wav ${work}/example.acm)
set(example "${out}")
file(SHA256 ${work}/tonepack.acm want)
file(SHA256 ${work}/example.acm got)
if(NOT want STREQUAL got)
  message(FATAL_ERROR "the C++ example's ACM file differs from tonepack's")
endif()
string(REGEX MATCH "Output file size: [0-9]+" size "${packed}")
string(REGEX MATCH "Max. error: [0-9]+" error "${compared}")
if(NOT example MATCHES "${size}\n${error}\n")
  message(FATAL_ERROR "the example says\n${example}\nwhere tonepack and compare say ${size}, ${error}")
endif()

# The decoder gives what compare reads.
run(${work}/acm_to_raw ${work}/example.acm ${work}/example.raw)
run(${COMPARE} -acm ${work}/example.acm -16 ${work}/example.raw)
if(NOT out MATCHES "Max. error: 0\n" OR NOT out MATCHES "example.raw\tRAW16\t146529 samples")
  message(FATAL_ERROR "the C example's samples differ from compare's:\n${out}")
endif()
file(REMOVE_RECURSE ${work})
