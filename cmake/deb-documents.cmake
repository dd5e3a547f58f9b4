# What Debian's policy asks of every .deb besides its files (cmake/packaging.cmake): in
# /usr/share/doc/<package>/ the copyright file, machine-readable, and the changelog; and a manual
# page for each program in /usr/bin, here qrm-peek(1). The packages have no Debian revision, so
# they are native ones: their changelog is changelog.gz, not changelog.Debian.gz.
# Compressed with gzip -9n: the best compression, and neither a name nor a time stamp in the
# header, so that two runs make the same bytes.
#
# qrm_deb_documents(<component> <package> ...): each package's documents, installed with the
# install component that makes up (or, for a group, belongs to) that package.

include(GNUInstallDirs)
find_program(QRM_GZIP gzip REQUIRED)

# The changelog's newest entry is the release being made.
include(${CMAKE_CURRENT_LIST_DIR}/changelog-check.cmake)
qrm_check_changelog_head(${PROJECT_SOURCE_DIR}/packaging/changelog.in ${CPACK_PACKAGE_NAME} ${PROJECT_VERSION})

set(qrm_deb_documents_dir ${CMAKE_BINARY_DIR}/deb-documents)
file(MAKE_DIRECTORY ${qrm_deb_documents_dir}/gzip)
configure_file(${PROJECT_SOURCE_DIR}/packaging/copyright.in ${qrm_deb_documents_dir}/copyright @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in ${qrm_deb_documents_dir}/changelog @ONLY)

# gzip replaces the file it compresses: it works on a copy, in a folder of its own.
function(qrm_gzip_for_deb source)
	get_filename_component(name "${source}" NAME)
	set(copy ${qrm_deb_documents_dir}/gzip/${name})
	add_custom_command(OUTPUT ${copy}.gz
		COMMAND ${CMAKE_COMMAND} -E copy ${source} ${copy}
		COMMAND ${QRM_GZIP} -9nf ${copy}
		DEPENDS ${source} VERBATIM)
endfunction()

qrm_gzip_for_deb(${qrm_deb_documents_dir}/changelog)
qrm_gzip_for_deb(${PROJECT_SOURCE_DIR}/docs/qrm-peek.1)
add_custom_target(qrm-deb-documents ALL
	DEPENDS ${qrm_deb_documents_dir}/gzip/changelog.gz ${qrm_deb_documents_dir}/gzip/qrm-peek.1.gz)

install(FILES ${qrm_deb_documents_dir}/gzip/qrm-peek.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools
	EXCLUDE_FROM_ALL)

function(qrm_deb_documents)
	while(ARGN)
		list(POP_FRONT ARGN component package)
		install(FILES ${qrm_deb_documents_dir}/copyright ${qrm_deb_documents_dir}/gzip/changelog.gz
			DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component} EXCLUDE_FROM_ALL)
	endwhile()
endfunction()
