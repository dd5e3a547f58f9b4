#!/usr/bin/env bash
# The real libobs for Windows: OBS Studio 29.0.2's obs.dll with both graphics back ends
# (libobs-opengl.dll, libobs-d3d11.dll), cross-built with mingw-w64 from Debian's source package,
# on Debian's FFmpeg 5.1 and jansson sources and libz-mingw-w64-dev; and a d3dcompiler_47.dll on
# vkd3d-shader (the copy bundled in Debian 13's wine 10.0 source), because Wine 8.0's own compiles
# none of libobs's effects. The Windows end-to-end tests run the plug-in in it under Wine.
#
# usage: scripts/win-libobs.sh [--print-dir]
#   Builds unless a complete build of the same inputs is cached, and prints the folder on its
#   last line (alone with --print-dir, everything else going to stderr). The folder holds
#     bin/64bit/   obs.dll, the back ends, their runtime DLLs and d3dcompiler_47.dll
#     data/libobs/ libobs's effects, where obs.dll looks for them (..\..\data\libobs)
#     sdk/include/ the public headers of that libobs, with its obsconfig.h
#     sdk/lib/     obs.dll's import library
#     versions     the exact source versions that went in
#
# The build is cached outside the clone, in QRM_WIN_LIBOBS_CACHE (default
# /var/cache/quorrimplus-framegrabber/win-libobs), under a key hashed from this script, the files
# it builds with and the compilers' versions; a folder counts only when its completion mark is
# there. Sources come from Debian's archive through a private apt configuration whose mirror is
# the system's own; the system's apt state is left as it is. Fails loudly: any failing step stops
# the script with its log's tail.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
files=${here}/win-libobs
cache=${QRM_WIN_LIBOBS_CACHE:-/var/cache/quorrimplus-framegrabber/win-libobs}

print_dir=false
case "${1:-}" in
--print-dir) print_dir=true ;;
"") ;;
*)
	echo "usage: scripts/win-libobs.sh [--print-dir]" >&2
	exit 2
	;;
esac
if ${print_dir}; then
	exec 3>&1 1>&2
else
	exec 3>&1
fi

# What goes in, by the versions Debian gives them; the exact ones land in the folder's `versions`.
obs_version=29.0.2
ffmpeg_series=5.1
jansson_version=2.14
wine_series=10.0 # its libs/vkd3d is vkd3d-shader 1.14

toolchain_version() {
	dpkg-query -W -f='${Package} ${Version}\n' gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix \
		mingw-w64-x86-64-dev libz-mingw-w64-dev
}

for tool in x86_64-w64-mingw32-gcc-posix x86_64-w64-mingw32-g++-posix cmake make flex bison apt-get tar xz patch sha256sum flock; do
	command -v "${tool}" >/dev/null || {
		echo "win-libobs: ${tool} is missing (scripts/install-deps.sh installs it)" >&2
		exit 1
	}
done
[[ -f /usr/x86_64-w64-mingw32/lib/libz.dll.a ]] || {
	echo "win-libobs: libz-mingw-w64-dev is missing (scripts/install-deps.sh installs it)" >&2
	exit 1
}

key=$( {
	echo "obs ${obs_version} ffmpeg ${ffmpeg_series} jansson ${jansson_version} wine ${wine_series}"
	toolchain_version
	sha256sum "$0" "${files}"/* | sed 's#  .*/#  #'
} | sha256sum | cut -c1-16)
out=${cache}/${key}

complete() { [[ -f $1/complete && -f $1/bin/64bit/obs.dll && -f $1/sdk/lib/obs.dll.a ]]; }

mkdir -p "${cache}"
exec 9>"${cache}/.lock"
flock 9
if complete "${out}"; then
	echo "win-libobs: cached build ${out}"
	echo "${out}" >&3
	exit 0
fi
rm -rf "${out}"

work=$(mktemp -d "${cache}/.build-${key}.XXXXXX")
trap 'rm -rf "${work}"' EXIT
logs=${work}/logs
pfx=${work}/prefix
mkdir -p "${work}"/src "${work}"/dl "${work}"/build "${logs}" "${pfx}"
jobs=$(nproc)
started=$(date +%s)

step() {
	local name=$1 log=${logs}/$1.log
	shift
	local t0
	t0=$(date +%s)
	if ! "$@" >"${log}" 2>&1; then
		echo "win-libobs: ${name} FAILED; the end of ${log}:" >&2
		tail -n 40 "${log}" >&2
		exit 1
	fi
	echo "win-libobs: ${name}: $(($(date +%s) - t0)) s"
}

