# The version resource of the Windows binaries besides the plug-in DLL (whose resources, with its
# manifest, are in obs-plugin/resources): the same strings, and the version from project(), which
# the plug-in DLL does not take.

# qrm_add_version_resource(<target> <file type: VFT_DLL or VFT_APP>)
function(qrm_add_version_resource target file_type)
	set(QRM_RC_NAME ${target})
	set(QRM_RC_FILE_TYPE ${file_type})
	if(file_type STREQUAL "VFT_APP")
		set(QRM_RC_FILE_NAME ${target}.exe)
	else()
		set(QRM_RC_FILE_NAME ${target}.dll)
	endif()
	set(rc_file ${CMAKE_BINARY_DIR}/version-resources/${target}.rc)
	configure_file(${PROJECT_SOURCE_DIR}/cmake/version-resource.rc.in ${rc_file} @ONLY)
	target_sources(${target} PRIVATE ${rc_file})
endfunction()
