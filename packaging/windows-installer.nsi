; The Windows installer, quorrimplus-framegrabber-<version>-windows-x64-setup.exe, with its
; uninstaller. makensis is run by cmake/windows-installer.cmake, which defines QRM_STAGE (the
; files, laid out as in the zip), QRM_OUTFILE and QRM_DEFINES (the version and the texts of the
; version resource, from the CMake cache).
;
; Where the files go:
;   OBS 28 and later, all users (the default folder):
;     %ProgramData%\obs-studio\plugins\quorrimplus-framegrabber\bin\64bit\quorrimplus-framegrabber.dll
;     %ProgramData%\obs-studio\plugins\quorrimplus-framegrabber\  tools, include, lib, documents
;   an OBS Studio folder, chosen as the folder that holds bin\64bit\obs64.exe: OBS installed in
;   C:\Program Files\obs-studio, or a portable OBS anywhere. OBS loads the plug-ins in its own
;   folder from there, and their data from data\obs-plugins\<module>:
;     <OBS>\obs-plugins\64bit\quorrimplus-framegrabber.dll
;     <OBS>\data\obs-plugins\quorrimplus-framegrabber\                tools, include, lib, documents
; The uninstaller sits in the folder of tools and documents and tells the layout from its own path.
;
; One install at a time. OBS loads the plug-ins of all users as well as those of its own folder, so
; two installs would be two modules of one name, and the single uninstall key can name only one of
; them: a second install would leave the first where nobody sees it to remove it. An install
; elsewhere is refused, not removed: the one for all users serves every OBS on the machine, and an
; install into one OBS folder taking it away from the others, unasked, would be worse than a
; message that names it and how to remove it.

!include "${QRM_DEFINES}"

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
; The installed files get the time they are written, and the installer stores none: two builds of
; one commit give the same bytes.
SetDateSave off
RequestExecutionLevel admin
; A file that cannot be written offers Retry and Cancel only: no install with a file left out.
AllowSkipFiles off
ManifestDPIAware true

!include LogicLib.nsh
!include MUI2.nsh
!include WinMessages.nsh

!define QRM_NAME "quorrimplus-framegrabber"
!define QRM_DISPLAY_NAME "QRM+ Frame grabber for OBS Studio"
!define QRM_UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${QRM_NAME}"
!define QRM_OBS_FOLDER_DATA "data\obs-plugins\${QRM_NAME}"
; The plug-in folder of all users, below $APPDATA once SetShellVarContext all.
!define QRM_ALL_USERS_DIR "$APPDATA\obs-studio\plugins\${QRM_NAME}"
!define QRM_GUIDE "USER-GUIDE.txt"
; MoveFileExW: MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH
!define QRM_MOVE_REPLACE 9
; The exit code of a refusal in silent mode (OBS running, not an OBS folder, another install of
; ours, a file not written).
!define QRM_EXIT_REFUSED 2

Name "${QRM_DISPLAY_NAME}"
OutFile "${QRM_OUTFILE}"
BrandingText "${QRM_NAME} ${QRM_VERSION}"

VIProductVersion "${QRM_VERSION}.0"
VIFileVersion "${QRM_VERSION}.0"
VIAddVersionKey /LANG=1033 "CompanyName" "${QRM_COMPANY_NAME}"
VIAddVersionKey /LANG=1033 "FileDescription" "${QRM_NAME} installer"
VIAddVersionKey /LANG=1033 "FileVersion" "${QRM_VERSION}"
VIAddVersionKey /LANG=1033 "InternalName" "${QRM_NAME}-setup"
VIAddVersionKey /LANG=1033 "LegalCopyright" "${QRM_LEGAL_COPYRIGHT}"
VIAddVersionKey /LANG=1033 "OriginalFilename" "${QRM_NAME}-${QRM_VERSION}-windows-x64-setup.exe"
VIAddVersionKey /LANG=1033 "ProductName" "${QRM_NAME}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${QRM_VERSION}"

; The folder of the plug-in's DLL, and the one of its tools and documents (with the uninstaller).
Var BinDir
Var DataDir
; 1 when the plug-in goes into an OBS Studio folder, 0 for the plug-in folder of all users.
Var InObsFolder
Var Failed
; The folder of tools and documents of another install of ours, when there is one.
Var OtherInstall

