# Build-time constants of the plug-in. Packagers set these; the defaults are placeholders.
set(QRM_GITHUB_URL "https://github.com/quorrimplus/quorrimplus-framegrabber" CACHE STRING
	"Address the panel's repository button opens")
set(QRM_DISCORD_URL "https://discord.gg/quorrimplus" CACHE STRING
	"Address the panel's chat button opens")
set(QRM_AUTHOR_NAME "Quorrim+ team" CACHE STRING "Author's display name shown in the properties panel")
set(QRM_COMPANY_NAME "Quorrim+" CACHE STRING "CompanyName of the Windows version resource")
set(QRM_LEGAL_COPYRIGHT "© 2026 Quorrim+" CACHE STRING "LegalCopyright of the Windows version resource")

# Each address ends up on a command processor's command line (Windows) or in a launcher's
# argument vector: only a plain https URL of harmless characters may get that far.
foreach(_qrm_url_var IN ITEMS QRM_GITHUB_URL QRM_DISCORD_URL)
	if(NOT "${${_qrm_url_var}}" MATCHES "^https://[A-Za-z0-9._~:/?#=%-]+$")
		message(FATAL_ERROR
			"${_qrm_url_var} must be a plain https:// URL made only of letters, digits and -._~:/?#=% "
			"(got \"${${_qrm_url_var}}\")")
	endif()
endforeach()
# The author's name goes into a C string literal.
if("${QRM_AUTHOR_NAME}" MATCHES "[\"\\\\]")
	message(FATAL_ERROR "QRM_AUTHOR_NAME must not contain quotes or backslashes")
endif()