# The system's Debian mirror, and the keyring it is checked with, from its deb822 sources (the
# first entry for the bookworm suites); or from a one-line source.
read -r mirror keyring < <(awk '
	/^$/ {uri = ""; key = ""; suites = ""}
	/^URIs:/ {uri = $2}
	/^Signed-By:/ {key = $2}
	/^Suites:/ {suites = $0}
	uri != "" && suites ~ / bookworm( |$)/ && key != "" {print uri, key; exit}
	' /etc/apt/sources.list.d/*.sources 2>/dev/null || true) || true
if [[ -z ${mirror:-} ]]; then
	mirror=$(sed -n 's/^deb \(\[[^]]*\] \)\{0,1\}\([^ ]*\) bookworm .*/\2/p' /etc/apt/sources.list.d/*.list 2>/dev/null | head -n 1 || true)
fi
keyring=${keyring:-/usr/share/keyrings/debian-archive-keyring.gpg}
[[ -n ${mirror} && -f ${keyring} ]] || {
	echo "win-libobs: no Debian bookworm mirror (or its keyring ${keyring}) in /etc/apt/sources.list.d" >&2
	exit 1
}

# Private apt configurations: deb-src lines of bookworm and of trixie, their own lists and cache.
apt_for() {
	local suite=$1 dir=${work}/apt-$1
	mkdir -p "${dir}"/lists/partial "${dir}"/archives/partial
	echo "deb-src [signed-by=${keyring}] ${mirror} ${suite} main" >"${dir}"/sources.list
	echo "apt-get -o Dir::Etc::SourceList=${dir}/sources.list -o Dir::Etc::SourceParts=/dev/null \
-o Dir::State::Lists=${dir}/lists -o Dir::Cache::Archives=${dir}/archives -o APT::Sandbox::User=root"
}
apt12=$(apt_for bookworm)
apt13=$(apt_for trixie)

fetch_sources() {
	${apt12} update
	${apt13} update
	cd "${work}"/dl
	${apt12} source --download-only obs-studio ffmpeg jansson
	${apt13} source --download-only wine
	ls -l
}
step "sources (apt-get source)" fetch_sources

dl=${work}/dl
one() { # the single file of the pattern, or a loud failure
	# shellcheck disable=SC2206 # the pattern is meant to glob
	local found=("${dl}"/$1)
	[[ ${#found[@]} -eq 1 && -f ${found[0]} ]] || {
		echo "win-libobs: expected one ${1} in the downloads, found: ${found[*]}" >&2
		exit 1
	}
	echo "${found[0]}"
}
obs_orig=$(one "obs-studio_${obs_version}+dfsg.orig.tar.*")
ffmpeg_orig=$(one "ffmpeg_${ffmpeg_series}.*.orig.tar.xz")
jansson_orig=$(one "jansson_${jansson_version}.orig.tar.*")
wine_orig=$(one "wine_${wine_series}*.orig.tar.xz")
{
	echo "mirror ${mirror}"
	for dsc in "${dl}"/*.dsc; do sed -n 's/^\(Source\|Version\): //p' "${dsc}" | paste -sd' '; done
	toolchain_version
} >"${work}/versions"

unpack() {
	cd "${work}"/src
	tar xf "${obs_orig}"
	tar xf "${ffmpeg_orig}"
	tar xf "${jansson_orig}"
	# of wine only its bundled vkd3d and two list headers vkd3d includes
	tar xf "${wine_orig}" --wildcards "wine-${wine_series}*/libs/vkd3d" "wine-${wine_series}*/include/wine/list.h" \
		"wine-${wine_series}*/include/wine/rbtree.h"
	cd "obs-studio-${obs_version}"
	patch -p1 <"${files}/obs-studio-${obs_version}-mingw.patch"
}
step "unpack and patch" unpack
obs_src=${work}/src/obs-studio-${obs_version}
ffmpeg_src=$(ls -d "${work}"/src/ffmpeg-${ffmpeg_series}.*)
wine_src=$(ls -d "${work}"/src/wine-${wine_series}*)

sed "s#@PREFIX@#${pfx}#" "${files}"/mingw-posix.cmake.in >"${work}"/mingw-posix.cmake

# Only the five libraries libobs links, no programs; a file protocol, the image2 demuxer and a PNG
# decoder so that libobs's image loading has something to work with.
build_ffmpeg() {
	mkdir -p "${work}"/build/ffmpeg
	cd "${work}"/build/ffmpeg
	"${ffmpeg_src}"/configure --prefix="${pfx}" \
		--target-os=mingw32 --arch=x86_64 --cross-prefix=x86_64-w64-mingw32- \
		--cc=x86_64-w64-mingw32-gcc-posix --cxx=x86_64-w64-mingw32-g++-posix \
		--enable-shared --disable-static --disable-programs --disable-doc --disable-debug \
		--disable-avdevice --disable-avfilter --disable-postproc --disable-network \
		--disable-autodetect --disable-x86asm --disable-everything \
		--enable-avcodec --enable-avformat --enable-avutil --enable-swscale --enable-swresample \
		--enable-w32threads --enable-zlib \
		--enable-protocol=file --enable-demuxer=image2 --enable-decoder=png --enable-parser=png
	make -j"${jobs}"
	make install
}

build_jansson() {
	cmake -S "${work}/src/jansson-${jansson_version}" -B "${work}"/build/jansson \
		-DCMAKE_TOOLCHAIN_FILE="${work}"/mingw-posix.cmake -DCMAKE_BUILD_TYPE=Release \
		-DCMAKE_INSTALL_PREFIX="${pfx}" -DJANSSON_BUILD_SHARED_LIBS=OFF -DJANSSON_EXAMPLES=OFF \
		-DJANSSON_BUILD_DOCS=OFF -DJANSSON_WITHOUT_TESTS=ON
	cmake --build "${work}"/build/jansson -j"${jobs}"
	cmake --install "${work}"/build/jansson
}

# OBS's Windows sources say <Windows.h>, <Unknwn.h>, -lAvrt and -lDwmapi, mingw's files are lower
# case: two one-line headers and two links instead of a patch. -fcommon: glad.c and glad_wgl.c
# both define gladGetProcAddressPtr.
build_libobs() {
	mkdir -p "${pfx}"/include-ci "${pfx}"/lib-ci
	echo '#include <windows.h>' >"${pfx}"/include-ci/Windows.h
	echo '#include <unknwn.h>' >"${pfx}"/include-ci/Unknwn.h
	ln -sf /usr/x86_64-w64-mingw32/lib/libavrt.a "${pfx}"/lib-ci/libAvrt.a
	ln -sf /usr/x86_64-w64-mingw32/lib/libdwmapi.a "${pfx}"/lib-ci/libDwmapi.a
	cmake -S "${obs_src}" -B "${work}"/build/obs \
		-DCMAKE_TOOLCHAIN_FILE="${work}"/mingw-posix.cmake -DCMAKE_PROJECT_INCLUDE="${files}"/msvc-dll-names.cmake \
		-DCMAKE_BUILD_TYPE=RelWithDebInfo -DOBS_VERSION_OVERRIDE="${obs_version}" \
		-DLIBOBS_ONLY=ON -DENABLE_UI=OFF -DENABLE_SCRIPTING=OFF -DENABLE_D3D11=ON \
		-DCMAKE_PREFIX_PATH="${pfx}" -DCCACHE_SUPPORT=OFF \
		"-DCMAKE_C_FLAGS=-fcommon -isystem ${pfx}/include-ci" \
		"-DCMAKE_CXX_FLAGS=-isystem ${pfx}/include-ci" \
		"-DCMAKE_SHARED_LINKER_FLAGS=-L${pfx}/lib-ci" "-DCMAKE_MODULE_LINKER_FLAGS=-L${pfx}/lib-ci"
	cmake --build "${work}"/build/obs -j"${jobs}"
}

# vkd3d-shader's HLSL compiler as a static library, under a D3DCompile of our own.
build_d3dcompiler() {
	local v=${wine_src}/libs/vkd3d b=${work}/build/vkd3d
	local s=${v}/libs/vkd3d-shader
	mkdir -p "${b}"/inc/wine
	cd "${b}"
	# vkd3d wants only d3dx9shader.h's enums; d3dx9math.inl cannot take NONAMELESSUNION
	printf '#define __D3DX9MATH_INL__\n#include_next <d3dx9shader.h>\n' >inc/d3dx9shader.h
	cp "${wine_src}"/include/wine/list.h "${wine_src}"/include/wine/rbtree.h inc/wine/
	bison -d -o hlsl.tab.c "${s}"/hlsl.y
	bison -d -o preproc.tab.c "${s}"/preproc.y
	flex -o hlsl.yy.c "${s}"/hlsl.l
	flex -o preproc.yy.c "${s}"/preproc.l
	local cflags=(-O2 -I. -Iinc -I"${v}" -I"${v}"/include -I"${v}"/include/private -I"${s}" -I"${v}"/libs/vkd3d
		-DLIBVKD3D_SHADER_SOURCE -DLIBVKD3D_SOURCE -DVKD3D_NO_VULKAN_H -D_WIN32_WINNT=0x0A00
		-include "${v}"/config.h -Wno-attributes)
	local sources=() f
	for f in "${v}"/libs/vkd3d-common/*.c "${s}"/*.c hlsl.tab.c preproc.tab.c hlsl.yy.c preproc.yy.c; do
		[[ $(basename "${f}") == blob.c ]] || sources+=("${f}")
	done
	# a make file, so that -j runs the compiles side by side and any failure fails the step
	{
		printf 'CFLAGS :='
		printf ' %q' "${cflags[@]}"
		printf '\nOBJS :='
		for f in "${sources[@]}"; do printf ' %s.o' "$(basename "${f}" .c)"; done
		printf '\nlibvkd3d-shader.a: $(OBJS)\n\tx86_64-w64-mingw32-ar rcs $@ $^\n'
		for f in "${sources[@]}"; do
			printf '%s.o: %s\n\tx86_64-w64-mingw32-gcc-posix $(CFLAGS) -c $< -o $@\n' "$(basename "${f}" .c)" "${f}"
		done
	} >Makefile
	make -j"${jobs}"
	x86_64-w64-mingw32-gcc-posix -O2 -shared -I"${v}"/include -o d3dcompiler_47.dll \
		"${files}"/d3dcompiler-vkd3d.c "${files}"/d3dcompiler-vkd3d.def libvkd3d-shader.a -luuid -ldxguid -static-libgcc
}

step "FFmpeg ${ffmpeg_series}" build_ffmpeg
step "jansson ${jansson_version}" build_jansson
step "libobs ${obs_version} with its OpenGL and Direct3D 11 back ends" build_libobs
step "d3dcompiler_47 on vkd3d-shader" build_d3dcompiler

# What the tests need, laid out as OBS lays itself out, and nothing of the build.
gather() {
	local stage=${work}/out rundir=${work}/build/obs/rundir/RelWithDebInfo
	local gcc_dir
	gcc_dir=$(dirname "$(x86_64-w64-mingw32-gcc-posix -print-libgcc-file-name)")
	mkdir -p "${stage}"/bin/64bit "${stage}"/data/libobs "${stage}"/sdk/lib "${stage}"/sdk/include
	cp "${rundir}"/bin/64bit/*.dll "${stage}"/bin/64bit/
	cp "${rundir}"/data/libobs/* "${stage}"/data/libobs/
	cp "${pfx}"/bin/*.dll "${stage}"/bin/64bit/
	cp /usr/x86_64-w64-mingw32/lib/zlib1.dll "${stage}"/bin/64bit/
	cp /usr/x86_64-w64-mingw32/lib/libwinpthread-1.dll "${stage}"/bin/64bit/
	cp "${gcc_dir}"/libgcc_s_seh-1.dll "${gcc_dir}"/libstdc++-6.dll "${stage}"/bin/64bit/
	cp "${work}"/build/vkd3d/d3dcompiler_47.dll "${stage}"/bin/64bit/
	cp "${work}"/build/obs/libobs/obs.dll.a "${stage}"/sdk/lib/
	(cd "${obs_src}"/libobs && find . \( -name '*.h' -o -name '*.hpp' \) -exec cp --parents {} "${stage}"/sdk/include/ \;)
	cp "${work}"/build/obs/config/obsconfig.h "${stage}"/sdk/include/
	cp "${work}"/versions "${stage}"/versions
	for dll in obs.dll libobs-opengl.dll libobs-d3d11.dll d3dcompiler_47.dll; do
		[[ -f ${stage}/bin/64bit/${dll} ]] || {
			echo "${dll} was not built"
			return 1
		}
	done
	ls -l "${stage}"/bin/64bit
}
step "gather" gather
touch "${work}"/out/complete
mv "${work}"/out "${out}"
echo "win-libobs: built ${out} in $(($(date +%s) - started)) s"
echo "${out}" >&3