!define MUI_ABORTWARNING
!define MUI_PAGE_CUSTOMFUNCTION_LEAVE WelcomeLeave
!define MUI_WELCOMEPAGE_TEXT "This installs the OBS Studio filter $\"QRM+ Frame grabber$\" ${QRM_VERSION}, with the frame reader qrm-peek and the reader library qrm-reader.$\r$\n$\r$\nClose OBS Studio before you continue.$\r$\n$\r$\n$_CLICK"
!insertmacro MUI_PAGE_WELCOME
!define MUI_DIRECTORYPAGE_TEXT_TOP "The plug-in goes where OBS Studio 28 and later load the plug-ins of all users.$\r$\n$\r$\nFor one OBS Studio only, choose its folder instead, the one that holds bin\64bit\obs64.exe: C:\Program Files\obs-studio, or a portable OBS Studio. The plug-in then goes into obs-plugins\64bit and data\obs-plugins\${QRM_NAME} of that folder."
!define MUI_DIRECTORYPAGE_TEXT_DESTINATION "Plug-in folder, or the folder of an OBS Studio"
!define MUI_PAGE_CUSTOMFUNCTION_LEAVE DirectoryLeave
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
; The next step, and where the tool that shows it worked is: $DataDir is known by then.
!define MUI_FINISHPAGE_TITLE "QRM+ Frame grabber is installed"
; The page's text area holds some six lines (TEXT_LARGE); the command goes into a field below it,
; where it can be copied, and the checkbox below that (FinishShow).
!define MUI_FINISHPAGE_TEXT "Next: start OBS Studio, right-click a video source, choose Filters and add $\"QRM+ Frame grabber$\" under Effect Filters.$\r$\n$\r$\nTo see the frames arrive, run this in a command prompt (it is selected: Ctrl+C copies it):"
!define MUI_FINISHPAGE_TEXT_LARGE
!define MUI_PAGE_CUSTOMFUNCTION_SHOW FinishShow
!define MUI_FINISHPAGE_SHOWREADME "$DataDir\${QRM_GUIDE}"
!define MUI_FINISHPAGE_SHOWREADME_TEXT "Show the user's guide"
!define MUI_FINISHPAGE_SHOWREADME_NOTCHECKED
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

; Every file we install: the folder variable it goes into, its path there, and its path in QRM_STAGE
; below quorrimplus-framegrabber\. The uninstaller removes exactly these (and itself).
!macro QRM_OUR_FILES op
	!insertmacro ${op} $BinDir "quorrimplus-framegrabber.dll" "bin\64bit\quorrimplus-framegrabber.dll"
	!insertmacro ${op} $DataDir "tools\qrm-peek.exe" "tools\qrm-peek.exe"
	!insertmacro ${op} $DataDir "tools\qrm-reader.dll" "tools\qrm-reader.dll"
	!insertmacro ${op} $DataDir "include\qrm_reader.h" "include\qrm_reader.h"
	!insertmacro ${op} $DataDir "lib\libqrm-reader.dll.a" "lib\libqrm-reader.dll.a"
	!insertmacro ${op} $DataDir "${QRM_GUIDE}" "${QRM_GUIDE}"
	!insertmacro ${op} $DataDir "reader-contract.md" "reader-contract.md"
!macroend

; Each file is first written whole beside its place, then moved over the old one in one step: a
; failure, a full disk or a running OBS leaves the old file, never part of a new one.
!macro QRM_WRITE_NEW dir name source
	File "/oname=${dir}\${name}.qrm-new" "${QRM_STAGE}\${QRM_NAME}\${source}"
!macroend
!macro QRM_DISCARD_NEW dir name source
	Delete "${dir}\${name}.qrm-new"
!macroend
; Stops at the first file that cannot be replaced, so that the DLL, replaced first, is either the
; new one with everything else or the only file that changed.
!macro QRM_REPLACE dir name source
	${If} $Failed == 0
		System::Call 'kernel32::MoveFileExW(w "${dir}\${name}.qrm-new", w "${dir}\${name}", i ${QRM_MOVE_REPLACE}) i .r0'
		${If} $0 == 0
			DetailPrint "Could not replace ${dir}\${name}"
			StrCpy $Failed 1
		${EndIf}
	${EndIf}
!macroend
!macro QRM_ADD_SIZE dir name source
	FileOpen $1 "${dir}\${name}" r
	FileSeek $1 0 END $2
	FileClose $1
	IntOp $0 $0 + $2
