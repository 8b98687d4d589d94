# cmake -DMANDOC=... -DPAGE=bodyweld.1 -DHTML=bodyweld.html -P man_to_html.cmake
execute_process(COMMAND ${MANDOC} -T html ${PAGE} OUTPUT_FILE ${HTML} COMMAND_ERROR_IS_FATAL ANY)
