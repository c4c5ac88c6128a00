#pragma once

// Called first in main, before any CNG call: from here on the process loads the DLLs it names,
// bcrypt.dll among them, only from the system folder. False, with the failed call reported, where
// that cannot be set; the run then makes no CNG call.
bool loadDllsFromSystemFolderOnly();
