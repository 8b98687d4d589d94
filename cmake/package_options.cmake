# Read by cpack for each package it builds.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_CUSTOM_INSTALL_VARIABLES BODYWELD_DEBIAN_LAYOUT=ON)
endif()
