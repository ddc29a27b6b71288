// Built-in absolute paths under QUARN_SYSROOT.
#include "qox/paths.h"

#include <cstdlib>
#include <mutex>
#include <set>
#include <string>

namespace {

// Guards g_loaded, g_root and g_interned. It is not recursive, so root_locked() expects the caller
// to hold it already.
std::mutex g_lock;
bool g_loaded = false;
std::string g_root;
// Interned results: callers keep the pointers for the life of the process.
std::set<std::string>* g_interned = nullptr;

const std::string& root_locked() {
    if (!g_loaded) {
        const char* env = std::getenv("QUARN_SYSROOT");
        // An unset variable gives an empty root, and so does "/" once its slash is stripped;
        // "/srv/r//" becomes "/srv/r". Paths passed in must therefore bring their own leading
        // slash.
        g_root = env ? env : "";
        while (!g_root.empty() && g_root.back() == '/') g_root.pop_back();
        g_loaded = true;
    }
    return g_root;
}

}  // namespace

const char* qox_sysroot(void) {
    std::lock_guard<std::mutex> l(g_lock);
    return root_locked().c_str();
}

std::string qox_sys_path_str(const std::string& abs_path) {
    std::lock_guard<std::mutex> l(g_lock);
    return root_locked() + abs_path;
}

const char* qox_sys_path(const char* abs_path) {
    // Built before the lock is taken, because qox_sys_path_str() takes g_lock itself and would
    // deadlock here.
    std::string p = qox_sys_path_str(abs_path);
    std::lock_guard<std::mutex> l(g_lock);
    if (!g_interned) g_interned = new std::set<std::string>();
    // Set nodes do not move on later inserts, so the returned pointer stays valid, and an equal
    // path gets the same pointer again.
    return g_interned->insert(std::move(p)).first->c_str();
}

void qox_paths_reset_for_test(void) {
    std::lock_guard<std::mutex> l(g_lock);
    g_loaded = false;
}