!macroend
!macro QRM_REMOVE dir name source
	Delete "${dir}\${name}"
!macroend

; Sets $0 to 1 while a process named obs64.exe runs, else 0. From the process list: the DLL of a
; running OBS might not even be ours yet (a first install, a portable OBS beside the installed one).
!macro QRM_FIND_OBS prefix
Function ${prefix}FindObs
	Push $1
	Push $2
	Push $3
	Push $4
	StrCpy $0 0
	; TH32CS_SNAPPROCESS
	System::Call 'kernel32::CreateToolhelp32Snapshot(i 2, i 0) p .r1'
	${If} $1 != -1
		; PROCESSENTRY32W on x64: 568 bytes, szExeFile at offset 44.
		System::Alloc 568
		Pop $2
		System::Call '*$2(i 568)'
		System::Call 'kernel32::Process32FirstW(p r1, p r2) i .r3'
		${DoWhile} $3 != 0
			System::Call '*$2(&v44, &w260 .r4)'
			${If} $4 == "obs64.exe"
				StrCpy $0 1
				${Break}
			${EndIf}
			System::Call 'kernel32::Process32NextW(p r1, p r2) i .r3'
		${Loop}
		System::Free $2
		System::Call 'kernel32::CloseHandle(p r1)'
	${EndIf}
	Pop $4
	Pop $3
	Pop $2
	Pop $1
FunctionEnd

; Waits while OBS runs: the user closes it and retries, or cancels. Silent, it cancels at once.
; $0: 0 once OBS is not running, 1 when cancelled.
Function ${prefix}WaitForObs
	${Do}
		Call ${prefix}FindObs
		${If} $0 == 0
			Return
		${EndIf}
		MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "OBS Studio is running (obs64.exe).$\r$\n$\r$\nClose OBS Studio, then choose Retry." /SD IDCANCEL IDRETRY retry
		DetailPrint "OBS Studio is running (obs64.exe): nothing was changed."
		SetErrorLevel ${QRM_EXIT_REFUSED}
		Return
	retry:
	${Loop}
FunctionEnd
!macroend
!insertmacro QRM_FIND_OBS ""
!insertmacro QRM_FIND_OBS "un."

Function .onInit
	SetShellVarContext all
	Call ReadFolderArgument
	${If} $INSTDIR == ""
		StrCpy $INSTDIR "${QRM_ALL_USERS_DIR}"
	${EndIf}
FunctionEnd

; $0: 1 when the path in $0 is absolute (C:\..., C:/..., \\server\...), else 0.
Function IsAbsolute
	Push $1
	Push $2
	StrCpy $1 $0 1 1
	StrCpy $2 $0 1 2
	${If} $1 != ":"
		StrCpy $2 $0 2
		StrCpy $2 "$2:"
	${EndIf}
	${Select} $2
	${Case4} "\" "/" "\\:" "//:"
		StrCpy $0 1
	${CaseElse}
		StrCpy $0 0
	${EndSelect}
	Pop $2
	Pop $1
FunctionEnd

