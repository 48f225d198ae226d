// module.cpp: the module's start-up. On Windows, DllMain records the handle at
// process attach; on Linux a load-time constructor asks the dynamic loader for
// the module's load address, ready before the host's first call.
#include "filter/module.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace {
uintptr_t recordedHandle = 0;  // written once, at load
}

uintptr_t moduleHandle() { return recordedHandle; }

#if defined(_WIN32)
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        recordedHandle = reinterpret_cast<uintptr_t>(instance);
        return TRUE;
    }
    return FALSE;  // nothing to do at detach or for threads
}
#else
__attribute__((constructor)) static void recordModuleHandle() {
    Dl_info info;
    if (dladdr(reinterpret_cast<void *>(&moduleHandle), &info) != 0)
        recordedHandle = reinterpret_cast<uintptr_t>(info.dli_fbase);
}
#endif
