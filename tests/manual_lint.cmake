# cmake -DPAGE=bodyweld.1 -P manual_lint.cmake
# Both formatters must read the manual page without a word of complaint.
find_program(GROFF groff)
find_program(MANDOC mandoc)
if(NOT GROFF OR NOT MANDOC)
  message(FATAL_ERROR "The manual page is checked with groff and mandoc: apt-get install groff-base mandoc")
endif()
foreach(check IN ITEMS "${GROFF};-man;-ww;-z" "${MANDOC};-T;lint")
  execute_process(COMMAND ${check} ${PAGE} OUTPUT_VARIABLE said ERROR_VARIABLE said RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR NOT said STREQUAL "")
    list(JOIN check " " command)
    message(FATAL_ERROR "${command} ${PAGE} (status ${status}):\n${said}")
  endif()
endforeach()
