# Release packages, made with CPack from the install rules of this tree (scripts/package.sh):
#   Linux tree:   DEB  five packages, split the Debian way (below), <name>_<version>_<arch>.deb
#                 TGZ  quorrimplus-framegrabber-<version>-linux-x86_64.tar.gz   per-user plug-in folder,
#                      with the reader tools
#   Windows tree: ZIP  quorrimplus-framegrabber-<version>-windows-x64.zip
#                 and, made with the build rather than by CPack, the installer
#                 quorrimplus-framegrabber-<version>-windows-x64-setup.exe (windows-installer.cmake)
# Each package takes the install components listed here; something new goes into a package by
# giving its install() rule one of these components, or by adding its component to a list.
# The version of all of them is the project's VERSION in the top-level CMakeLists.txt.

if(WIN32)
	set(QRM_ZIP_COMPONENTS plugin tools docs reader reader-dev)
else()
	set(QRM_DEB_COMPONENTS system-plugin tools docs reader reader-dev python)
	# The element's install rule exists only where GStreamer was found; no rule, no package.
	get_cmake_property(qrm_components COMPONENTS)
	if(gstreamer IN_LIST qrm_components)
		list(APPEND QRM_DEB_COMPONENTS gstreamer)
	endif()
	# The module where OBS looks in the per-user plug-in folder, and beside it qrm-peek, the reader
	# library, its header and .pc file, which run and build from where they were unpacked.
	set(QRM_TGZ_COMPONENTS plugin plugin-tools)
endif()

# The module asks libobs for the API of the headers it was built with; older hosts refuse it,
# newer ones take it. Hence the lower bound and no upper one. libobs comes from Debian's libobs0,
# or from an obs-studio package that carries it itself: the OBS project's Ubuntu PPA ships one
# that conflicts with libobs0, and a plain libobs0 dependency makes apt offer to remove that OBS.
if(NOT WIN32)
	if(NOT libobs_VERSION_MAJOR)
		message(FATAL_ERROR "libobs's version is unknown; the package's libobs0 dependency needs it")
	endif()
	set(QRM_DEB_LIBOBS_DEPENDENCY "libobs0 (>= ${libobs_VERSION_MAJOR}) | obs-studio (>= ${libobs_VERSION_MAJOR})")
endif()

