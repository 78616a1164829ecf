# Fails when the analysis library holds a fused multiply-add, which would round
# the filter sums differently from machine to machine, or when it holds none
# of the code this check looks through, so that it would prove nothing. Run
# with -DOBJDUMP=, -DLIBRARY= and -DPROCESSOR= (x86_64, aarch64 or s390x).
execute_process(COMMAND ${OBJDUMP} -d --no-show-raw-insn ${LIBRARY}
                OUTPUT_VARIABLE code RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} could not read ${LIBRARY}")
endif()
if(PROCESSOR MATCHES "x86_64|AMD64")
  set(expected "ymm")  # the 256-bit path
  set(fused_forms "vfn?m(add|sub)")
elseif(PROCESSOR MATCHES "aarch64")
  set(expected "[ \t]fmul[ \t]")
  set(fused_forms "[ \t](fn?m(add|sub)|fml[as])[ \t]")
elseif(PROCESSOR MATCHES "s390x")
  set(expected "[ \t]mdbr[ \t]")
  set(fused_forms "[ \t](m[as][de]br?|wfn?m[as][ds]b|vfn?m[as])[ \t]")
else()
  message(FATAL_ERROR "no check for processor ${PROCESSOR}")
endif()
if(NOT code MATCHES "${expected}")
  message(FATAL_ERROR "none of the code looked through (${expected}) in ${LIBRARY}")
endif()
string(REGEX MATCH "[^\n]*${fused_forms}[^\n]*" fused "${code}")
if(fused)
  message(FATAL_ERROR "fused multiply-add in ${LIBRARY}: ${fused}")
endif()
