@echo off
rem First-boot adjustments of a Windows system migrated by the kestrova
rem transport.
rem
rem The conversion copies this script into \kestrova\ on the system volume,
rem with the flag file \kestrova\postprocessflag and the log directory
rem \kestrova\log. Whatever starts it at boot (a start-up task such as
rem   schtasks /create /ru SYSTEM /sc onstart /tn kestrova-post-process
rem            /tr C:\kestrova\post_windows_process.cmd
rem registered on the source machine before the migration), it works only
rem while the flag exists and removes it when done:
rem
rem   1. set the SAN policy to OnlineAll, so disks attached later come online;
rem   2. bring every offline disk online and clear its read-only attribute
rem      (the target hypervisor's disks are new to Windows and a shared-disk
rem      SAN policy leaves them offline).
rem
rem Both are harmless when repeated. Output goes to \kestrova\log.
setlocal EnableExtensions
set "HERE=%~dp0"
set "FLAG=%HERE%postprocessflag"
set "LOG=%HERE%log\post_windows_process.log"
set "SCRIPT=%HERE%log\diskpart.txt"

if not exist "%FLAG%" exit /b 0
if not exist "%HERE%log" mkdir "%HERE%log"

echo %DATE% %TIME% post-process started>>"%LOG%"

echo san policy=OnlineAll noerr>"%SCRIPT%"
diskpart /s "%SCRIPT%">>"%LOG%" 2>&1
echo %DATE% %TIME% san policy: diskpart exit code %ERRORLEVEL%>>"%LOG%"

rem Disks are selected by number, one diskpart run each, so nothing depends
rem on diskpart's (translated) output: numbers run from 0 without gaps, and
rem the first one that cannot be selected ends the walk. "noerr" lets an
rem already online or writable disk pass.
set /a N=0
:next_disk
if %N% GEQ 64 goto disks_done
(echo select disk %N%& echo attributes disk clear readonly noerr& echo online disk noerr)>"%SCRIPT%"
diskpart /s "%SCRIPT%">>"%LOG%" 2>&1
if errorlevel 1 goto disks_done
set /a N+=1
goto next_disk
:disks_done
echo %DATE% %TIME% %N% disks checked>>"%LOG%"

del /f /q "%FLAG%"
echo %DATE% %TIME% post-process finished, flag removed>>"%LOG%"
endlocal
exit /b 0