; NSIS takes a /D= only as an absolute path written with backslashes and drops any other before
; .onInit, which would then install for all users where the command line named another folder
; (C:/obs, an OBS folder, among them). So the folder is read from the command line itself, as NSIS
; reads it: all that follows " /D=", blanks included. Not from $CMDLINE, which NSIS cuts before
; /D=, but from the process's own. A relative one is refused: run as administrator, the installer
; starts in C:\Windows\system32, not where the command was typed.
Function ReadFolderArgument
	Push $0
	Push $1
	Push $2
	Push $3
	Push $4
	System::Call 'kernel32::GetCommandLineW() w .r1'
	StrCpy $2 1
	StrCpy $3 ""
	StrCpy $4 0
	${Do}
		StrCpy $0 $1 3 $2
		${If} $0 == ""
			${Break}
		${EndIf}
		${If} $0 S== "/D="
			IntOp $0 $2 - 1
			StrCpy $0 $1 1 $0
			${If} $0 == " "
				IntOp $0 $2 + 3
				StrCpy $3 $1 "" $0
				StrCpy $4 1
				${Break}
			${EndIf}
		${EndIf}
		IntOp $2 $2 + 1
	${Loop}
	${If} $4 == 1
		StrCpy $0 $3
		Call IsAbsolute
		${If} $0 == 0
			MessageBox MB_OK|MB_ICONEXCLAMATION "/D=$3 is not a full path: give the folder as C:\Program Files\obs-studio (the folder of an OBS Studio) or leave /D= out for the plug-in folder of all users.$\r$\n$\r$\nNothing was changed." /SD IDOK
			SetErrorLevel ${QRM_EXIT_REFUSED}
			Quit
		${EndIf}
		; Forward slashes and . or .. made the system's way; the folder need not exist.
		System::Call 'kernel32::GetFullPathNameW(w r3, i ${NSIS_MAX_STRLEN}, w .r0, p 0) i .r2'
		${If} $2 == 0
		${OrIf} $2 >= ${NSIS_MAX_STRLEN}
			StrCpy $0 $3
		${EndIf}
		; Without a trailing backslash, as NSIS keeps $INSTDIR, unless it is a drive's root.
		${Do}
			StrCpy $2 $0 1 -1
			StrLen $3 $0
			${If} $2 != "\"
			${OrIf} $3 <= 3
				${Break}
			${EndIf}
			StrCpy $0 $0 -1
		${Loop}
		StrCpy $INSTDIR $0
	${EndIf}
	Pop $4
	Pop $3
	Pop $2
	Pop $1
	Pop $0
FunctionEnd

; OBS running is said on the first page already, before a folder is chosen; the install step looks
; again, as OBS could have started meanwhile.
Function WelcomeLeave
	Call FindObs
	${If} $0 == 1
		MessageBox MB_OK|MB_ICONEXCLAMATION "OBS Studio is running (obs64.exe).$\r$\n$\r$\nClose OBS Studio, then choose Next."
		Abort
	${EndIf}
FunctionEnd

; The command in a read-only field, selected, so that it can be copied; the checkbox of the user's
; guide moves below it.
Function FinishShow
	nsDialogs::CreateControl EDIT ${DEFAULT_STYLES}|${WS_TABSTOP}|${ES_MULTILINE}|${ES_READONLY} ${WS_EX_CLIENTEDGE} \
		120u 107u 195u 20u "$\"$DataDir\tools\qrm-peek.exe$\" --watch"
	Pop $0
	SetCtlColors $0 "${MUI_TEXTCOLOR}" "${MUI_BGCOLOR}"
	SendMessage $0 ${EM_SETSEL} 0 -1
	${NSD_SetFocus} $0
	; RECT in dialog units, made pixels by the page's font.
	System::Call '*(i 120, i 132, i 195, i 10) p .r1'
	System::Call 'user32::MapDialogRect(p $mui.FinishPage, p r1)'
	System::Call '*$1(i .r2, i .r3, i .r4, i .r5)'
	System::Free $1
	System::Call 'user32::SetWindowPos(p $mui.FinishPage.ShowReadme, p 0, i r2, i r3, i r4, i r5, i 0x14)'
FunctionEnd

; From $INSTDIR: the folders of an OBS Studio folder when it holds bin\64bit\obs64.exe, those of
; OBS's plug-in folder for all users when it is that folder; errors set otherwise.
Function ChooseLayout
	ClearErrors
	${If} ${FileExists} "$INSTDIR\bin\64bit\obs64.exe"
		StrCpy $InObsFolder 1
		StrCpy $BinDir "$INSTDIR\obs-plugins\64bit"
		StrCpy $DataDir "$INSTDIR\${QRM_OBS_FOLDER_DATA}"
	${ElseIf} $INSTDIR == "${QRM_ALL_USERS_DIR}"
		StrCpy $InObsFolder 0
		StrCpy $BinDir "$INSTDIR\bin\64bit"
		StrCpy $DataDir "$INSTDIR"
	${Else}
		SetErrors
	${EndIf}
FunctionEnd

