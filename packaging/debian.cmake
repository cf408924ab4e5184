# The Debian package, made by CPack's DEB generator from the install rules (scripts/package drives it). One
# package, velmaro: the tool, the JNI library with its header, pkg-config and CMake files, the jars, the man page
# and the bash completion (docs/building.md says why one). Its dependencies come from dpkg-shlibdeps.
set(VELMARO_PACKAGE_MAINTAINER "Velmaro maintainers <maintainers@users.noreply.c-seed-67e82b46.example>"
    CACHE STRING "The Maintainer field of the Debian package")
set(VELMARO_PACKAGE_REVISION 1 CACHE STRING "The Debian revision of the package's version")
# Written by scripts/package from the project's version and git log; without it the package has no changelog.
set(VELMARO_DEBIAN_CHANGELOG "" CACHE FILEPATH "A gzipped Debian changelog to install as changelog.Debian.gz")

include(GNUInstallDirs)
set(VELMARO_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/velmaro)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/copyright DESTINATION ${VELMARO_DOC_DIR})
# The pages velmaro(1) names: the tool's and the container's.
install(FILES ${PROJECT_SOURCE_DIR}/docs/tool.md ${PROJECT_SOURCE_DIR}/docs/container.md DESTINATION ${VELMARO_DOC_DIR})
if(VELMARO_DEBIAN_CHANGELOG)
  install(FILES ${VELMARO_DEBIAN_CHANGELOG} DESTINATION ${VELMARO_DOC_DIR} RENAME changelog.Debian.gz)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velmaro)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${VELMARO_PACKAGE_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Blowfish-CBC messages and file containers of the VelmaroJni library")
# CPack puts the summary first and indents these lines itself.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "The velmaro tool encrypts and decrypts messages with Blowfish in CBC mode,
writes and reads the library's encrypted file container and lists the .apk
files under a directory, byte for byte as the Android application's native
library does, with no Java virtual machine.

The package also holds that library, libVelmaroJni.so, with its C header,
pkg-config and CMake files, and the Java class's jar with its sources and
Javadoc.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${VELMARO_PACKAGE_REVISION})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The library is the package's own: dpkg-shlibdeps must not look for another package that provides it.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/jni)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The loader's cache is rebuilt once per dpkg run, through the trigger, for the library in /usr/lib/<multiarch>.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/debian/triggers)
set(CPACK_STRIP_FILES ON)
include(CPack)
