// The dynamic loader looks for libraries only where the executable's own entries and the system's
// configuration say, never in the working folder or the executable's: nothing to limit.
#include "cli/dll_search.h"

bool loadDllsFromSystemFolderOnly() {
    return true;
}
