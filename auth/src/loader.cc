// Loading, counting and unloading of authentication modules.
//
// A module is a plug-in "libdovranix_auth_<name>.so" in the module
// directory that exports its operations table as "_auth_ops". A module is
// loaded at most once per process; every context and every holder of a
// get_* result counts as a user, and only modules without users are
// unloaded (and only on request). Unloading finishes the module and closes
// its handle; its image stays mapped for the life of the process.
#include <dlfcn.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>

#include "auth_internal.h"
#include "qox/log.h"
#include "qox/mem.h"
#include "qox/paths.h"
#include "qox_auth.h"

namespace qox_auth_detail {

std::mutex g_modules_lock;
qox_list g_modules = QOX_LIST_INIT(g_modules);

}  // namespace qox_auth_detail

using qox_auth_detail::g_modules;
using qox_auth_detail::g_modules_lock;

// See qox_auth_set_module_init_log_level.
std::atomic<int> g_init_log_level{INT_MAX};

void qox_auth_set_module_init_log_level(int level) { g_init_log_level = level; }

namespace {

// A module name becomes part of a file name: only [a-z0-9_]+ is allowed,
// so that a list can never point outside the module directory.
bool module_name_ok(const char* name) {
    if (name[0] == '\0') return false;
    for (const char* p = name; *p; p++) {
        bool ok = (*p >= 'a' && *p <= 'z') || (*p >= '0' && *p <= '9') || *p == '_';
        if (!ok) return false;
    }
    return true;
}

qox_auth_module* find_by_name_locked(const char* name) {
    qox_list_for_each(pos, &g_modules) {
        auto* m = qox_list_entry(pos, qox_auth_module, link);
        if (strcmp(m->name, name) == 0) return m;
    }
    return nullptr;
}

bool ops_complete(const qox_auth_ops* ops) {
    return ops->init && ops->fini && ops->free_ctx && ops->new_ctx && ops->do_request && ops->make_keys;
}

// Release what a failed or finished load holds.
void drop_record(qox_auth_module* m) {
    if (m->handle) dlclose(m->handle);
    qox_free(m);
}

}  // namespace

int qox_auth_detail::load_module_locked(int argc, char** argv) {
    const char* name = argv[0];
    if (!module_name_ok(name)) {
        qox_log(2, "[resolve_auth_module] invalid module name '%s'", name);
        return -1;
    }
    if (find_by_name_locked(name)) return 0;

    auto* m = static_cast<qox_auth_module*>(qox_zalloc(sizeof(qox_auth_module)));
    if (!m) {
        qox_log(0, "Unable allocate memory");
        return -1;
    }
    qox_list_init(&m->link);

    char path[QOX_AUTH_PATH_MAX + 1];
    int n = snprintf(path, sizeof path, "%s/libdovranix_auth_%s.so", qox_sys_path("/usr/libexec/quarn"), name);
    if (n < 0 || static_cast<size_t>(n) >= sizeof path) {
        qox_log(2, "Unable load library for '%s' - path too long", name);
        drop_record(m);
        return -1;
    }
    // Symbols are bound at load time, so that a module that needs something
    // the process lacks fails here instead of at its first call. The image
    // stays mapped after dlclose: the memory table keeps the allocation-site
    // records that live in it, and blocks a module allocated (replies) may
    // be freed after it was unloaded.
    m->handle = dlopen(path, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!m->handle) {
        qox_log(2, "Unable load library '%s' - %s", path, dlerror());
        drop_record(m);
        return -1;
    }
    auto* ops = static_cast<const qox_auth_ops*>(dlsym(m->handle, "_auth_ops"));
    if (!ops) {
        qox_log(2, "Unable find symbol _auth_ops for auth module %s", name);
        drop_record(m);
        return -1;
    }
    if (!ops->name || strcmp(ops->name, name) != 0) {
        qox_log(2, "Invalid module name '%s', expected '%s'", name, ops->name ? ops->name : "");
        drop_record(m);
        return -1;
    }
    if (!ops_complete(ops)) {
        qox_log(2, "Auth module '%s' has an incomplete operations table", name);
        drop_record(m);
        return -1;
    }
    m->name = ops->name;
    m->ops = ops;
    m->use_count = 0;
    const int saved_level = qox_log_level;
    if (qox_log_level > g_init_log_level) qox_log_level = g_init_log_level;
    m->mod_ctx = ops->init(nullptr, argc, argv);
    qox_log_level = saved_level;
    if (!m->mod_ctx) {
        qox_log(2, "Can't init auth module '%s'", name);
        drop_record(m);
        return -1;
    }
    qox_trace(7, "[resolve_auth_module] module '%s' loaded successfully", name);
    qox_list_add(&m->link, &g_modules);
    return 0;
}

