# Release packages, made with CPack from the install rules of this tree (scripts/package.sh):
#   Linux tree:   DEB  quorrimplus-framegrabber_<version>_amd64.deb      system-wide, /usr
#                 TGZ  quorrimplus-framegrabber-<version>-linux-x86_64.tar.gz   per-user plug-in folder
#   Windows tree: ZIP  quorrimplus-framegrabber-<version>-windows-x64.zip
# Each package takes the install components listed here; something new goes into a package by
# giving its install() rule one of these components, or by adding its component to a list.
# The version of all of them is the project's VERSION in the top-level CMakeLists.txt.

if(WIN32)
	set(QRM_ZIP_COMPONENTS plugin tools docs reader reader-dev)
else()
	set(QRM_DEB_COMPONENTS system-plugin tools docs reader reader-dev python)
	set(QRM_TGZ_COMPONENTS plugin)
endif()

# The module asks libobs for the API of the headers it was built with; older hosts refuse it,
# newer ones take it. Hence the lower bound and no upper one.
if(NOT WIN32)
	if(NOT libobs_VERSION_MAJOR)
		message(FATAL_ERROR "libobs's version is unknown; the package's libobs0 dependency needs it")
	endif()
	set(QRM_DEB_LIBOBS_DEPENDENCY "libobs0 (>= ${libobs_VERSION_MAJOR})")
endif()

set(CPACK_PACKAGE_NAME quorrimplus-framegrabber)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "${QRM_COMPANY_NAME}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "OBS Studio filter that publishes each frame of a source in shared memory")
set(CPACK_PACKAGE_CONTACT "${QRM_AUTHOR_NAME}")
set(CPACK_STRIP_FILES ON)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/packages)
set(CPACK_SOURCE_GENERATOR "")
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)

if(WIN32)
	set(CPACK_GENERATOR ZIP)
	set(CPACK_ARCHIVE_FILE_NAME ${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-windows-x64)
else()
	set(CPACK_GENERATOR "DEB;TGZ")
	set(CPACK_DEBIAN_FILE_NAME ${CPACK_PACKAGE_NAME}_${PROJECT_VERSION}_amd64.deb)
	set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
	set(CPACK_DEBIAN_PACKAGE_SECTION video)
	set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${QRM_GITHUB_URL}")
	# The first line of the control file's Description is CPACK_PACKAGE_DESCRIPTION_SUMMARY.
	string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
		"Adds the video filter 'QRM+ Frame grabber' to OBS Studio. It publishes each frame of "
		"the source it sits on as BGRA pixels in the POSIX shared memory section qrm_grabber, "
		"for the Quorrim+ companion app. Includes qrm-peek, a reader of that section, the reader "
		"library libqrm-reader with its header and pkg-config file, and the Python module qrm_grabber.")
	# The deb ships a public library: its shlibs file, and ldconfig on install and removal.
	set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
	set(CPACK_ARCHIVE_FILE_NAME ${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-linux-x86_64)
	# Dependencies: libobs0 from above, the rest computed at packaging time by dpkg-shlibdeps over
	# every ELF file the deb's components install (package-per-generator.cmake.in).
endif()

# Per generator: the component list and file name of each package.
configure_file(${CMAKE_CURRENT_LIST_DIR}/package-per-generator.cmake.in
	${CMAKE_BINARY_DIR}/package-per-generator.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/package-per-generator.cmake)

include(CPack)
