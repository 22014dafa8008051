; The Windows installer: a per-user install under %LOCALAPPDATA%\Programs\Varnholt
; (no administrator rights: the launcher replaces itself and downloads the game
; beside its own executable), Start-menu and optional desktop shortcuts, and an
; uninstaller registered for the current user. "/S" installs and uninstalls
; silently; the uninstaller's "/REMOVESETTINGS" also removes the settings folder.
; It installs only into an empty folder or one it made itself (the marker file
; .varnholt-install, which lists every file it placed), and the uninstaller
; removes only what that list and the launcher's own record of the client
; files it placed (placed_files.txt) name, then the folders they leave empty:
; whatever else the player keeps in the folder stays.
; makensis -DVERSION=1.0.0 -DPUBLISHER=... -DSOURCE=<installed folder> -DFILES=<file list .nsh>
;          -DICON=<.ico> -DWELCOME_BITMAP=<164x314 .bmp> -DOUTFILE=<.exe>
; FILES (written by make_packages from SOURCE) defines the macro
; PLACE_INSTALLED_FILES: SetOutPath and File for every file, each followed by
; its relative name written to the list open in $R0.
Target amd64-unicode
ManifestDPIAware true
SetCompressor /SOLID lzma

!include MUI2.nsh
!include FileFunc.nsh
!include LogicLib.nsh
!include Sections.nsh

!define UNINST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Varnholt"
!define EXE "VarnholtLauncher.exe"
!define MARKER ".varnholt-install"
!define PLACED "placed_files.txt"
!include "${FILES}"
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
; The game's own art on the welcome and finish pages, and a welcome text for
; this per-user install (nothing of the system is touched, no restart).
!define MUI_WELCOMEFINISHPAGE_BITMAP "${WELCOME_BITMAP}"
!define MUI_WELCOMEPAGE_TITLE "$(WelcomeTitle)"
!define MUI_WELCOMEPAGE_TEXT "$(WelcomeText)"
!insertmacro MUI_PAGE_WELCOME
!define MUI_PAGE_CUSTOMFUNCTION_LEAVE DirectoryLeave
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
LangString UnSecLauncherInfo ${LANG_LITHUANIAN} "Paleidyklė, visi jos atsisiųsti žaidimo failai ir nuorodos. Kiti jūsų į šį aplanką įdėti failai lieka."
LangString UnSecSettingsText ${LANG_LITHUANIAN} "Nustatymai ir prisijungimas"
LangString UnSecSettingsInfo ${LANG_LITHUANIAN} "Paleidyklės nustatymai ir išsaugotas prisijungimas (aplankas $LOCALAPPDATA\Varnholt)."
LangString NotOurFolder ${LANG_LITHUANIAN} "Aplankas $INSTDIR nėra tuščias ir jo nesukūrė Varnholt diegimo programa. Pasirinkite tuščią aplanką arba ankstesnės Varnholt įdiegties aplanką."
LangString WelcomeTitle ${LANG_LITHUANIAN} "Sveiki! Diegiama Varnholt paleidyklė"
LangString WelcomeText ${LANG_LITHUANIAN} "Paleidyklė bus įdiegta tik jums, į jūsų naudotojo aplanką. Nereikės nei administratoriaus teisių, nei uždaryti kitų programų, nei paleisti kompiuterio iš naujo.$\r$\n$\r$\nPirmą kartą paleista paleidyklė atsisiųs žaidimo failus, o vėliau pati atnaujins ir žaidimą, ir save.$\r$\n$\r$\nSpauskite „Toliau“, kad tęstumėte."

; $0 is "1" when $INSTDIR may be used: a folder that does not exist yet, an
; empty one, or one holding this installer's marker. Any other folder is
; never used, so the uninstaller never meets files it did not place there.
Function IsOurTarget
  StrCpy $0 "1"
  ${If} ${FileExists} "$INSTDIR\${MARKER}"
    Return
  ${EndIf}
  ClearErrors
  FindFirst $1 $2 "$INSTDIR\*.*"
  ${Do}
    ${If} ${Errors}
    ${OrIf} $2 == ""
      ${Break}
    ${EndIf}
    ${If} $2 != "."
    ${AndIf} $2 != ".."
      StrCpy $0 "0"
      ${Break}
    ${EndIf}
    FindNext $1 $2
  ${Loop}
  FindClose $1
FunctionEnd

Function CheckTarget
  Call IsOurTarget
  ${If} $0 != "1"
    MessageBox MB_ICONSTOP|MB_OK "$(NotOurFolder)" /SD IDOK
    Abort
  ${EndIf}
FunctionEnd

; On the folder page the player stays there to choose another folder.
Function DirectoryLeave
  Call CheckTarget
FunctionEnd

Section "!$(SecLauncherText)" SecLauncher
  SectionIn RO
  Call CheckTarget
  SetOutPath "$INSTDIR"
  ; The marker comes first, so even an interrupted install leaves a folder
  ; this installer knows as its own; an earlier install's list is kept, and
  ; each file is listed before it is placed.
  ClearErrors
  FileOpen $R0 "$INSTDIR\${MARKER}" a
  ${If} ${Errors}
    Abort
  ${EndIf}
  FileSeek $R0 0 END
  FileWriteUTF16LE $R0 "uninstall.exe$\r$\n"
  !insertmacro PLACE_INSTALLED_FILES
  FileClose $R0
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

