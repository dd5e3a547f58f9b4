# qrm_check_changelog_head(<changelog> <package> <version>): stops with an error unless the
# changelog's newest entry is the release being made, "<package> (<version>) ...", with exactly
# that version. Also runs as a script, so that its test needs no configuration of the project:
#   cmake -DCHANGELOG=<file> -DPACKAGE=<name> -DVERSION=<version> -P changelog-check.cmake

function(qrm_check_changelog_head changelog package version)
	file(STRINGS ${changelog} head LIMIT_COUNT 1)
	if(NOT head MATCHES "^${package} \\(([^)]+)\\) ")
		message(FATAL_ERROR "${changelog} does not start with an entry of ${package}")
	endif()
	if(NOT CMAKE_MATCH_1 STREQUAL version)
		message(FATAL_ERROR "${changelog} starts with ${CMAKE_MATCH_1}, not the project's version "
			"${version}: add an entry for it")
	endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
	qrm_check_changelog_head("${CHANGELOG}" "${PACKAGE}" "${VERSION}")
endif()