set(CPACK_PACKAGE_NAME quorrimplus-framegrabber)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "${QRM_COMPANY_NAME}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "OBS Studio filter that publishes each frame of a source in shared memory")
set(CPACK_PACKAGE_CONTACT "${QRM_DEB_MAINTAINER}")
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
	set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
	set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
	set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${QRM_GITHUB_URL}")
	# One package per component, except the OBS side, whose three components make one (a group).
	# An OBS user gets no Python and no GStreamer; a reader program gets no OBS. The packages are
	# made together from one tree, so each one that needs another's files names its exact version.
	# Dependencies on shared libraries are added by dpkg-shlibdeps (package-per-generator.cmake.in).
	get_target_property(qrm_reader_soversion qrm-reader SOVERSION)
	set(qrm_reader_package libqrm-reader${qrm_reader_soversion})
	set(qrm_reader_exactly "${qrm_reader_package} (= ${PROJECT_VERSION})")
	# A program built on the library may call any of its functions, so it needs the release that
	# added the newest one: 1.1.0, qrm_reader_get_integrity. The library's shlibs file names it.
	# Raised when a release adds a function, not with every version.
	set(QRM_DEB_READER_SHLIBS_MINIMUM 1.1.0)
	if(QRM_DEB_READER_SHLIBS_MINIMUM VERSION_GREATER PROJECT_VERSION)
		message(FATAL_ERROR "the library's shlibs minimum ${QRM_DEB_READER_SHLIBS_MINIMUM} is newer than ${PROJECT_VERSION}")
	endif()
	# 1.0.0 was one deb, quorrimplus-framegrabber, that held the library, its development files and
	# the Python module. The packages that now hold those files take them over from it (Replaces),
	# and that deb cannot stay beside them (Breaks): apt upgrades it to the OBS package of this split.
	set(qrm_takes_over_from_single_deb "${CPACK_PACKAGE_NAME} (<< 1.1.0)")
	foreach(qrm_component IN ITEMS READER READER-DEV PYTHON)
		set(CPACK_DEBIAN_${qrm_component}_PACKAGE_BREAKS "${qrm_takes_over_from_single_deb}")
		set(CPACK_DEBIAN_${qrm_component}_PACKAGE_REPLACES "${qrm_takes_over_from_single_deb}")
	endforeach()
	foreach(qrm_component IN ITEMS SYSTEM-PLUGIN TOOLS DOCS)
		set(CPACK_COMPONENT_${qrm_component}_GROUP framegrabber)
	endforeach()
	# The first line of each Description is the package's summary; the lines after it, the
	# extended description, are kept within Debian's 80 columns (CPack indents them by one).
	set(CPACK_DEBIAN_FRAMEGRABBER_PACKAGE_NAME ${CPACK_PACKAGE_NAME})
	set(CPACK_DEBIAN_FRAMEGRABBER_PACKAGE_SECTION video)
	set(CPACK_DEBIAN_FRAMEGRABBER_PACKAGE_DEPENDS "${QRM_DEB_LIBOBS_DEPENDENCY}")
	string(CONCAT CPACK_DEBIAN_FRAMEGRABBER_DESCRIPTION
		"${CPACK_PACKAGE_DESCRIPTION_SUMMARY}\n"
		"Adds the video filter 'QRM+ Frame grabber' to OBS Studio. It publishes each\n"
		"frame of the source it sits on as BGRA pixels in the POSIX shared memory\n"
		"section qrm_grabber, for the Quorrim+ companion app. Includes qrm-peek, a\n"
		"reader of that section on the command line, and the reader contract.")

	set(CPACK_DEBIAN_READER_PACKAGE_NAME ${qrm_reader_package})
	set(CPACK_DEBIAN_READER_PACKAGE_SECTION libs)
	string(CONCAT CPACK_DEBIAN_READER_DESCRIPTION
		"reader library of the QRM+ Frame grabber's shared memory frames\n"
		"libqrm-reader reads the frames that the OBS Studio filter 'QRM+ Frame grabber'\n"
		"publishes in the POSIX shared memory section qrm_grabber: whole frames only,\n"
		"with their size and number, and the section's state (absent, new, closed).")

	set(CPACK_DEBIAN_READER-DEV_PACKAGE_NAME libqrm-reader-dev)
	set(CPACK_DEBIAN_READER-DEV_PACKAGE_SECTION libdevel)
	set(CPACK_DEBIAN_READER-DEV_PACKAGE_DEPENDS "${qrm_reader_exactly}")
	string(CONCAT CPACK_DEBIAN_READER-DEV_DESCRIPTION
		"reader library of the QRM+ Frame grabber's frames: development files\n"
		"The header qrm_reader.h, the pkg-config file qrm-reader.pc and the link-time\n"
		"name libqrm-reader.so, for building programs on libqrm-reader.")

	set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-qrm-grabber)
	set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
	# Plain Python over ctypes: the same files on every architecture; the library it loads is
	# the one of python3's architecture.
	set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
	set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3, python3-numpy, ${qrm_reader_exactly}")
	string(CONCAT CPACK_DEBIAN_PYTHON_DESCRIPTION
		"QRM+ Frame grabber's frames in Python, as numpy arrays\n"
		"The module qrm_grabber reads the frames that the OBS Studio filter\n"
		"'QRM+ Frame grabber' publishes in shared memory, through libqrm-reader, into\n"
		"numpy arrays.")

	set(CPACK_DEBIAN_GSTREAMER_PACKAGE_NAME gstreamer1.0-qrm)
	set(CPACK_DEBIAN_GSTREAMER_PACKAGE_SECTION video)
	string(CONCAT CPACK_DEBIAN_GSTREAMER_DESCRIPTION
		"GStreamer source element of the QRM+ Frame grabber's frames\n"
		"The element qrmsrc is a live source of the frames that the OBS Studio filter\n"
		"'QRM+ Frame grabber' publishes in shared memory, as BGRA video: for recording,\n"
		"for streaming to another machine, and for OpenCV's cv2.VideoCapture with its\n"
		"GStreamer back end.")
	set(CPACK_ARCHIVE_FILE_NAME ${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-linux-x86_64)

	# Each deb's copyright file and changelog, with the install component that makes it up (the
	# OBS side's: docs); qrm-peek's manual page with the tools component.
	include(${CMAKE_CURRENT_LIST_DIR}/deb-documents.cmake)
	set(qrm_documents docs ${CPACK_PACKAGE_NAME})
	foreach(qrm_component IN ITEMS READER READER-DEV PYTHON GSTREAMER)
		string(TOLOWER ${qrm_component} qrm_component_name)
		if(qrm_component_name IN_LIST QRM_DEB_COMPONENTS)
			list(APPEND qrm_documents ${qrm_component_name} ${CPACK_DEBIAN_${qrm_component}_PACKAGE_NAME})
		endif()
	endforeach()
	qrm_deb_documents(${qrm_documents})
endif()

# Per generator: the component list and file name of each package.
configure_file(${CMAKE_CURRENT_LIST_DIR}/package-per-generator.cmake.in
	${CMAKE_BINARY_DIR}/package-per-generator.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/package-per-generator.cmake)

include(CPack)

if(WIN32)
	include(${CMAKE_CURRENT_LIST_DIR}/windows-installer.cmake)
endif()
