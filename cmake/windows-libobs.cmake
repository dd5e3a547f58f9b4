# libobs for the Windows cross build: Debian's headers by include directory only, and an
# import library for obs.dll made from our own list of the functions the plug-in calls.
# Debian's libobs CMake files are not used here: they carry Linux paths and definitions.

set(QRM_OBS_INCLUDE_DIR /usr/include/obs CACHE PATH "libobs headers")
if(NOT EXISTS ${QRM_OBS_INCLUDE_DIR}/obs-module.h)
	message(FATAL_ERROR "libobs headers not found in ${QRM_OBS_INCLUDE_DIR} (install libobs-dev)")
endif()
if(NOT EXISTS /usr/include/simde/x86/sse2.h)
	message(FATAL_ERROR "simde headers not found (install libsimde-dev)")
endif()

# util/sse-intrin.h wants simde; /usr/include itself must never reach the mingw include path.
set(QRM_SIMDE_DIR ${CMAKE_BINARY_DIR}/simde-include)
file(MAKE_DIRECTORY ${QRM_SIMDE_DIR})
file(CREATE_LINK /usr/include/simde ${QRM_SIMDE_DIR}/simde SYMBOLIC)

set(QRM_OBS_IMPORT_DEF ${CMAKE_SOURCE_DIR}/cmake/obs-imports.def)
set(QRM_OBS_IMPORT_LIB ${CMAKE_BINARY_DIR}/libobs-import.a)
add_custom_command(
	OUTPUT ${QRM_OBS_IMPORT_LIB}
	COMMAND ${CMAKE_DLLTOOL} --input-def ${QRM_OBS_IMPORT_DEF} --dllname obs.dll --output-lib ${QRM_OBS_IMPORT_LIB}
	DEPENDS ${QRM_OBS_IMPORT_DEF}
	COMMENT "Generating the obs.dll import library")
add_custom_target(obs-import-lib DEPENDS ${QRM_OBS_IMPORT_LIB})

# Headers only: for code that is linked against something other than obs.dll (tests, fakes).
add_library(qrm_obs_headers INTERFACE)
target_include_directories(qrm_obs_headers SYSTEM INTERFACE ${QRM_OBS_INCLUDE_DIR} ${QRM_SIMDE_DIR})

add_library(OBS::libobs INTERFACE IMPORTED)
target_link_libraries(OBS::libobs INTERFACE qrm_obs_headers ${QRM_OBS_IMPORT_LIB})
