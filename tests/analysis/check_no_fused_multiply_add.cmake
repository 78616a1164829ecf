# Fails when the analysis library holds a fused multiply-add, which would round
# the filter sums differently from machine to machine, or when it holds no
# 256-bit code at all, so that this check would prove nothing about that path.
execute_process(COMMAND ${OBJDUMP} -d --no-show-raw-insn ${LIBRARY}
                OUTPUT_VARIABLE code RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} could not read ${LIBRARY}")
endif()
if(NOT code MATCHES "ymm")
  message(FATAL_ERROR "no 256-bit vector code in ${LIBRARY}")
endif()
string(REGEX MATCH "[^\n]*vfn?m(add|sub)[^\n]*" fused "${code}")
if(fused)
  message(FATAL_ERROR "fused multiply-add in ${LIBRARY}: ${fused}")
endif()
