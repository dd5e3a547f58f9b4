# The Windows installer, quorrimplus-framegrabber-<version>-windows-x64-setup.exe, made by makensis
# from packaging/windows-installer.nsi into installer/ of the build tree, with every build.
# Its files are the zip's, installed from the same components and stripped as CPack strips them,
# and the user's guide and the reader contract. The developer README is not among them: it is
# written for a source tree, whose pictures and links are not there.

find_program(QRM_MAKENSIS makensis)
if(NOT QRM_MAKENSIS)
	message(WARNING "makensis not found (Debian's nsis, which scripts/install-deps.sh installs): no Windows installer")
	return()
endif()

set(QRM_INSTALLER_COMPONENTS plugin tools reader reader-dev)
set(QRM_INSTALLER_NAME ${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-windows-x64-setup.exe)
set(QRM_INSTALLER ${CMAKE_BINARY_DIR}/installer/${QRM_INSTALLER_NAME})
set(qrm_stage ${CMAKE_BINARY_DIR}/installer/stage)
# The files as the installer takes them, for the Wine test's comparison.
set(QRM_INSTALLER_FILES ${qrm_stage}/${CPACK_PACKAGE_NAME})
set(qrm_script ${PROJECT_SOURCE_DIR}/packaging/windows-installer.nsi)

# The version resource's texts: the same cache variables as the DLL's.
set(qrm_defines ${CMAKE_BINARY_DIR}/installer/defines.nsh)
file(CONFIGURE OUTPUT ${qrm_defines} @ONLY CONTENT [[
; Generated from the CMake cache by cmake/windows-installer.cmake.
!define QRM_VERSION "@PROJECT_VERSION@"
!define QRM_COMPANY_NAME "@QRM_COMPANY_NAME@"
!define QRM_LEGAL_COPYRIGHT "@QRM_LEGAL_COPYRIGHT@"
]])

# For the Wine test only, never packaged: the same installer from the same files, which stops after
# writing its new files until the test has started an OBS (QRM_TEST_PAUSE in the script). Made by
# the same command, from the same stage: two commands would rewrite the stage under each other.
set(qrm_pausing_commands)
if(QRM_BUILD_TESTS)
	set(QRM_PAUSING_INSTALLER ${CMAKE_BINARY_DIR}/installer/test/pausing-setup.exe)
	set(qrm_pausing_commands
		COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/installer/test
		COMMAND ${QRM_MAKENSIS} -V2 -WX -INPUTCHARSET UTF8 -DQRM_TEST_PAUSE -DQRM_STAGE=${qrm_stage}
			-DQRM_OUTFILE=${QRM_PAUSING_INSTALLER} -DQRM_DEFINES=${qrm_defines} ${qrm_script})
endif()

set(qrm_stage_commands)
foreach(qrm_component IN LISTS QRM_INSTALLER_COMPONENTS)
	list(APPEND qrm_stage_commands
		COMMAND ${CMAKE_COMMAND} --install ${CMAKE_BINARY_DIR} --component ${qrm_component} --prefix ${qrm_stage} --strip)
endforeach()

add_custom_command(OUTPUT ${QRM_INSTALLER} ${QRM_PAUSING_INSTALLER}
	COMMAND ${CMAKE_COMMAND} -E rm -rf ${qrm_stage}
	${qrm_stage_commands}
	COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/packaging/USER-GUIDE.txt
		${PROJECT_SOURCE_DIR}/docs/reader-contract.md ${qrm_stage}/${CPACK_PACKAGE_NAME}
	# Warnings are errors: a version key left out or a file not found is a broken installer.
	COMMAND ${QRM_MAKENSIS} -V2 -WX -INPUTCHARSET UTF8 -DQRM_STAGE=${qrm_stage} -DQRM_OUTFILE=${QRM_INSTALLER}
		-DQRM_DEFINES=${qrm_defines} ${qrm_script}
	${qrm_pausing_commands}
	DEPENDS quorrimplus-framegrabber qrm-reader qrm-peek ${qrm_script} ${qrm_defines}
		${PROJECT_SOURCE_DIR}/packaging/USER-GUIDE.txt ${PROJECT_SOURCE_DIR}/docs/reader-contract.md
		${PROJECT_SOURCE_DIR}/qrm-reader/include/qrm_reader.h
	COMMENT "Making the Windows installer ${QRM_INSTALLER_NAME}"
	VERBATIM)
add_custom_target(windows-installer ALL DEPENDS ${QRM_INSTALLER})

