// State shared by the parts of the authentication library.
#pragma once

#include <mutex>

#include "qox/list.h"
#include "qox_auth.h"

namespace qox_auth_detail {

// Guards the module list and every use count.
extern std::mutex g_modules_lock;
// Loaded modules, the most recently loaded first.
extern qox_list g_modules;

// The library's own load callback for qox_read_auth_module_cfg. Called with
// g_modules_lock held.
int load_module_locked(int argc, char** argv);

// Loads `name` from the default module list when the list names it; a list
// without it is no error (0 loaded, -1 otherwise). Called with
// g_modules_lock held.
int load_listed_module_locked(const char* name);

}  // namespace qox_auth_detail
