# Build-time constants of the plug-in. Packagers set these; the defaults are placeholders.
set(QRM_GITHUB_URL "https://github.com/quorrimplus/quorrimplus-framegrabber" CACHE STRING
	"Address the panel's repository button opens")
set(QRM_DISCORD_URL "https://discord.gg/quorrimplus" CACHE STRING
	"Address the panel's chat button opens")
set(QRM_AUTHOR_NAME "Quorrim+ team" CACHE STRING "Author's display name shown in the properties panel")
set(QRM_COMPANY_NAME "Quorrim+" CACHE STRING "CompanyName of the Windows version resource")
set(QRM_LEGAL_COPYRIGHT "© 2026 Quorrim+" CACHE STRING "LegalCopyright of the Windows version resource")
# The .debs' Maintainer, and the contact of their copyright file and changelog.
set(QRM_DEB_MAINTAINER "Quorrim+ team <maintainers@quorrimplus.example>" CACHE STRING
	"Maintainer of the Debian packages: a name and an e-mail address in angle brackets")

# Each address ends up on a command processor's command line (Windows) or in a launcher's
# argument vector: only a plain https URL of harmless characters may get that far. A blank, `&`,
# `|`, `^`, a quote or a bracket would let cmd.exe run something else. So would `%`, even in a
# well-formed escape: cmd.exe expands the text between two of them as a variable (`%CD%20x%DATE%`),
# and the two addresses need no escape.
foreach(_qrm_url_var IN ITEMS QRM_GITHUB_URL QRM_DISCORD_URL)
	if(NOT "${${_qrm_url_var}}" MATCHES "^https://[A-Za-z0-9][A-Za-z0-9._~:/?#=-]*$")
		message(FATAL_ERROR
			"${_qrm_url_var} must be a plain https:// URL: a host name, then only letters, digits and "
			"-._~:/?#= (no %, which cmd.exe would expand; got \"${${_qrm_url_var}}\")")
	endif()
endforeach()
# Debian's policy: a name, then an e-mail address in angle brackets.
if(NOT QRM_DEB_MAINTAINER MATCHES "^[^<>\"\\\n\r,]+ <[^<>@ \n\r]+@[A-Za-z0-9.-]+\\.[A-Za-z0-9-]+>$")
	message(FATAL_ERROR "QRM_DEB_MAINTAINER must be a name and an e-mail address, as \"Name <user@host.example>\" "
		"(got \"${QRM_DEB_MAINTAINER}\")")
endif()
# The texts go into string literals: the author's name into the module's code, the company and
# copyright into the DLL's resource script.
foreach(_qrm_text_var IN ITEMS QRM_AUTHOR_NAME QRM_COMPANY_NAME QRM_LEGAL_COPYRIGHT)
	if("${${_qrm_text_var}}" MATCHES "[\"\\\\\n\r]")
		message(FATAL_ERROR "${_qrm_text_var} must not contain quotes, backslashes or line breaks")
	endif()
endforeach()

# The panel's constants reach the code through a generated header: on the compiler's command line
# the Makefile generators cannot carry a `#`, which an address may well contain.
set(QRM_CONSTANTS_INCLUDE_DIR ${CMAKE_BINARY_DIR}/plugin-constants)
file(CONFIGURE OUTPUT ${QRM_CONSTANTS_INCLUDE_DIR}/plugin-constants.h @ONLY CONTENT [[
#pragma once

// Generated from the CMake cache variables of the same names; set those, not this file.
#define QRM_GITHUB_URL "@QRM_GITHUB_URL@"
#define QRM_DISCORD_URL "@QRM_DISCORD_URL@"
#define QRM_AUTHOR_NAME "@QRM_AUTHOR_NAME@"
]])
