# Read by cpack before it builds a package. A .deb whose shared-library
# dependencies could not be computed would install on a machine that lacks
# the libraries the daemon links, so refuse to build it instead of letting
# CPackDeb fall back to the hand-written Depends alone.
if(CPACK_GENERATOR STREQUAL "DEB" AND CPACK_DEBIAN_PACKAGE_SHLIBDEPS)
  find_program(_kestrova_shlibdeps dpkg-shlibdeps)
  find_program(_kestrova_file file)
  if(NOT _kestrova_shlibdeps OR NOT _kestrova_file)
    message(FATAL_ERROR
      "kestrova-transport: the package's shared-library dependencies need "
      "dpkg-shlibdeps (package dpkg-dev) and file (package file); install "
      "them: apt-get install dpkg-dev file")
  endif()
endif()
