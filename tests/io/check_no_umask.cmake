# Fails when the platform layer calls umask, or when nm lists none of the calls
# it is known to make (fchmod, open), so that this check would prove nothing.
execute_process(COMMAND ${NM} -u ${LIBRARY} OUTPUT_VARIABLE calls RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} could not read ${LIBRARY}")
endif()
if(NOT calls MATCHES "U fchmod\n" OR NOT calls MATCHES "U open(64)?\n")
  message(FATAL_ERROR "no call of fchmod and open listed in ${LIBRARY}")
endif()
if(calls MATCHES "U umask\n")
  message(FATAL_ERROR "${LIBRARY} calls umask")
endif()
