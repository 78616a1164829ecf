# Installs the build and the library of the other kind's tree (OTHER_BUILD)
# into one fresh prefix, so that it holds the static and the shared library
# side by side, and builds the examples against the installed copy alone,
# once for each kind: through the CMake package (TONEPACK_SHARED_LIBS picks
# the kind) and through pkg-config (--static for the static one). Checks that
# each program links the kind asked for, runs them on the shipped sample and
# checks their bytes and figures against tonepack's and compare's; and that
# the static library goes into a shared object of its user's.
cmake_policy(VERSION 3.25)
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
run(${CMAKE_COMMAND} --install ${OTHER_BUILD} --prefix ${prefix} --component library)

# What the examples must match: tonepack's bytes, and compare's figures.
run(${TONEPACK} ${SOURCE_DIR}/data/sample.wav ${work}/tonepack.acm)
string(REGEX MATCH "Output file size: [0-9]+" size "${out}")
run(${COMPARE} ${work}/tonepack.acm ${SOURCE_DIR}/data/sample.wav)
string(REGEX MATCH "Max. error: [0-9]+" error "${out}")
file(SHA256 ${work}/tonepack.acm want)

# Whether the program links the shared library (or the static one, which
# leaves no trace among the libraries it needs).
function(check_kind program kind)
  execute_process(COMMAND ${READELF} --dynamic --wide ${program} OUTPUT_VARIABLE table
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${READELF} --dynamic ${program} failed")
  endif()
  if(table MATCHES "NEEDED[^\n]*libtonepack")
    set(linked shared)
  else()
    set(linked static)
  endif()
  if(NOT linked STREQUAL kind)
    message(FATAL_ERROR "${program} links the ${linked} library, not the ${kind} one")
  endif()
endfunction()

# The encoder writes tonepack's bytes and decodes them back as compare does;
# the decoder gives what compare reads.
function(check_examples dir)
  run(${dir}/wav_to_acm ${SOURCE_DIR}/data/sample.wav ${dir}/example.acm)
  set(example "${out}")
  file(SHA256 ${dir}/example.acm got)
  if(NOT want STREQUAL got)
    message(FATAL_ERROR "${dir}/wav_to_acm's ACM file differs from tonepack's")
  endif()
  if(NOT example MATCHES "${size}\n${error}\n")
    message(FATAL_ERROR "${dir}/wav_to_acm says\n${example}\nwhere tonepack and compare say ${size}, ${error}")
  endif()
  run(${dir}/acm_to_raw ${dir}/example.acm ${dir}/example.raw)
  run(${COMPARE} -acm ${dir}/example.acm -16 ${dir}/example.raw)
  if(NOT out MATCHES "Max. error: 0\n" OR NOT out MATCHES "example.raw\tRAW16\t146529 samples")
    message(FATAL_ERROR "${dir}/acm_to_raw's samples differ from compare's:\n${out}")
  endif()
endfunction()

set(ENV{PKG_CONFIG_PATH} ${prefix}/lib/pkgconfig)
foreach(kind static shared)
  # Through the CMake package, the kind asked for by name.
  if(kind STREQUAL "shared")
    set(shared ON)
  else()
    set(shared OFF)
  endif()
  set(dir ${work}/cmake-${kind})
  run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/examples -B ${dir} -G ${GENERATOR}
      -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_C_COMPILER=${CC} -DCMAKE_PREFIX_PATH=${prefix}
      -DTONEPACK_SHARED_LIBS=${shared} -DCMAKE_BUILD_TYPE=Release "-DCMAKE_C_FLAGS=${FLAGS}"
      "-DCMAKE_CXX_FLAGS=${FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${FLAGS}")
  run(${CMAKE_COMMAND} --build ${dir})
  check_kind(${dir}/wav_to_acm ${kind})
  check_kind(${dir}/acm_to_raw ${kind})
  check_examples(${dir})

  # Through pkg-config, as a C or C++ programmer builds them. Where both
  # kinds are installed the linker takes the shared library unless the
  # program is linked static as a whole, which is what --static serves;
  # the sanitizers' runtimes cannot be, so a sanitized build leaves it out.
  set(dir ${work}/pkg-config-${kind})
  file(MAKE_DIRECTORY ${dir})
  if(kind STREQUAL "shared")
    run(pkg-config --cflags --libs tonepack)
    set(link -Wl,-rpath,${prefix}/lib)
  elseif(FLAGS)
    message("pkg-config --static: a sanitized program cannot be linked static; not checked")
    continue()
  else()
    run(pkg-config --cflags --libs --static tonepack)
    set(link -static)
  endif()
  string(STRIP "${out}" flags)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  run(${CC} -std=c99 -Wall -Werror ${FLAGS} ${SOURCE_DIR}/examples/acm_to_raw.c -o ${dir}/acm_to_raw
      ${flags} ${link})
  run(${CXX} -std=c++20 -Wall -Werror ${FLAGS} ${SOURCE_DIR}/examples/wav_to_acm.cpp
      -o ${dir}/wav_to_acm ${flags} ${link})
  check_kind(${dir}/wav_to_acm ${kind})
  check_kind(${dir}/acm_to_raw ${kind})
  check_examples(${dir})
