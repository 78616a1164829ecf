# Installs the build tree, and the library component of the other kind's
# tree (OTHER_BUILD) beside it, into a fresh prefix and checks the programs,
# both kinds of the library with their package files, and the manual pages,
# the comparator under its install name; then configures (only) a tree with
# the comparator installed as compare and checks that rule.
cmake_policy(VERSION 3.25)
set(prefix ${BUILD_DIR}/install-layout-test)
file(REMOVE_RECURSE ${prefix})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix}
                RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${status}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --install ${OTHER_BUILD} --prefix ${prefix}
                        --component library
                RESULT_VARIABLE status OUTPUT_VARIABLE installed)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install ${OTHER_BUILD} --component library failed: ${status}")
endif()
# The library component holds no program, nor its page.
if(installed MATCHES "/bin/|/man1/")
  message(FATAL_ERROR "the library component installs more than the library:\n${installed}")
endif()
foreach(f bin/tonepack bin/toneunpack bin/tonecompare share/man/man1/tonepack.1
          share/man/man1/toneunpack.1 share/man/man1/tonecompare.1 share/man/man3/tonepack.3
          include/tonepack/tonepack.h include/tonepack/tonepack.hpp
          lib/libtonepack.a lib/libtonepack.so lib/libtonepack.so.1 lib/libtonepack.so.1.0.0
          lib/pkgconfig/tonepack.pc lib/cmake/tonepack/tonepackConfig.cmake
          lib/cmake/tonepack/tonepackConfigVersion.cmake
          lib/cmake/tonepack/tonepack-static-targets.cmake
          lib/cmake/tonepack/tonepack-shared-targets.cmake)
  if(NOT EXISTS ${prefix}/${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()
foreach(f bin/compare share/man/man1/compare.1)
  if(EXISTS ${prefix}/${f})
    message(FATAL_ERROR "installed under the name another package uses: ${f}")
  endif()
endforeach()
execute_process(COMMAND ${prefix}/bin/tonecompare --version OUTPUT_VARIABLE version)
if(NOT version MATCHES "^tonecompare v1.0 beta \\(tonepack ")
  message(FATAL_ERROR "tonecompare --version printed: ${version}")
endif()
file(READ ${prefix}/share/man/man1/tonecompare.1 page)
if(NOT page MATCHES "\\.TH TONECOMPARE 1" OR page MATCHES "@")
  message(FATAL_ERROR "tonecompare.1 is not named for tonecompare")
endif()
file(READ ${prefix}/share/man/man3/tonepack.3 page)
if(NOT page MATCHES "\\.TH TONEPACK 3" OR NOT page MATCHES "BR tonecompare \\(1\\)" OR page MATCHES "@")
  message(FATAL_ERROR "tonepack.3 is not the library's page, or names the comparator wrongly")
endif()
file(REMOVE_RECURSE ${prefix})

set(other ${BUILD_DIR}/install-layout-test-build)
file(REMOVE_RECURSE ${other})
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${other} -G ${GENERATOR}
                        -DCMAKE_CXX_COMPILER=${CXX} -DBUILD_TESTING=OFF
                        -DTONEPACK_INSTALL_COMPARE_AS_COMPARE=ON
                RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "configuring with TONEPACK_INSTALL_COMPARE_AS_COMPARE failed")
endif()
file(READ ${other}/programs/compare/cmake_install.cmake rules)
file(READ ${other}/man/cmake_install.cmake pages)
file(REMOVE_RECURSE ${other})
if(NOT rules MATCHES "RENAME \"compare\"" OR NOT pages MATCHES "/compare\\.1\"")
  message(FATAL_ERROR "with the option the comparator is not installed as compare:\n${rules}\n${pages}")
endif()
