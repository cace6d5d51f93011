// Opening and closing the connection with the vendor's service, tilt sensor and navigation wheel.
// Each step completes or throws; the libraries stay loaded for the life of the process.
#include "gsensor_device.h"

namespace GSensor {

static const WCHAR kServiceEvent[] = L"HTC_GSENSOR_SERVICESTART";
static const WCHAR kOrientationKey[] = L"Software\\HTC\\HTCSensor\\GSensor";
static const WCHAR kOrientationValue[] = L"EventChanged";

template <typename Entry>
static Entry LookUp(HMODULE library, LPCWSTR name)
{
    return reinterpret_cast<Entry>(reinterpret_cast<void (*)()>(GetProcAddressW(library, name)));
}

// The service's event exists while the service runs. Creating it is how it is opened; an event
// that did not exist before is ours alone, so it is released.
static HANDLE OpenServiceEvent(DWORD* lastError)
{
    HANDLE event = CreateEventW(NULL, TRUE, FALSE, kServiceEvent);
    *lastError = GetLastError();
    if (event != NULL && *lastError != ERROR_ALREADY_EXISTS) {
        CloseHandle(event);
        return NULL;
    }
    return event;
}

void GSensorDevice::ConnectService()
{
    DWORD lastError;
    HANDLE event = OpenServiceEvent(&lastError);
    if (event == NULL)
        throw new GSensorException(0xFFFFFFFF, L"can't initialize G Sensor!");
    EventModify(event, EVENT_SET);
    CloseHandle(event);

    m_hNotify = NULL;
    HRESULT result = RegistryNotifyWindow(HKEY_LOCAL_MACHINE, kOrientationKey, kOrientationValue,
                                          g_hSensorWnd, WM_ORIENTATION_NOTIFY, 1, NULL, &m_hNotify);
    if (result != 0)
        throw new GSensorException(static_cast<DWORD>(result), L"registry notify failed!");
    m_bReady = 1;
}

void GSensorDevice::DisconnectService()
{
    DWORD lastError;
    HANDLE event = OpenServiceEvent(&lastError);
    if (event == NULL)
        throw new GSensorException(lastError, L"can't uninitialize G Sensor!");
    EventModify(event, EVENT_SET);
    CloseHandle(event);

    HRESULT result = RegistryCloseNotification(m_hNotify);
    if (result != 0)
        throw new GSensorException(static_cast<DWORD>(result), L"registry close notify failed!");
    m_bReady = 0;
}

void GSensorDevice::OpenTiltSensor()
{
    HMODULE library = LoadLibraryW(L"HTCSensorSDK.dll");
    if (library == NULL)
        throw LastErrorException(L"Unable to load HTCSensorSDK.dll !");
    m_pfnHTCSensorOpen = LookUp<PFN_HTCSensorOpen>(library, L"HTCSensorOpen");
    m_pfnHTCSensorClose = LookUp<PFN_HTCSensorClose>(library, L"HTCSensorClose");
    m_pfnHTCSensorGetDataOutput = LookUp<PFN_HTCSensorGetDataOutput>(library, L"HTCSensorGetDataOutput");
    if (m_pfnHTCSensorOpen == NULL)
        throw LastErrorException(L"SensorOpen: unable to find entry point!");
    if (m_pfnHTCSensorClose == NULL)
        throw LastErrorException(L"SensorClose: unable to find entry point!");
    if (m_pfnHTCSensorGetDataOutput == NULL)
        throw LastErrorException(L"GetDataOutput: unable to find entry point!");

    m_hSensor = m_pfnHTCSensorOpen(1);
    if (m_hSensor == 0)
        throw LastErrorException(L"SensorOpen: unable to open tilt sensor!");
}

void GSensorDevice::OpenNavigation()
{
    HMODULE library = LoadLibraryW(L"HTCAPI.dll");
    if (library == NULL)
        throw LastErrorException(L"Unable to load HTCAPI.dll !");
    m_pfnHTCNavOpen = LookUp<PFN_HTCNavOpen>(library, L"HTCNavOpen");
    m_pfnHTCNavSetMode = LookUp<PFN_HTCNavSetMode>(library, L"HTCNavSetMode");
    m_pfnHTCNavClose = LookUp<PFN_HTCNavClose>(library, L"HTCNavClose");
    if (m_pfnHTCNavOpen == NULL)
        throw LastErrorException(L"NavOpen: unable to find entry point!");
    if (m_pfnHTCNavSetMode == NULL)
        throw LastErrorException(L"NavSetMode: unable to find entry point!");
    if (m_pfnHTCNavClose == NULL)
        throw LastErrorException(L"NavClose: unable to find entry point!");

    if (m_pfnHTCNavOpen(g_hSensorWnd, 1) != 1)
        throw LastErrorException(L"NavOpen: unable to open gesture sensor!");
    if (m_pfnHTCNavSetMode(g_hSensorWnd, 4) != 1)
        throw LastErrorException(L"SetMode: unable to set mode: gesture!");
    if (m_pfnHTCNavSetMode(g_hSensorWnd, 5) != 1)
        throw LastErrorException(L"SetMode: unable to set mode: touch!");
}

void GSensorDevice::CloseNavigation()
{
    if (m_pfnHTCNavClose(5) != 1)
        throw LastErrorException(L"NavClose: unable to close mode gesture!");
    if (m_pfnHTCNavClose(4) != 1)
        throw LastErrorException(L"NavClose: unable to close mode touch!");
}

} // namespace GSensor
