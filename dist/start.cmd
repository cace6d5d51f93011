@echo off
rem Vantrelix with the simulated handset: starts the G-sensor service in demo mode in a console
rem of its own, waits until it is up, then starts the viewer. Run it from an administrator
rem console (the service writes HKEY_LOCAL_MACHINE); see README.txt.
setlocal
set "here=%~dp0"
set "key=HKLM\Software\HTC\HTCSensor\GSensor"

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
start "" "%here%vantrelix.exe"