; Sets $OtherInstall to the folder of tools and documents of an install of ours other than the one
; into $DataDir, or to "" when there is none. The uninstall key names the registered one, wherever
; it is, while its uninstaller is there (a key whose folder was deleted by hand names nothing). An
; unregistered copy is looked for in the plug-in folder of all users only, the one place known
; without the key: unpacked from the zip, or left by an earlier installer that let a second install
; take over the key.
Function FindOtherInstall
	Push $1
	StrCpy $OtherInstall ""
	ReadRegStr $1 HKLM "${QRM_UNINSTALL_KEY}" "InstallLocation"
	${If} $1 != ""
	${AndIf} $1 != $DataDir
	${AndIf} ${FileExists} "$1\uninstall.exe"
		StrCpy $OtherInstall $1
	${ElseIf} $InObsFolder == 1
	${AndIf} ${FileExists} "${QRM_ALL_USERS_DIR}\bin\64bit\${QRM_NAME}.dll"
		StrCpy $OtherInstall "${QRM_ALL_USERS_DIR}"
	${EndIf}
	Pop $1
FunctionEnd

; $0: how to remove the install in $OtherInstall.
Function HowToRemoveOther
	${If} ${FileExists} "$OtherInstall\uninstall.exe"
		StrCpy $0 "Uninstall it first, in Settings > Apps or with$\r$\n$OtherInstall\uninstall.exe$\r$\nthen run this installer again. Or install into the same place again."
	${Else}
		StrCpy $0 "It was not installed by this installer: close OBS Studio, delete that folder, then run this installer again."
	${EndIf}
FunctionEnd

; A refused folder leaves the field, so that Next does not offer it again.
Function ClearFolderField
	FindWindow $1 "#32770" "" $HWNDPARENT
	GetDlgItem $1 $1 1019
	SendMessage $1 ${WM_SETTEXT} 0 "STR:"
FunctionEnd

Function DirectoryLeave
	Call ChooseLayout
	${If} ${Errors}
		MessageBox MB_OK|MB_ICONEXCLAMATION "$INSTDIR is not an OBS Studio folder: bin\64bit\obs64.exe is not there.$\r$\n$\r$\nChoose the folder of an OBS Studio (C:\Program Files\obs-studio, or a portable one), or the plug-in folder that was proposed:$\r$\n${QRM_ALL_USERS_DIR}"
		Call ClearFolderField
		Abort
	${EndIf}
	Call FindOtherInstall
	${If} $OtherInstall != ""
		Call HowToRemoveOther
		MessageBox MB_OK|MB_ICONEXCLAMATION "QRM+ Frame grabber is already installed in$\r$\n$OtherInstall$\r$\n$\r$\nOBS Studio would load both copies. $0"
		Call ClearFolderField
		Abort
	${EndIf}
FunctionEnd

Section
	Call ChooseLayout
	${If} ${Errors}
		DetailPrint "$INSTDIR is neither OBS's plug-in folder nor an OBS Studio folder (no bin\64bit\obs64.exe): nothing was changed."
		SetErrorLevel ${QRM_EXIT_REFUSED}
		Abort
	${EndIf}
	Call FindOtherInstall
	${If} $OtherInstall != ""
		Call HowToRemoveOther
		DetailPrint "QRM+ Frame grabber is already installed in $OtherInstall: nothing was changed. $0"
		SetErrorLevel ${QRM_EXIT_REFUSED}
		Abort
	${EndIf}
	${If} $InObsFolder == 1
		DetailPrint "Installing into the OBS Studio in $INSTDIR"
	${Else}
		DetailPrint "Installing into the plug-in folder of all users of OBS Studio"
	${EndIf}
	Call WaitForObs
	${If} $0 == 1
		Abort
	${EndIf}

	CreateDirectory "$BinDir"
	CreateDirectory "$DataDir\tools"
	CreateDirectory "$DataDir\include"
	CreateDirectory "$DataDir\lib"
	!insertmacro QRM_OUR_FILES QRM_WRITE_NEW
!ifdef QRM_TEST_PAUSE
	; Only in the Wine test's own build: says the new files are written, then waits for the test to
	; start an OBS, so that the look for it below is tested with one that started meanwhile.
	FileOpen $1 "$EXEDIR\qrm-test-written" w
	FileClose $1
	${DoUntil} ${FileExists} "$EXEDIR\qrm-test-go-on"
		Sleep 50
	${Loop}
