// bcrypt.dll is no KnownDLL, so Windows' ordinary search would take it from the executable's own
// folder first: whoever may write the folder provctl.exe is run from (Downloads, a share) would run
// code with the caller's rights, an elevated prompt's for -register. The build imports bcrypt.dll
// lazily, so nothing of it is loaded before its first call, and this limits every later load by
// name to the system folder.
#include "cli/dll_search.h"
#include "cli/report.h"

// After report.h, whose CNG declarations take the status values from ntstatus.h.
#include <windows.h>

namespace {

// The status line gives NTSTATUS values; a Win32 error code goes in the NTSTATUS form that
// Windows' NTSTATUS_FROM_WIN32 gives an error: error severity, FACILITY_NTWIN32 (7), the code in
// the low 16 bits. A code of 0, which a failed call should not leave, still reads as a failure.
NTSTATUS statusFromWin32(DWORD code) {
    return static_cast<NTSTATUS>(0xC0070000UL | (code & 0xFFFFUL));
}

} // namespace

bool loadDllsFromSystemFolderOnly() {
    if (!SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32)) {
        reportStatus("SetDefaultDllDirectories", statusFromWin32(GetLastError()));
        return false;
    }
    return true;
}