endforeach()

# Without a choice, the package gives the shared library where both are
# installed, and follows the user's BUILD_SHARED_LIBS when it is set.
foreach(choice default BUILD_SHARED_LIBS=OFF BUILD_SHARED_LIBS=ON)
  set(dir ${work}/cmake-${choice})
  set(options "")
  set(kind shared)
  if(choice STREQUAL "BUILD_SHARED_LIBS=OFF")
    set(options -DBUILD_SHARED_LIBS=OFF)
    set(kind static)
  elseif(choice STREQUAL "BUILD_SHARED_LIBS=ON")
    set(options -DBUILD_SHARED_LIBS=ON)
  endif()
  run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/examples -B ${dir} -G ${GENERATOR}
      -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_C_COMPILER=${CC} -DCMAKE_PREFIX_PATH=${prefix}
      -DCMAKE_BUILD_TYPE=Release "-DCMAKE_C_FLAGS=${FLAGS}" "-DCMAKE_CXX_FLAGS=${FLAGS}"
      "-DCMAKE_EXE_LINKER_FLAGS=${FLAGS}" ${options})
  run(${CMAKE_COMMAND} --build ${dir} --target acm_to_raw)
  check_kind(${dir}/acm_to_raw ${kind})
endforeach()

# The manual page's example, as installed, encodes the sample to a file of
# tonepack's size.
file(READ ${prefix}/share/man/man3/tonepack.3 page)
string(REGEX MATCH "\n\\.SH EXAMPLES\n.*\n\\.EX\n(.*)\n\\.EE\n" example "${page}")
string(REPLACE "\\e" "\\" example "${CMAKE_MATCH_1}")
if(NOT example MATCHES "int main")
  message(FATAL_ERROR "no example found in tonepack.3")
endif()
file(WRITE ${work}/to_acm.c "${example}\n")
run(pkg-config --cflags --libs tonepack)
string(STRIP "${out}" flags)
separate_arguments(flags UNIX_COMMAND "${flags}")
run(${CC} -std=c99 -Wall -Werror ${FLAGS} ${work}/to_acm.c -o ${work}/to_acm ${flags}
    -Wl,-rpath,${prefix}/lib)
run(${work}/to_acm ${SOURCE_DIR}/data/sample.wav ${work}/to_acm.acm)
file(SIZE ${work}/to_acm.acm bytes)
if(NOT size STREQUAL "Output file size: ${bytes}" OR NOT out STREQUAL "${bytes} bytes\n")
  message(FATAL_ERROR "the manual page's example wrote ${bytes} bytes and said '${out}', where tonepack says ${size}")
endif()

# The static library is position-independent: all of it links into a
# shared object.
run(${CC} -shared ${FLAGS} -o ${work}/whole.so -Wl,--whole-archive ${prefix}/lib/libtonepack.a
    -Wl,--no-whole-archive -lstdc++ -lm -pthread)
file(REMOVE_RECURSE ${work})
