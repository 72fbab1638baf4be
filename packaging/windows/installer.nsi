; The Varnel Tavo installer: the client and the helper service in one folder, the service installed
; by the helper itself, an Apps & Features entry, a Start-menu shortcut for all users.
; Built by cmake/TavoWindowsInstaller.cmake, which passes:
;   VERSION          the version (TAVO_VERSION), as shown in Apps & Features
;   VERSION_NUMBERS  the same as four numbers, for the installer's own version resource
;   HELPER_EXE       VarnelTavoHelper.exe
;   CLIENT_FILES     an include with the macros TAVO_INSTALL_CLIENT and TAVO_UNINSTALL_CLIENT (the
;                    client's files, VarnelTavo.exe among them)
;   OUTFILE, ICON
; Switches: /S silent; /NOSTART do not start the client at the end. The folder is always
; $PROGRAMFILES64\Varnel Tavo (/D= is not honoured): the helper trusts the client beside it, and only
; Program Files keeps users who are not administrators from replacing it.
; Exit codes: 0 installed; 1 cancelled; 2 a file could not be written; 3 the client did not stop;
; 4 the helper's install failed (its message in %TEMP%\VarnelTavoSetup.log).

Unicode true
Target amd64-unicode
RequestExecutionLevel admin
SetCompressor /SOLID lzma
; A file that cannot be written ends the install instead of being skipped.
AllowSkipFiles off

!ifndef VERSION | VERSION_NUMBERS | HELPER_EXE | CLIENT_FILES | OUTFILE | ICON
  !error "installer.nsi needs VERSION, VERSION_NUMBERS, HELPER_EXE, CLIENT_FILES, OUTFILE and ICON"
!endif

!include "MUI2.nsh"
!include "LogicLib.nsh"
!include "FileFunc.nsh"
!include "${CLIENT_FILES}"

!define PRODUCT "Varnel Tavo"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\VarnelTavo"
!define SHORTCUT "$SMPROGRAMS\${PRODUCT}.lnk"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\${PRODUCT}"
BrandingText "${PRODUCT} ${VERSION}"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "PortugueseBR"

VIProductVersion "${VERSION_NUMBERS}"
VIFileVersion "${VERSION_NUMBERS}"
VIAddVersionKey /LANG=${LANG_PORTUGUESEBR} "CompanyName" "Varnel"
VIAddVersionKey /LANG=${LANG_PORTUGUESEBR} "LegalCopyright" "© Varnel"
VIAddVersionKey /LANG=${LANG_PORTUGUESEBR} "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=${LANG_PORTUGUESEBR} "FileDescription" "Instalador do ${PRODUCT}"
VIAddVersionKey /LANG=${LANG_PORTUGUESEBR} "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_PORTUGUESEBR} "ProductVersion" "${VERSION}"

; WaitUntilWritable: until no process holds the file on the stack open (a program that runs keeps
; its .exe locked), for up to 10 s; leaves "held" on the stack when it still is, else "". A missing
; file is writable.
!macro WaitUntilWritableFunction UN
  Function ${UN}WaitUntilWritable
    Exch $R9
    Push $R8
    Push $R7
    StrCpy $R7 0
    ${DoWhile} ${FileExists} $R9
      ClearErrors
      FileOpen $R8 $R9 a
      ${IfNot} ${Errors}
        FileClose $R8
        ${Break}
      ${EndIf}
      IntOp $R7 $R7 + 1
      ${If} $R7 >= 100
        StrCpy $R7 "held"
        ${Break}
      ${EndIf}
      Sleep 100
    ${Loop}
    ${If} $R7 != "held"
      StrCpy $R7 ""
    ${EndIf}
    StrCpy $R9 $R7
    Pop $R7
    Pop $R8
    Exch $R9
  FunctionEnd
!macroend
!insertmacro WaitUntilWritableFunction ""
!insertmacro WaitUntilWritableFunction "un."

!macro WaitUntilWritable UN FILE VAR
  Push "${FILE}"
  Call ${UN}WaitUntilWritable
  Pop ${VAR}
!macroend

; StopClient: ends every running VarnelTavo.exe (the update flow: the client that started us may
; still be closing) and waits until its files may be replaced; leaves "held" in $0 when they may
; not. Wine's taskkill has no /T: the client's web processes end with it on their own.
!macro StopClient UN
  Function ${UN}StopClient
    nsExec::Exec '"$SYSDIR\taskkill.exe" /F /IM VarnelTavo.exe'
    Pop $0
    !insertmacro WaitUntilWritable "${UN}" "$INSTDIR\VarnelTavo.exe" $0
    ${If} $0 == ""
      !insertmacro WaitUntilWritable "${UN}" "$INSTDIR\QtWebEngineProcess.exe" $0
    ${EndIf}
  FunctionEnd
!macroend
!insertmacro StopClient ""
!insertmacro StopClient "un."

; Fail MESSAGE CODE: the message in a box (interactive) and in %TEMP%\VarnelTavoSetup.log, then the
; installer ends with CODE.
!macro Fail MESSAGE CODE
  DetailPrint "${MESSAGE}"
  ClearErrors
  FileOpen $9 "$TEMP\VarnelTavoSetup.log" w
  ${IfNot} ${Errors}
    FileWriteUTF16LE /BOM $9 "${MESSAGE}$\r$\n"
    FileClose $9
  ${EndIf}
  MessageBox MB_ICONSTOP|MB_OK "${MESSAGE}" /SD IDOK
  SetErrorLevel ${CODE}
  Abort
!macroend

; FromUtf8 VAR: the helper prints UTF-8, which nsExec read in the ANSI code page; back to those bytes
; and read again as UTF-8. Uses $R5 to $R7.
!macro FromUtf8 VAR
  StrCpy $R7 "${VAR}"
  System::Call 'kernel32::WideCharToMultiByte(i 0, i 0, w R7, i -1, p 0, i 0, p 0, p 0) i .R6'
  ${If} $R6 > 0
    System::Alloc $R6
    Pop $R5
    System::Call 'kernel32::WideCharToMultiByte(i 0, i 0, w R7, i -1, p R5, i R6, p 0, p 0)'
    System::Call 'kernel32::MultiByteToWideChar(i 65001, i 0, p R5, i -1, w .R7, i ${NSIS_MAX_STRLEN})'
    System::Free $R5
    StrCpy ${VAR} $R7
  ${EndIf}
!macroend

Function .onInit
  StrCpy $INSTDIR "$PROGRAMFILES64\${PRODUCT}"
FunctionEnd

Section "${PRODUCT}"
  SetShellVarContext all
  SetRegView 64
  Call StopClient
  ${If} $0 == "held"
    !insertmacro Fail "O ${PRODUCT} ainda está em execução e não pôde ser fechado. Feche-o e execute o instalador de novo." 3
  ${EndIf}

  SetOutPath "$INSTDIR"
  ; A running service keeps its program locked, but a locked program may be renamed: the new one
  ; takes its name, and the helper's install below replaces the running service.
  Delete "$INSTDIR\VarnelTavoHelper.old"
  ${If} ${FileExists} "$INSTDIR\VarnelTavoHelper.exe"
    Rename "$INSTDIR\VarnelTavoHelper.exe" "$INSTDIR\VarnelTavoHelper.old"
  ${EndIf}
  File "/oname=VarnelTavoHelper.exe" "${HELPER_EXE}"
  !insertmacro TAVO_INSTALL_CLIENT
  SetOutPath "$INSTDIR"

  ; The entry first: an install whose service failed can still be removed.
  WriteUninstaller "$INSTDIR\Uninstall.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "Varnel"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\VarnelTavo.exe,0"
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1

  nsExec::ExecToStack '"$INSTDIR\VarnelTavoHelper.exe" install'
  Pop $0
  Pop $1
  !insertmacro FromUtf8 $1
  DetailPrint $1
  ${If} $0 != 0
    !insertmacro Fail "O serviço auxiliar do ${PRODUCT} não foi instalado (código $0): $1" 4
  ${EndIf}
  ; The old service's process ends a moment after the install stopped it.
  !insertmacro WaitUntilWritable "" "$INSTDIR\VarnelTavoHelper.old" $0
  Delete /REBOOTOK "$INSTDIR\VarnelTavoHelper.old"
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $0

  CreateShortcut "${SHORTCUT}" "$INSTDIR\VarnelTavo.exe" "" "$INSTDIR\VarnelTavo.exe" 0

  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/NOSTART" $1
  ${If} ${Errors}
    ; Through the desktop's shell: the client runs as the user who is logged on, not elevated
    ; as this installer.
    Exec '"$WINDIR\explorer.exe" "$INSTDIR\VarnelTavo.exe"'
  ${EndIf}
SectionEnd

Section "Uninstall"
  SetShellVarContext all
  SetRegView 64
  ; Not the folder being removed, nor one a user may write to such as %TEMP%: the program search
  ; of the helper's tools looks in the current folder too.
  SetOutPath "$SYSDIR"
  Call un.StopClient
  ${If} $0 == "held"
    !insertmacro Fail "O ${PRODUCT} ainda está em execução e não pôde ser fechado. Feche-o e execute a desinstalação de novo." 3
  ${EndIf}

  ${If} ${FileExists} "$INSTDIR\VarnelTavoHelper.exe"
    nsExec::ExecToStack '"$INSTDIR\VarnelTavoHelper.exe" uninstall --remove-ca'
    Pop $0
    Pop $1
    !insertmacro FromUtf8 $1
    DetailPrint $1
    ${If} $0 != 0
      !insertmacro Fail "O serviço auxiliar do ${PRODUCT} não foi removido (código $0): $1" 4
    ${EndIf}
  ${EndIf}
  ; The service's process ends a moment after it was stopped.
  !insertmacro WaitUntilWritable "un." "$INSTDIR\VarnelTavoHelper.exe" $0
  Delete /REBOOTOK "$INSTDIR\VarnelTavoHelper.exe"
  Delete /REBOOTOK "$INSTDIR\VarnelTavoHelper.old"
  !insertmacro TAVO_UNINSTALL_CLIENT
  Delete "$INSTDIR\Uninstall.exe"
  RMDir /REBOOTOK "$INSTDIR"
  Delete "${SHORTCUT}"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
