// The built plug-in module as the test programs find it, and a module's
// exports by type.
#pragma once

#include <windows.h>

#include <string>

/// The path of VELMARK.FLT in the folder of the running test program.
std::string PluginModulePath();

/// Export `name` of `module` as a function pointer of type F; null when the
/// module has no such export.
template <class F>
F Export(HMODULE module, const char* name)
{
    return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}
