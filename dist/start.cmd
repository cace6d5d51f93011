@echo off
rem Vantrelix with the simulated handset: starts the G-sensor service in demo mode in a console
rem of its own, waits until it is up, starts the viewer and, once the viewer has ended, ends the
rem service, so that nothing stays running. The service writes HKEY_LOCAL_MACHINE, which takes
rem administrator rights; see README.txt.
setlocal
set "here=%~dp0"
set "key=HKLM\Software\HTC\HTCSensor\GSensor"

rem "net session" answers only an administrator (on Windows with UAC, an elevated one). By its
rem whole path: a net.cmd in the current folder is not asked.
"%SystemRoot%\System32\net.exe" session >nul 2>&1
if errorlevel 1 goto not_admin

rem The service writes the orientation value as it starts: an old one goes first, so that its
rem return says the service is up.
reg delete "%key%" /v EventChanged /f >nul 2>&1
start "gsensor-service" "%here%gsensor-service.exe" --demo

set /a waited=0
:wait
reg query "%key%" /v EventChanged >nul 2>&1
if not errorlevel 1 goto viewer
if %waited% geq 15 goto late
set /a waited+=1
rem About a second.
ping -n 2 127.0.0.1 >nul
goto wait

:late
echo The service has not started after 15 s; see its console. Starting the viewer anyway:
echo it says what it misses.

:viewer
rem /wait: this script goes on once the viewer's window has closed.
start "" /wait "%here%vantrelix.exe"
rem The service reads its commands in its own console and ends only when told; a console
rem program has no window to ask, so it is ended outright (it keeps nothing that needs saving).
taskkill /f /im gsensor-service.exe >nul 2>&1
exit /b 0

:not_admin
echo Vantrelix needs administrator rights: its simulated handset's service writes the
echo orientation under HKEY_LOCAL_MACHINE\Software\HTC\HTCSensor, which only an administrator
echo may do. Nothing was started.
echo.
echo Right-click start.cmd and choose "Run as administrator", or open a console with "Run as
echo administrator" and run start.cmd there by its whole path:
echo   "%~f0"
echo.
pause
exit /b 1
