// Opening and closing the connection with the vendor's service, tilt sensor and navigation wheel.
// Each step completes or throws; the libraries stay loaded for the life of the process.
#include "gsensor_device.h"

namespace GSensor {

static const WCHAR SERVICE_EVENT[] = L"HTC_GSENSOR_SERVICESTART";
static const WCHAR ORIENTATION_KEY[] = L"Software\\HTC\\HTCSensor\\GSensor";
static const WCHAR ORIENTATION_VALUE[] = L"EventChanged";

// A vendor library: its file, and its three entry points in the order they are checked, each
// with the failure text of its absence.
const int VENDOR_ENTRIES = 3;
struct VendorLibrary {
    LPCWSTR file;
    LPCWSTR notLoaded;
    LPCWSTR entries[VENDOR_ENTRIES];
    LPCWSTR missing[VENDOR_ENTRIES];
};

static const VendorLibrary TILT_LIBRARY = {
    L"HTCSensorSDK.dll", L"Unable to load HTCSensorSDK.dll !",
    { L"HTCSensorOpen", L"HTCSensorClose", L"HTCSensorGetDataOutput" },
    { L"SensorOpen: unable to find entry point!", L"SensorClose: unable to find entry point!",
      L"GetDataOutput: unable to find entry point!" },
};

static const VendorLibrary NAVIGATION_LIBRARY = {
    L"HTCAPI.dll", L"Unable to load HTCAPI.dll !",
    { L"HTCNavOpen", L"HTCNavSetMode", L"HTCNavClose" },
    { L"NavOpen: unable to find entry point!", L"NavSetMode: unable to find entry point!",
      L"NavClose: unable to find entry point!" },
};

// Loads the library and looks up all of its entry points; the library stays loaded.
static void LookUpEntries(const VendorLibrary& library, FARPROC found[VENDOR_ENTRIES])
{
    HMODULE module = LoadLibraryW(library.file);
    if (module == NULL)
        throw LastErrorException(library.notLoaded);
    for (int i = 0; i < VENDOR_ENTRIES; ++i)
        found[i] = GetProcAddressW(module, library.entries[i]);
}

// Checked only once every lookup is done, so the last error is the last lookup's.
static void CheckEntries(const VendorLibrary& library, const FARPROC found[VENDOR_ENTRIES])
{
    for (int i = 0; i < VENDOR_ENTRIES; ++i) {
        if (found[i] == NULL)
            throw LastErrorException(library.missing[i]);
    }
}

// The typeless function pointer in between is the one every function pointer converts to
// without a warning.
template <typename Entry>
static Entry EntryPoint(FARPROC address)
{
    return reinterpret_cast<Entry>(reinterpret_cast<void (*)()>(address));
}

// The service's event exists while the service runs. Creating it is how it is opened; an event
// that did not exist before is ours alone, so it is released.
static HANDLE OpenServiceEvent(DWORD* lastError)
{
    HANDLE event = CreateEventW(NULL, TRUE, FALSE, SERVICE_EVENT);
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
    HRESULT result = RegistryNotifyWindow(HKEY_LOCAL_MACHINE, ORIENTATION_KEY, ORIENTATION_VALUE,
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
    FARPROC found[VENDOR_ENTRIES];
    LookUpEntries(TILT_LIBRARY, found);
    m_pfnHTCSensorOpen = EntryPoint<PFN_HTCSensorOpen>(found[0]);
    m_pfnHTCSensorClose = EntryPoint<PFN_HTCSensorClose>(found[1]);
    m_pfnHTCSensorGetDataOutput = EntryPoint<PFN_HTCSensorGetDataOutput>(found[2]);
    CheckEntries(TILT_LIBRARY, found);

    m_hSensor = m_pfnHTCSensorOpen(1);
    if (m_hSensor == 0)
        throw LastErrorException(L"SensorOpen: unable to open tilt sensor!");
}

void GSensorDevice::OpenNavigation()
{
    FARPROC found[VENDOR_ENTRIES];
    LookUpEntries(NAVIGATION_LIBRARY, found);
    m_pfnHTCNavOpen = EntryPoint<PFN_HTCNavOpen>(found[0]);
    m_pfnHTCNavSetMode = EntryPoint<PFN_HTCNavSetMode>(found[1]);
    m_pfnHTCNavClose = EntryPoint<PFN_HTCNavClose>(found[2]);
    CheckEntries(NAVIGATION_LIBRARY, found);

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