!endif
	; OBS could have started meanwhile; its loader would keep our DLL from being replaced, but the
	; tools would then change under a running OBS.
	Call WaitForObs
	${If} $0 == 1
		!insertmacro QRM_OUR_FILES QRM_DISCARD_NEW
		Abort
	${EndIf}
	StrCpy $Failed 0
	!insertmacro QRM_OUR_FILES QRM_REPLACE
	${If} $Failed == 1
		!insertmacro QRM_OUR_FILES QRM_DISCARD_NEW
		DetailPrint "The files could not all be written; the files that were not replaced are the earlier ones."
		SetErrorLevel ${QRM_EXIT_REFUSED}
		Abort
	${EndIf}

	WriteUninstaller "$DataDir\uninstall.exe"
	StrCpy $0 0
	!insertmacro QRM_OUR_FILES QRM_ADD_SIZE
	!insertmacro QRM_ADD_SIZE $DataDir "uninstall.exe" ""
	; In KiB, rounded up.
	IntOp $0 $0 + 1023
	IntOp $0 $0 / 1024
	WriteRegStr HKLM "${QRM_UNINSTALL_KEY}" "DisplayName" "${QRM_DISPLAY_NAME}"
	WriteRegStr HKLM "${QRM_UNINSTALL_KEY}" "DisplayVersion" "${QRM_VERSION}"
	WriteRegStr HKLM "${QRM_UNINSTALL_KEY}" "Publisher" "${QRM_COMPANY_NAME}"
	WriteRegStr HKLM "${QRM_UNINSTALL_KEY}" "InstallLocation" "$DataDir"
	WriteRegStr HKLM "${QRM_UNINSTALL_KEY}" "UninstallString" '"$DataDir\uninstall.exe"'
	WriteRegStr HKLM "${QRM_UNINSTALL_KEY}" "QuietUninstallString" '"$DataDir\uninstall.exe" /S'
	WriteRegDWORD HKLM "${QRM_UNINSTALL_KEY}" "EstimatedSize" $0
	WriteRegDWORD HKLM "${QRM_UNINSTALL_KEY}" "NoModify" 1
	WriteRegDWORD HKLM "${QRM_UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Function un.onInit
	SetShellVarContext all
FunctionEnd

Section "Uninstall"
	; $INSTDIR is the uninstaller's folder: an OBS Studio folder's
	; data\obs-plugins\quorrimplus-framegrabber, or else the plug-in folder itself.
	StrLen $1 "\${QRM_OBS_FOLDER_DATA}"
	StrCpy $2 "$INSTDIR" "" -$1
	StrCpy $DataDir "$INSTDIR"
	${If} $2 == "\${QRM_OBS_FOLDER_DATA}"
		StrCpy $InObsFolder 1
		GetFullPathName $BinDir "$INSTDIR\..\..\..\obs-plugins\64bit"
	${Else}
		StrCpy $InObsFolder 0
		StrCpy $BinDir "$INSTDIR\bin\64bit"
	${EndIf}
	Call un.WaitForObs
	${If} $0 == 1
		Abort
	${EndIf}

	ClearErrors
	!insertmacro QRM_OUR_FILES QRM_REMOVE
	${If} ${Errors}
		DetailPrint "Some files could not be removed; the uninstaller stays registered."
		SetErrorLevel 1
		Return
	${EndIf}
	; Run as usual, this is a copy of the uninstaller in TEMP, started by the uninstaller, which
	; ends meanwhile and can be removed once it has. Run in place (_?=), it cannot remove itself.
	${If} $EXEPATH != "$DataDir\uninstall.exe"
		StrCpy $1 0
		${Do}
			ClearErrors
			Delete "$DataDir\uninstall.exe"
			${IfNot} ${Errors}
				${Break}
			${EndIf}
			IntOp $1 $1 + 1
			${If} $1 > 300
				DetailPrint "$DataDir\uninstall.exe could not be removed."
				${Break}
			${EndIf}
			Sleep 100
		${Loop}
	${EndIf}
	; Without /r: a folder that still holds a file of the user's stays, with that file. An
	; OBS folder's obs-plugins\64bit is OBS's own.
	RMDir "$DataDir\tools"
	RMDir "$DataDir\include"
	RMDir "$DataDir\lib"
	${If} $InObsFolder == 0
		RMDir "$BinDir"
		RMDir "$DataDir\bin"
	${EndIf}
	RMDir "$DataDir"

	; The key is ours only while it names this folder: a later install elsewhere owns it then.
	ReadRegStr $0 HKLM "${QRM_UNINSTALL_KEY}" "InstallLocation"
	${If} $0 == "$DataDir"
		DeleteRegKey HKLM "${QRM_UNINSTALL_KEY}"
	${EndIf}
SectionEnd
