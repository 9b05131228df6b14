#include "tests/support/plugin_module.h"

std::string PluginModulePath()
{
    char exe[MAX_PATH];
    GetModuleFileNameA(nullptr, exe, MAX_PATH);
    std::string dir(exe);
    return dir.substr(0, dir.find_last_of("\\/") + 1) + "VELMARK.FLT";
}
