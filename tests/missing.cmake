# cmake -DWHAT=... -DPACKAGE=... -P missing.cmake
# Stands in for tests that could not be built, so that the test run fails
# instead of passing without them.
message(FATAL_ERROR "${WHAT} is missing, so its tests were not built. "
                    "Install it (apt-get install ${PACKAGE}) and configure again.")
