# The Debian package of the bridge (cpack -G DEB in a build folder): /usr/bin/ambla, the
# systemd unit, its options in /etc/default/ambla, the man page and the licence texts.
# CPack rather than debian/ + dpkg-buildpackage: the package comes from the very build that
# the tests ran (no second compile on CI's two cores), lands in the build folder rather than
# beside the checkout, and the arm64 one is the same build with a toolchain file;
# dpkg-shlibdeps still names the dependencies as Debian does.

# The package takes only the bridge and its files: the tests of the same build stay out of it.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
set(AMBLA_PACKAGING_DIR ${CMAKE_SOURCE_DIR}/packaging)
set(AMBLA_DOC_DIR share/doc/ambla)

install(TARGETS ambla RUNTIME DESTINATION bin)
# Debian 12 keeps system units in /lib (merged /usr or not).
install(FILES ${AMBLA_PACKAGING_DIR}/ambla.service DESTINATION /lib/systemd/system)
install(FILES ${AMBLA_PACKAGING_DIR}/ambla.default DESTINATION /etc/default RENAME ambla)
install(FILES ${AMBLA_PACKAGING_DIR}/copyright DESTINATION ${AMBLA_DOC_DIR})
install(FILES ${AMBLA_PACKAGING_DIR}/lintian-overrides DESTINATION share/lintian/overrides RENAME ambla)

# Compressed without a time stamp, so that two builds of the same sources give the same bytes.
set(AMBLA_GZIPPED ${CMAKE_BINARY_DIR}/packaging)
foreach(pair "ambla.1;ambla.1.gz" "changelog;changelog.Debian.gz")
  list(GET pair 0 source)
  list(GET pair 1 target)
  add_custom_command(
    OUTPUT ${AMBLA_GZIPPED}/${target}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${AMBLA_GZIPPED}
    COMMAND gzip -9 -n -c ${AMBLA_PACKAGING_DIR}/${source} > ${AMBLA_GZIPPED}/${target}
    DEPENDS ${AMBLA_PACKAGING_DIR}/${source}
    VERBATIM)
  list(APPEND AMBLA_GZIPPED_FILES ${AMBLA_GZIPPED}/${target})
endforeach()
add_custom_target(ambla_package_files ALL DEPENDS ${AMBLA_GZIPPED_FILES})
install(FILES ${AMBLA_GZIPPED}/ambla.1.gz DESTINATION share/man/man1)
install(FILES ${AMBLA_GZIPPED}/changelog.Debian.gz DESTINATION ${AMBLA_DOC_DIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ambla)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_WARN_ON_ABSOLUTE_INSTALL_DESTINATION OFF)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${AMBLA_ARCH})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Ambla developers <ambla@example.org>")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Bluetooth bridge for walking-pad treadmills
Ambla drives a Bluetooth Low Energy walking-pad treadmill (PitPat,
SupeRun and Deerrun families) from a web page, also from a phone whose
browser has no Web Bluetooth. The bridge serves the page over HTTP, holds
the Bluetooth link to the treadmill through BlueZ and relays its frames
to every browser over a WebSocket.
.
The package runs the bridge as the system service ambla.service.")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "bluez")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${AMBLA_PACKAGING_DIR}/postinst ${AMBLA_PACKAGING_DIR}/prerm ${AMBLA_PACKAGING_DIR}/postrm
    ${AMBLA_PACKAGING_DIR}/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
