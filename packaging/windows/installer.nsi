; The Windows installer of Halvorn Guide: the packaged program and its resources under Program Files,
; shortcuts in the Start menu (and, when chosen, in the Startup folder), and the machine-wide data
; folder, which every account of the machine may change. Uninstalling keeps the data folder.
;
; makensis -DVERSION=1.0.0 -DFILE_VERSION=1.0.0.0 -DSOURCE=<folder of the zip> -DOUTPUT=<setup.exe> installer.nsi
Target amd64-unicode
SetCompressor /SOLID lzma
!include "MUI2.nsh"
!include "x64.nsh"

Name "Halvorn Guide"
OutFile "${OUTPUT}"
InstallDir "$PROGRAMFILES64\Halvorn Guide"
InstallDirRegKey HKLM "Software\Halvorn Guide" "InstallDir"
RequestExecutionLevel admin
VIProductVersion "${FILE_VERSION}"
VIAddVersionKey "ProductName" "Halvorn Guide"
VIAddVersionKey "FileDescription" "Halvorn Guide installer"
VIAddVersionKey "FileVersion" "${FILE_VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "LegalCopyright" "Halvorn Guide developers"

!define MUI_ICON "${SOURCE}\resources\static\favicon.ico"
!define MUI_UNICON "${SOURCE}\resources\static\favicon.ico"
!define MUI_FINISHPAGE_RUN "$INSTDIR\HalvornGuide.exe"
!define MUI_FINISHPAGE_RUN_TEXT "Start Halvorn Guide"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Halvorn Guide"

Section "Halvorn Guide" SectionProgram
    SectionIn RO
    SetShellVarContext all
    ; A running copy holds its exe open.
    ExecWait '"$SYSDIR\taskkill.exe" /F /IM HalvornGuide.exe'
    SetOutPath "$INSTDIR"
    File /r "${SOURCE}\*"
    WriteUninstaller "$INSTDIR\Uninstall.exe"
    CreateDirectory "$SMPROGRAMS\Halvorn Guide"
    CreateShortcut "$SMPROGRAMS\Halvorn Guide\Halvorn Guide.lnk" "$INSTDIR\HalvornGuide.exe"
    CreateShortcut "$SMPROGRAMS\Halvorn Guide\Uninstall Halvorn Guide.lnk" "$INSTDIR\Uninstall.exe"
    ; The data folder is shared by every account of the machine (Users: modify).
    CreateDirectory "$APPDATA\Halvorn Guide"
    ExecWait '"$SYSDIR\icacls.exe" "$APPDATA\Halvorn Guide" /grant *S-1-5-32-545:(OI)(CI)M /T /Q'
    WriteRegStr HKLM "Software\Halvorn Guide" "InstallDir" "$INSTDIR"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "Halvorn Guide"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "Halvorn Guide"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\HalvornGuide.exe"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Start with Windows" SectionStartup
    SetShellVarContext all
    CreateShortcut "$SMSTARTUP\Halvorn Guide.lnk" "$INSTDIR\HalvornGuide.exe"
SectionEnd

Section "Uninstall"
    SetShellVarContext all
    ExecWait '"$SYSDIR\taskkill.exe" /F /IM HalvornGuide.exe'
    Delete "$SMSTARTUP\Halvorn Guide.lnk"
    RMDir /r "$SMPROGRAMS\Halvorn Guide"
    RMDir /r "$INSTDIR\resources"
    RMDir /r "$INSTDIR\licenses"
    Delete "$INSTDIR\HalvornGuide.exe"
    Delete "$INSTDIR\README.txt"
    Delete "$INSTDIR\Uninstall.exe"
    RMDir "$INSTDIR"
    DeleteRegKey HKLM "${UNINSTALL_KEY}"
    DeleteRegKey HKLM "Software\Halvorn Guide"
SectionEnd
