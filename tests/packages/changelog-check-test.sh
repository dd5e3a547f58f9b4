#!/usr/bin/env bash
# cmake/changelog-check.cmake against changelogs whose newest entry is, or is not quite, the
# release being made (quorrimplus-framegrabber 1.2.3 here): only the exact package and version
# pass; any other stops the configuration and says why.
set -euo pipefail
check=$1
work=$(mktemp -d)
trap 'rm -rf "${work}"' EXIT

failures=0
# case | first line of the changelog | what the check says ("" when it passes)
while IFS='|' read -r name head expected; do
	printf '%s\n\n  * An entry.\n' "${head}" >"${work}/changelog"
	if cmake -DCHANGELOG="${work}/changelog" -DPACKAGE=quorrimplus-framegrabber -DVERSION=1.2.3 -P "${check}" \
		>"${work}/said" 2>&1; then
		status=passed
	else
		status=stopped
	fi
	said=$(tr -s ' \n' ' ' <"${work}/said")
	if [[ -z ${expected} && ${status} == passed ]] ||
		[[ -n ${expected} && ${status} == stopped && ${said} == *"${expected}"* ]]; then
		echo "ok ${name}"
	else
		echo "FAIL ${name}: ${status}, expected ${expected:-to pass}; it said: ${said}"
		failures=$((failures + 1))
	fi
done <<'CASES'
the_release_being_made|quorrimplus-framegrabber (1.2.3) stable; urgency=medium|
an_earlier_release|quorrimplus-framegrabber (1.2.2) stable; urgency=medium|starts with 1.2.2, not the project's version 1.2.3
a_later_release|quorrimplus-framegrabber (1.3.0) stable; urgency=medium|starts with 1.3.0, not the project's version 1.2.3
the_version_and_more|quorrimplus-framegrabber (1.2.3.1) stable; urgency=medium|starts with 1.2.3.1, not
part_of_the_version|quorrimplus-framegrabber (1.2) stable; urgency=medium|starts with 1.2, not
a_debian_revision|quorrimplus-framegrabber (1.2.3-1) stable; urgency=medium|starts with 1.2.3-1, not
another_package|qrm-peek (1.2.3) stable; urgency=medium|does not start with an entry of quorrimplus-framegrabber
no_entry_first|  * An entry.|does not start with an entry of quorrimplus-framegrabber
CASES
((failures == 0))
