// The executable's load configuration. Its one setting that matters here: the DLLs the program
// imports (winhttp, wintrust, version, bcrypt, ...) are loaded from the system folder only, so
// a DLL of the same name planted beside the executable or in the current folder is never
// loaded. After the link, set_load_config.py points the image's load configuration entry at
// this symbol.
#include <windows.h>

// DependentLoadFlags, the search flags for imported DLLs, sits in the field after CSDVersion,
// which older headers call Reserved1. Constant-initialised: the loader reads it before any
// code of the program runs.
extern "C" {
extern const IMAGE_LOAD_CONFIG_DIRECTORY64 _load_config_used;
// Every field is given, zero where it does not apply.
constinit const IMAGE_LOAD_CONFIG_DIRECTORY64 _load_config_used = {
    sizeof(IMAGE_LOAD_CONFIG_DIRECTORY64),  // Size
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    LOAD_LIBRARY_SEARCH_SYSTEM32,  // DependentLoadFlags
    0,
    0,
    0,
    0,
};
}
