// bcrypt.dll is no KnownDLL, so Windows' ordinary search would take it from the executable's own
// folder first: whoever may write the folder provctl.exe is run from (Downloads, a share) would run
// code with the caller's rights, an elevated prompt's for -register. The build imports bcrypt.dll
// lazily, so nothing of it is loaded before its first call, and this limits every later load by
// name to the system folder.
#include "cli/dll_search.h"
#include "cli/report.h"

// After report.h, whose CNG declarations take the status values from ntstatus.h.
#include <windows.h>

bool loadDllsFromSystemFolderOnly() {
    if (!SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32)) {
        reportStatus("SetDefaultDllDirectories", static_cast<NTSTATUS>(GetLastError()));
        return false;
    }
    return true;
}
