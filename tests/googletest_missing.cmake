# Stands in for the unit tests when GoogleTest was not found, so that the
# test run fails instead of passing without them.
message(FATAL_ERROR "GoogleTest is missing, so the unit tests were not built. "
                    "Install it (apt-get install libgtest-dev) and configure again.")
