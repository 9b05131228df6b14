// The stand-in's select-by-name dialog, private to VMHOST.DLL.
#pragma once

#include "hostlib/hostlib.h"

/// Runs the dialog over `scene`'s nodes for `callback` (see
/// Scene::SelectByNameDialog): 1 when the user confirmed, 0 when the user
/// cancelled or the dialog could not be shown.
int RunSelectByNameDialog(Scene& scene, SelectByNameCallback& callback);