; $R1 "1" when $R0 contains $R2 (letter case ignored).
Function un.Contains
  Push $R3
  Push $R4
  Push $R5
  StrLen $R3 $R2
  StrCpy $R4 0
  StrCpy $R1 "0"
  ${Do}
    StrCpy $R5 $R0 $R3 $R4
    ${If} $R5 == ""
      ${Break}
    ${EndIf}
    ${If} $R5 == $R2
      StrCpy $R1 "1"
      ${Break}
    ${EndIf}
    IntOp $R4 $R4 + 1
  ${Loop}
  Pop $R5
  Pop $R4
  Pop $R3
FunctionEnd

; Removes the files a list names (UTF-16LE lines, paths relative to
; $INSTDIR, "/" or "\" between folders), each with the sidecars an
; unfinished download leaves beside it, then every folder on its way that is
; left empty. A line that could name anything outside $INSTDIR (a drive, a
; root, "..", a wildcard) is skipped, and so is a file behind a folder that
; is a link or junction: it may lead anywhere.
; Stack: the list's path.
Function un.RemoveListed
  Exch $R9
  Push $R0
  Push $R1
  Push $R2
  Push $R6
  Push $R7
  Push $R8
  ClearErrors
  FileOpen $R8 $R9 r
  ${IfNot} ${Errors}
    ${Do}
      ClearErrors
      FileReadUTF16LE $R8 $R7
      ${If} ${Errors}
        ${Break}
      ${EndIf}
      ; The line without its line break, with "\" between folders.
      StrCpy $R0 ""
      StrCpy $R6 0
      ${Do}
        StrCpy $R1 $R7 1 $R6
        ${If} $R1 == ""
          ${Break}
        ${EndIf}
        ${If} $R1 == "/"
          StrCpy $R1 "\"
        ${EndIf}
        ${If} $R1 != "$\r"
        ${AndIf} $R1 != "$\n"
          StrCpy $R0 "$R0$R1"
        ${EndIf}
        IntOp $R6 $R6 + 1
      ${Loop}
      StrCpy $R1 $R0 1
      ${If} $R0 == ""
      ${OrIf} $R1 == "\"
        ${Continue}
      ${EndIf}
      StrCpy $R2 ".."
      Call un.Contains
      ${If} $R1 == "1"
        ${Continue}
      ${EndIf}
      StrCpy $R2 ":"
      Call un.Contains
      ${If} $R1 == "1"
        ${Continue}
      ${EndIf}
      StrCpy $R2 "*"
      Call un.Contains
      ${If} $R1 == "1"
        ${Continue}
      ${EndIf}
      StrCpy $R2 "?"
      Call un.Contains
      ${If} $R1 == "1"
        ${Continue}
      ${EndIf}
      ; No folder on the way may be a link.
      StrCpy $R1 "0"
      ${un.GetParent} "$INSTDIR\$R0" $R6
      ${Do}
        ${If} $R6 == $INSTDIR
        ${OrIf} $R6 == ""
          ${Break}
        ${EndIf}
        ${un.GetFileAttributes} $R6 "REPARSE_POINT" $R2
        ${If} $R2 == "1"
          StrCpy $R1 "1"
          ${Break}
        ${EndIf}
        ${un.GetParent} $R6 $R6
      ${Loop}
      ${If} $R1 == "1"
        ${Continue}
      ${EndIf}
      Delete "$INSTDIR\$R0"
      Delete "$INSTDIR\$R0.part"
      Delete "$INSTDIR\$R0.part.meta"
      Delete "$INSTDIR\$R0.chunks.part"
      Delete "$INSTDIR\$R0.chunks.part.meta"
      Delete "$INSTDIR\$R0.part.meta.*.tmp"
      ${un.GetParent} "$INSTDIR\$R0" $R6
      ${Do}
        ${If} $R6 == $INSTDIR
        ${OrIf} $R6 == ""
          ${Break}
        ${EndIf}
        ClearErrors
        RMDir $R6
        ${If} ${Errors}
          ${Break}
        ${EndIf}
        ${un.GetParent} $R6 $R6
      ${Loop}
    ${Loop}
    FileClose $R8
  ${EndIf}
  Pop $R8
  Pop $R7
  Pop $R6
  Pop $R2
  Pop $R1
  Pop $R0
  Pop $R9
FunctionEnd

Section "!un.$(UnSecLauncherText)" UnSecLauncher
  SectionIn RO
  Delete "$SMPROGRAMS\Varnholt.lnk"
  Delete "$DESKTOP\Varnholt.lnk"
  ; The client files the launcher placed, then what the installer placed;
  ; the launcher's own names while it replaces itself, and the two lists.
  Push "$INSTDIR\${PLACED}"
  Call un.RemoveListed
  Push "$INSTDIR\${MARKER}"
  Call un.RemoveListed
  Delete "$INSTDIR\${EXE}.new.exe"
  Delete "$INSTDIR\${EXE}.old.exe"
  ; The launcher's own records beside it: its self-update trial and the last
  ; release it accepted (a folder of two files of its own).
  Delete "$INSTDIR\${EXE}.trial.json"
  Delete "$INSTDIR\.varnholt_release\manifest.json"
  Delete "$INSTDIR\.varnholt_release\accepted.json"
  RMDir "$INSTDIR\.varnholt_release"
  Delete "$INSTDIR\uninstall.exe"
  Delete "$INSTDIR\${PLACED}"
  Delete "$INSTDIR\${MARKER}"
  RMDir "$INSTDIR"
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
