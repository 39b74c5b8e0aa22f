; The Windows installer of Kelvo, built by scripts/build-windows.sh with
;   makensis -DVERSION=... -DBIN=... -DSOURCE=... -DOUTFILE=... kelvo.nsi
; It puts the three programs, the README and a welcome page under Program
; Files, with Start-menu shortcuts and an uninstaller listed among the
; system's programs, and writes the first configuration where there is none.
; /S installs or uninstalls silently; the uninstaller keeps the configuration
; and the logs unless asked (a question when shown, /PURGE when silent).
Unicode true
SetCompressor /SOLID lzma
RequestExecutionLevel admin

!include "FileFunc.nsh"
!include "LogicLib.nsh"

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Kelvo"
!define CONFIGURATION_KEY "HKLM\Software\Dravent\Kelvo Server"

Name "Kelvo ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES\Kelvo"
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
ShowInstDetails show
ShowUninstDetails show

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

; Runs kelvoreg.exe with the arguments given, without a console window; its
; exit code on the stack.
!macro Kelvoreg ARGUMENTS
  nsExec::ExecToLog '"$INSTDIR\kelvoreg.exe" ${ARGUMENTS}'
!macroend

Section "Kelvo"
  SetShellVarContext all
  SetOutPath "$INSTDIR"
  File "${BIN}\kelvo.exe"
  File "${BIN}\kelvoctl.exe"
  File "${BIN}\kelvoreg.exe"
  File /oname=README.txt "${SOURCE}\README.md"
  SetOutPath "$INSTDIR\www"
  File "${SOURCE}\packaging\welcome\index.html"
  ; Error pages, the scripts' work files and the logs (ERROR.TXT too: the
  ; server's shortcut starts it there). The server writes the last two as
  ; whichever user starts it.
  CreateDirectory "$INSTDIR\error"
  CreateDirectory "$INSTDIR\temp"
  CreateDirectory "$INSTDIR\logs"
  nsExec::Exec 'icacls "$INSTDIR\temp" /grant *S-1-5-32-545:(OI)(CI)M'
  Pop $0
  nsExec::Exec 'icacls "$INSTDIR\logs" /grant *S-1-5-32-545:(OI)(CI)M'
  Pop $0

  ; The first configuration, only where there is none: the control panel's
  ; defaults, the welcome page at /, and the folders above.
  !insertmacro Kelvoreg 'query "${CONFIGURATION_KEY}"'
  Pop $0
  ${If} $0 != 0
    DetailPrint "Writing the first configuration"
    !insertmacro Kelvoreg 'init --map / "$INSTDIR\www"'
    Pop $0
    !insertmacro Kelvoreg 'set "${CONFIGURATION_KEY}\HTTPD" "Error Message Path" "$INSTDIR\error\\"'
    Pop $1
    !insertmacro Kelvoreg 'set "${CONFIGURATION_KEY}\HTTPD" "Temp Directory" "$INSTDIR\temp\\"'
    Pop $2
    !insertmacro Kelvoreg 'set "${CONFIGURATION_KEY}\Logs" "Log Path" "$INSTDIR\logs\\"'
    Pop $3
    ${If} "$0$1$2$3" != "0000"
      MessageBox MB_ICONEXCLAMATION|MB_OK "The first configuration could not be written: the control panel writes its defaults when it opens." /SD IDOK
    ${EndIf}
  ${Else}
    DetailPrint "Keeping the configuration there is"
  ${EndIf}

  CreateDirectory "$SMPROGRAMS\Kelvo"
  SetOutPath "$INSTDIR\logs"
  CreateShortcut "$SMPROGRAMS\Kelvo\Kelvo Server.lnk" "$INSTDIR\kelvo.exe"
  SetOutPath "$INSTDIR"
  CreateShortcut "$SMPROGRAMS\Kelvo\Kelvo Control Panel.lnk" "$INSTDIR\kelvoctl.exe"
  CreateShortcut "$SMPROGRAMS\Kelvo\README.lnk" "$INSTDIR\README.txt"

  WriteUninstaller "$INSTDIR\uninstall.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "Kelvo ${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "Dravent"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\kelvoctl.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  SetShellVarContext all
  StrCpy $0 0
  ${GetParameters} $1
  ClearErrors
  ${GetOptions} $1 "/PURGE" $2
  ${IfNot} ${Errors}
    StrCpy $0 1
  ${ElseIfNot} ${Silent}
    MessageBox MB_YESNO|MB_DEFBUTTON2 "Remove the configuration and the logs too?" IDNO keep
    StrCpy $0 1
    keep:
  ${EndIf}
  ${If} $0 == 1
    !insertmacro Kelvoreg 'delete "${CONFIGURATION_KEY}"'
    Pop $1
    RMDir /r "$INSTDIR\logs"
    RMDir /r "$INSTDIR\temp"
    RMDir /r "$INSTDIR\error"
  ${EndIf}

  Delete "$INSTDIR\kelvo.exe"
  Delete "$INSTDIR\kelvoctl.exe"
  Delete "$INSTDIR\kelvoreg.exe"
  Delete "$INSTDIR\README.txt"
  Delete "$INSTDIR\www\index.html"
  RMDir "$INSTDIR\www"
  ; Empty folders go; the logs stay with what is in them.
  RMDir "$INSTDIR\temp"
  RMDir "$INSTDIR\error"
  Delete "$SMPROGRAMS\Kelvo\Kelvo Server.lnk"
  Delete "$SMPROGRAMS\Kelvo\Kelvo Control Panel.lnk"
  Delete "$SMPROGRAMS\Kelvo\README.lnk"
  RMDir "$SMPROGRAMS\Kelvo"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
SectionEnd