int qox_resolve_auth_module(const char* name, const char* path) {
    if (!name) return -1;
    std::lock_guard<std::mutex> l(g_modules_lock);
    return qox_read_auth_module_cfg(name, path, qox_auth_detail::load_module_locked);
}

void qox_load_auth_modules(const char* path) {
    std::lock_guard<std::mutex> l(g_modules_lock);
    (void)qox_read_auth_module_cfg(nullptr, path, qox_auth_detail::load_module_locked);
}

// Modules without users are taken off the list in one pass under the lock
// and finished outside it (a module's fini may take its time, and must not
// run under the lock). Walking on from a saved successor after dropping the
// lock would follow a pointer another thread may have freed meanwhile.
void qox_unload_auth_modules(void) {
    qox_list doomed = QOX_LIST_INIT(doomed);
    {
        std::lock_guard<std::mutex> l(g_modules_lock);
        qox_list_for_each_safe(pos, tmp, &g_modules) {
            auto* m = qox_list_entry(pos, qox_auth_module, link);
            if (m->use_count != 0) {
                qox_log(2, "[qox_unload_auth_modules] auth module '%s' in use - %d", m->name,
                        static_cast<int>(m->use_count));
                continue;
            }
            qox_list_del(&m->link);
            qox_list_add_tail(&m->link, &doomed);
        }
    }
    qox_list_for_each_safe(pos, tmp, &doomed) {
        auto* m = qox_list_entry(pos, qox_auth_module, link);
        qox_list_del(&m->link);
        m->ops->fini(m->mod_ctx);
        drop_record(m);
    }
}

int qox_check_auth_module(const char* name) {
    if (!name) return 0;
    std::lock_guard<std::mutex> l(g_modules_lock);
    return find_by_name_locked(name) ? 1 : 0;
}

qox_auth_module* qox_get_auth_module(int type) {
    std::lock_guard<std::mutex> l(g_modules_lock);
    qox_list_for_each(pos, &g_modules) {
        auto* m = qox_list_entry(pos, qox_auth_module, link);
        if (m->ops->type == type) {
            m->use_count++;
            return m;
        }
    }
    return nullptr;
}

qox_auth_module* qox_get_auth_module_by_name(const char* name) {
    if (!name) return nullptr;
    std::lock_guard<std::mutex> l(g_modules_lock);
    qox_auth_module* m = find_by_name_locked(name);
    if (!m) {
        if (qox_read_auth_module_cfg(name, nullptr, qox_auth_detail::load_module_locked) != 0) return nullptr;
        m = find_by_name_locked(name);
        if (!m) return nullptr;
    }
    m->use_count++;
    return m;
}

void qox_put_auth_module(qox_auth_module* module) {
    std::lock_guard<std::mutex> l(g_modules_lock);
    if (module->use_count == 0) qox_bug("auth module '%s' put with use count 0", module->name);
    module->use_count--;
}

int qox_auth_make_keys(const char* name, int flag) {
    qox_auth_module* m = qox_get_auth_module_by_name(name);
    if (!m) {
        qox_log(0, "Unable get module with name '%s'", name ? name : "");
        return -1;
    }
    int rc = m->ops->make_keys(m->mod_ctx, flag);
    qox_put_auth_module(m);
    return rc;
}
