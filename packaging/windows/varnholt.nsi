; The Windows installer: a per-user install under %LOCALAPPDATA%\Programs\Varnholt
; (no administrator rights: the launcher replaces itself and downloads the game
; beside its own executable), Start-menu and optional desktop shortcuts, and an
; uninstaller registered for the current user. "/S" installs and uninstalls
; silently; the uninstaller's "/REMOVESETTINGS" also removes the settings folder.
; makensis -DVERSION=1.0.0 -DPUBLISHER=... -DSOURCE=<installed folder> -DICON=<.ico> -DOUTFILE=<.exe>
Target amd64-unicode
ManifestDPIAware true
SetCompressor /SOLID lzma

!include MUI2.nsh
!include FileFunc.nsh
!include LogicLib.nsh
!include Sections.nsh

!define UNINST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Varnholt"
!define EXE "VarnholtLauncher.exe"
; What the shortcuts start: never replaced by a self-update, it puts a launcher
; back under ${EXE} when an update was cut off, then starts it.
!define STARTER "VarnholtStart.exe"

; The version comes from the launcher's own version resource; it must be the
; release being packaged.
!getdllversion "${SOURCE}/${EXE}" EXE_VERSION_
!if "${EXE_VERSION_1}.${EXE_VERSION_2}.${EXE_VERSION_3}" != "${VERSION}"
  !error "${EXE} carries version ${EXE_VERSION_1}.${EXE_VERSION_2}.${EXE_VERSION_3}, not ${VERSION}"
!endif

Name "Varnholt"
OutFile "${OUTFILE}"
RequestExecutionLevel user
InstallDir "$LOCALAPPDATA\Programs\Varnholt"
InstallDirRegKey HKCU "${UNINST_KEY}" "InstallLocation"
BrandingText "${PUBLISHER}"

VIProductVersion "${EXE_VERSION_1}.${EXE_VERSION_2}.${EXE_VERSION_3}.${EXE_VERSION_4}"
VIFileVersion "${EXE_VERSION_1}.${EXE_VERSION_2}.${EXE_VERSION_3}.${EXE_VERSION_4}"
VIAddVersionKey /LANG=1063 "ProductName" "Varnholt"
VIAddVersionKey /LANG=1063 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=1063 "FileDescription" "Varnholt diegimo programa"
VIAddVersionKey /LANG=1063 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1063 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1063 "LegalCopyright" "${PUBLISHER}"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_FINISHPAGE_RUN "$INSTDIR\${STARTER}"
!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_COMPONENTS
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "Lithuanian"

LangString SecLauncherText ${LANG_LITHUANIAN} "Varnholt paleidyklė"
LangString SecLauncherInfo ${LANG_LITHUANIAN} "Paleidyklė, jos paveikslėliai ir šriftai bei nuoroda meniu Pradžia."
LangString SecDesktopText ${LANG_LITHUANIAN} "Nuoroda darbalaukyje"
LangString SecDesktopInfo ${LANG_LITHUANIAN} "Varnholt nuoroda jūsų darbalaukyje."
LangString UnSecLauncherText ${LANG_LITHUANIAN} "Varnholt ir žaidimo failai"
LangString UnSecLauncherInfo ${LANG_LITHUANIAN} "Paleidyklė, visi jos atsisiųsti žaidimo failai ir nuorodos."
LangString UnSecSettingsText ${LANG_LITHUANIAN} "Nustatymai ir prisijungimas"
LangString UnSecSettingsInfo ${LANG_LITHUANIAN} "Paleidyklės nustatymai ir išsaugotas prisijungimas (aplankas $LOCALAPPDATA\Varnholt)."
LangString NotOurFolder ${LANG_LITHUANIAN} "Aplankas $INSTDIR nėra tuščias ir jame nėra Varnholt. Pasirinkite tuščią aplanką arba ankstesnės Varnholt įdiegties aplanką."

; A folder that holds other things than an earlier Varnholt install is never
; used: the uninstaller removes the whole folder.
Function CheckTarget
  ${If} ${FileExists} "$INSTDIR\*.*"
  ${AndIfNot} ${FileExists} "$INSTDIR\${EXE}"
    FindFirst $0 $1 "$INSTDIR\*.*"
    ${DoWhile} $1 != ""
      ${If} $1 != "."
      ${AndIf} $1 != ".."
        FindClose $0
        MessageBox MB_ICONSTOP|MB_OK "$(NotOurFolder)" /SD IDOK
        Abort
      ${EndIf}
      FindNext $0 $1
    ${Loop}
    FindClose $0
  ${EndIf}
FunctionEnd

Section "!$(SecLauncherText)" SecLauncher
  SectionIn RO
  Call CheckTarget
  SetOutPath "$INSTDIR"
  File "${SOURCE}/${EXE}"
  File "${SOURCE}/${STARTER}"
  SetOutPath "$INSTDIR\launcher_assets"
  File /r "${SOURCE}/launcher_assets/*"
  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortcut "$SMPROGRAMS\Varnholt.lnk" "$INSTDIR\${STARTER}" "" "$INSTDIR\${EXE}" 0
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayName" "Varnholt"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayIcon" '"$INSTDIR\${EXE}",0'
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINST_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINST_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINST_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINST_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINST_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINST_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINST_KEY}" "EstimatedSize" $0
SectionEnd

Section "$(SecDesktopText)" SecDesktop
  CreateShortcut "$DESKTOP\Varnholt.lnk" "$INSTDIR\${STARTER}" "" "$INSTDIR\${EXE}" 0
SectionEnd

Section "!un.$(UnSecLauncherText)" UnSecLauncher
  SectionIn RO
  Delete "$SMPROGRAMS\Varnholt.lnk"
  Delete "$DESKTOP\Varnholt.lnk"
  ; The folder holds the launcher and everything it downloaded, nothing else
  ; (the installer uses no folder that held anything else).
  ${If} ${FileExists} "$INSTDIR\${EXE}"
    RMDir /r "$INSTDIR"
  ${Else}
    Delete "$INSTDIR\uninstall.exe"
    RMDir "$INSTDIR"
  ${EndIf}
  DeleteRegKey HKCU "${UNINST_KEY}"
SectionEnd

Section /o "un.$(UnSecSettingsText)" UnSecSettings
  RMDir /r "$LOCALAPPDATA\Varnholt"
SectionEnd

Function un.onInit
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/REMOVESETTINGS" $1
  ${IfNot} ${Errors}
    !insertmacro SelectSection ${UnSecSettings}
  ${EndIf}
FunctionEnd

!insertmacro MUI_FUNCTION_DESCRIPTION_BEGIN
  !insertmacro MUI_DESCRIPTION_TEXT ${SecLauncher} "$(SecLauncherInfo)"
  !insertmacro MUI_DESCRIPTION_TEXT ${SecDesktop} "$(SecDesktopInfo)"
!insertmacro MUI_FUNCTION_DESCRIPTION_END
!insertmacro MUI_UNFUNCTION_DESCRIPTION_BEGIN
  !insertmacro MUI_DESCRIPTION_TEXT ${UnSecLauncher} "$(UnSecLauncherInfo)"
  !insertmacro MUI_DESCRIPTION_TEXT ${UnSecSettings} "$(UnSecSettingsInfo)"
!insertmacro MUI_UNFUNCTION_DESCRIPTION_END
