# install.cmake: what `cmake --install` puts into a prefix (the shared library with its soname
# links, the header, pkg-config and CMake package files, orvik-stamp and its man page, the
# licence) and the Debian packages cpack makes from it. The static core library stays in the
# build tree: it is for the tests, the fuzzers and the benchmarks only.
# Libraries go to PREFIX/lib unless asked otherwise (-DCMAKE_INSTALL_LIBDIR=lib64, ...), also
# for a /usr prefix on a multiarch system, so every install has the same layout.
set(CMAKE_INSTALL_LIBDIR lib CACHE PATH "Object code libraries (lib)")
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(ORVIK_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/orvik)
set(ORVIK_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# orvik-stamp is linked with the core library; linking the C++ runtime in too keeps its run-time
# needs at libc and libm, like the shared library's, so a package of it needs libc6 alone.
target_link_options(orvik-stamp PRIVATE -static-libstdc++ -static-libgcc)

# Components: runtime (the shared library), dev (header, linker name, package files), tools.
install(TARGETS orvik EXPORT orvikTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/orvik.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
install(TARGETS orvik-stamp RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
install(FILES ${PROJECT_SOURCE_DIR}/man/orvik-stamp.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)

# pkg-config: the prefix is found relative to the .pc file, so a moved install still works.
file(RELATIVE_PATH ORVIK_PC_TO_PREFIX
     "/orvik-prefix/${ORVIK_PKGCONFIG_DIR}" "/orvik-prefix")
string(REGEX REPLACE "/$" "" ORVIK_PC_TO_PREFIX "${ORVIK_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/orvik.pc.in ${PROJECT_BINARY_DIR}/orvik.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/orvik.pc DESTINATION ${ORVIK_PKGCONFIG_DIR} COMPONENT dev)

# CMake package: orvik::orvik, compatible within one major version.
install(EXPORT orvikTargets NAMESPACE orvik:: DESTINATION ${ORVIK_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/orvikConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/orvikConfig.cmake
                              INSTALL_DESTINATION ${ORVIK_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/orvikConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/orvikConfig.cmake ${PROJECT_BINARY_DIR}/orvikConfigVersion.cmake
        DESTINATION ${ORVIK_CMAKE_DIR} COMPONENT dev)

# The licence: share/doc/orvik/LICENSE in a plain install; each Debian package carries it as
# its own share/doc/<package>/copyright instead (those copies are installed only when cpack asks
# for their component).
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/orvik
        COMPONENT licence)
set(ORVIK_DEB_NAMES runtime liborvik1 dev liborvik-dev tools orvik-tools)
foreach(component runtime dev tools)
    list(FIND ORVIK_DEB_NAMES ${component} at)
    math(EXPR at "${at} + 1")
    list(GET ORVIK_DEB_NAMES ${at} package)
    install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package}
            RENAME copyright COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()

# Debian packages: liborvik1 (the library), liborvik-dev (for building against it) and
# orvik-tools (orvik-stamp, which has the library linked in and needs only libc6).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orvik)
set(CPACK_PACKAGE_VENDOR "the orvik developers")
set(CPACK_PACKAGE_CONTACT "the orvik developers <orvik@localhost>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_COMPONENTS_ALL runtime dev tools)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

set(CPACK_COMPONENT_DEV_DEPENDS runtime)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME liborvik1)
set(CPACK_DEBIAN_DEV_PACKAGE_NAME liborvik-dev)
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME orvik-tools)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION text)
# Debian descriptions: a synopsis line, then the long text.
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
    "library that stamps text, dates and pictures onto PDF pages
liborvik stamps a text of one or more lines, the current date and time or a
PNG/JPEG picture onto the pages of existing PDF files, through a plain C
interface. It needs nothing at run time but the C library.")
set(CPACK_DEBIAN_DEV_DESCRIPTION
    "library that stamps text, dates and pictures onto PDF pages - development files
The header, the linker name and the pkg-config and CMake package files for
building programs with liborvik.")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION
    "command that stamps text, dates and pictures onto PDF pages
orvik-stamp puts a text, the current date and time or a PNG/JPEG picture onto
the pages of a PDF file from the shell.")

# The library package states its soname for dpkg-shlibdeps; cpack adds the ldconfig calls.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY "=")

# The libc6 version both binaries need is read from their symbol versions when cpack runs, so
# the dependency follows the build machine's C library instead of a number written down here.
set(ORVIK_DEB_BINARIES "$<TARGET_FILE:orvik>;$<TARGET_FILE:orvik-stamp>")
configure_file(${PROJECT_SOURCE_DIR}/cmake/cpack-options.cmake.in
               ${PROJECT_BINARY_DIR}/cpack-options.cmake.gen @ONLY)
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/cpack-options.cmake
     INPUT ${PROJECT_BINARY_DIR}/cpack-options.cmake.gen)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/cpack-options.cmake)

include(CPack)
