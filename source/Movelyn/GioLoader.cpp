/*
 * Looks up GIO and libsecret functions at run time and keeps their addresses in two tables, one
 * for each library, so that a missing library becomes an ordinary failed call. The first wrapper
 * to ask for a table fills it, and the outcome, good or bad, stays for the life of the process.
 * Wrappers test the table's failure text before they use a pointer from it. Calls that take
 * attributes go through withAttributes, which first turns the variadic arguments into a hash
 * table.
 */
#include "GioLoader.h"

#include <qvplatform/LazyLibrary.h>

#include <cstdarg>
#include <string>

namespace movelyn {

namespace {

// Reports the loader's failure as the library would report its own.
void fail(GError** error, const std::string& failure) {
    // The quark keeps the pointer it is given, so the domain must be a string literal. A null
    // error is ignored.
    g_set_error_literal(error, g_quark_from_static_string("movelyn-library-error"), 0, failure.c_str());
}

// decltype takes only the type from the header's declaration, so naming a function here makes no
// link-time reference to it.
struct Gio {
    decltype(&::g_cancellable_new) cancellableNew = nullptr;
    decltype(&::g_cancellable_cancel) cancellableCancel = nullptr;
    decltype(&::g_object_unref) objectUnref = nullptr;
    decltype(&::g_desktop_app_info_new) desktopAppInfoNew = nullptr;
    decltype(&::g_app_info_set_as_default_for_type) appInfoSetAsDefaultForType = nullptr;
    decltype(&::g_app_info_get_default_for_uri_scheme) appInfoGetDefaultForUriScheme = nullptr;
    decltype(&::g_app_info_get_id) appInfoGetId = nullptr;
    decltype(&::g_bus_get_sync) busGetSync = nullptr;
    decltype(&::g_dbus_connection_call_sync) dbusConnectionCallSync = nullptr;
    std::string failure;  // empty once every function is bound
};

// The static is initialised once, and threads that arrive meanwhile wait for it. A failed load is
// remembered too and is not tried again.
const Gio& gioLibrary() {
    static const Gio g = [] {
        Gio g;
        // The bound pointers are used long after lib goes out of scope, so the library has to stay
        // loaded beyond it.
        qvp::LazyLibrary lib("libgio-2.0.so.0");
        lib.bind("g_cancellable_new", g.cancellableNew);
        lib.bind("g_cancellable_cancel", g.cancellableCancel);
        lib.bind("g_object_unref", g.objectUnref);  // GObject's, found through GIO
        lib.bind("g_desktop_app_info_new", g.desktopAppInfoNew);
        lib.bind("g_app_info_set_as_default_for_type", g.appInfoSetAsDefaultForType);
        lib.bind("g_app_info_get_default_for_uri_scheme", g.appInfoGetDefaultForUriScheme);
        lib.bind("g_app_info_get_id", g.appInfoGetId);
        lib.bind("g_bus_get_sync", g.busGetSync);
        lib.bind("g_dbus_connection_call_sync", g.dbusConnectionCallSync);
        g.failure = lib.failure();
        return g;
    }();
    return g;
}

// Kept apart from Gio so that a missing libsecret leaves the GIO calls working.
struct Secret {
    decltype(&::secret_attributes_buildv) attributesBuildv = nullptr;
    decltype(&::secret_password_lookupv_sync) passwordLookupv = nullptr;
    decltype(&::secret_password_storev_sync) passwordStorev = nullptr;
    decltype(&::secret_password_clearv_sync) passwordClearv = nullptr;
    decltype(&::secret_password_free) passwordFree = nullptr;
    decltype(&::secret_service_get_sync) serviceGet = nullptr;
    std::string failure;
};

const Secret& secretLibrary() {
    static const Secret s = [] {
        Secret s;
        qvp::LazyLibrary lib("libsecret-1.so.0");
        lib.bind("secret_attributes_buildv", s.attributesBuildv);
        lib.bind("secret_password_lookupv_sync", s.passwordLookupv);
        lib.bind("secret_password_storev_sync", s.passwordStorev);
        lib.bind("secret_password_clearv_sync", s.passwordClearv);
        lib.bind("secret_password_free", s.passwordFree);
        lib.bind("secret_service_get_sync", s.serviceGet);
        s.failure = lib.failure();
        return s;
    }();
    return s;
}

// The library's functions, or none (and the loader's failure in error).
template <typename Library>
const Library* usable(const Library& library, GError** error) {
    // The result points into the argument, so pass one of the static tables, not a temporary.
    if (library.failure.empty()) return &library;
    fail(error, library.failure);
    return nullptr;
}

// The attribute list as the library's own variadic calls take it: a table
// built against the schema (none, and the library has warned, when it does
// not fit), handed to the table form of the call.
template <typename Result, typename Call>
Result withAttributes(const SecretSchema* schema, GError** error, va_list args, Result failed, Call call) {
    // Checked before args is read, since building the table already needs a bound function.
    const Secret* s = usable(secretLibrary(), error);
    if (!s) return failed;
    GHashTable* attributes = s->attributesBuildv(schema, args);
    // Here error stays unset, so a caller must not take an empty error for success.
    if (!attributes) return failed;
    const Result r = call(*s, attributes);
    // The table has to outlive the synchronous call, and this drops the reference that building it
    // gave.
    g_hash_table_unref(attributes);
    return r;
}

}  // namespace

namespace gio {

GCancellable* cancellableNew() { return gioLibrary().failure.empty() ? gioLibrary().cancellableNew() : nullptr; }

void cancellableCancel(GCancellable* cancellable) {
    if (gioLibrary().failure.empty()) gioLibrary().cancellableCancel(cancellable);
}

void objectUnref(gpointer object) {
    // g_object_unref complains about null, hence the test ahead of the library's.
    if (object && gioLibrary().failure.empty()) gioLibrary().objectUnref(object);
}

GDesktopAppInfo* desktopAppInfoNew(const char* desktopId) {
    return gioLibrary().failure.empty() ? gioLibrary().desktopAppInfoNew(desktopId) : nullptr;
}

gboolean appInfoSetAsDefaultForType(GDesktopAppInfo* app, const char* contentType, GError** error) {
    // With cast checks on, G_APP_INFO would call g_app_info_get_type directly and so tie the
    // program to GIO at link time.
    const Gio* g = usable(gioLibrary(), error);
    // a desktop entry's application is a GAppInfo (G_APP_INFO, unchecked)
    return g ? g->appInfoSetAsDefaultForType(reinterpret_cast<GAppInfo*>(app), contentType, error) : FALSE;
}

// The caller owns the returned object and gives it back through objectUnref.
GAppInfo* appInfoGetDefaultForUriScheme(const char* uriScheme) {
    return gioLibrary().failure.empty() ? gioLibrary().appInfoGetDefaultForUriScheme(uriScheme) : nullptr;
}

// The id belongs to app: it is not to be freed, nor used once app is gone.
const char* appInfoGetId(GAppInfo* app) {
    return gioLibrary().failure.empty() ? gioLibrary().appInfoGetId(app) : nullptr;
}

GDBusConnection* busGetSync(GBusType busType, GCancellable* cancellable, GError** error) {
    const Gio* g = usable(gioLibrary(), error);
    return g ? g->busGetSync(busType, cancellable, error) : nullptr;
}

GVariant* dbusConnectionCallSync(GDBusConnection* connection, const gchar* busName, const gchar* objectPath,
                                 const gchar* interfaceName, const gchar* methodName, GVariant* parameters,
                                 const GVariantType* replyType, GDBusCallFlags flags, gint timeoutMs,
                                 GCancellable* cancellable, GError** error) {
    const Gio* g = usable(gioLibrary(), error);
    // Sinking first makes one path right for both kinds of value. A floating one with count 1
    // stays at 1 and the unref frees it; an owned one goes from 1 to 2 and back to 1, so the
    // caller's reference survives.
    if (!g) {
        // as the call would have: a floating value is the callee's
        if (parameters) g_variant_unref(g_variant_ref_sink(parameters));
        return nullptr;
    }
    return g->dbusConnectionCallSync(connection, busName, objectPath, interfaceName, methodName, parameters, replyType,
                                     flags, timeoutMs, cancellable, error);
}

}  // namespace gio

namespace secret {

gchar* passwordLookupSync(const SecretSchema* schema, GCancellable* cancellable, GError** error, ...) {
    va_list args;
    va_start(args, error);
    // Result is deduced from the failed value, so the null needs its type: a bare nullptr would
    // deduce nullptr_t. The lambda may capture by reference because it runs before withAttributes
    // returns.
    gchar* password =
        withAttributes(schema, error, args, static_cast<gchar*>(nullptr), [&](const Secret& s, GHashTable* attributes) {
            return s.passwordLookupv(schema, attributes, cancellable, error);
        });
    // args must be ended in the function that started it, so withAttributes leaves that to its
    // callers.
    va_end(args);
    return password;
}

gboolean passwordStoreSync(const SecretSchema* schema, const gchar* collection, const gchar* label,
                           const gchar* password, GCancellable* cancellable, GError** error, ...) {
    va_list args;
    va_start(args, error);
    const gboolean stored =
        withAttributes(schema, error, args, gboolean(FALSE), [&](const Secret& s, GHashTable* attributes) {
            return s.passwordStorev(schema, attributes, collection, label, password, cancellable, error);
        });
    va_end(args);
    return stored;
}

// FALSE can also mean that nothing matched; error is set only when the call itself failed.
gboolean passwordClearSync(const SecretSchema* schema, GCancellable* cancellable, GError** error, ...) {
    va_list args;
    va_start(args, error);
    const gboolean cleared =
        withAttributes(schema, error, args, gboolean(FALSE), [&](const Secret& s, GHashTable* attributes) {
            return s.passwordClearv(schema, attributes, cancellable, error);
        });
    va_end(args);
    return cleared;
}

void passwordFree(gchar* password) {
    // A password can only have come from a loaded library, so skipping the call without one leaks
    // nothing.
    if (secretLibrary().failure.empty()) secretLibrary().passwordFree(password);
}

SecretService* serviceGetSync(SecretServiceFlags flags, GCancellable* cancellable, GError** error) {
    const Secret* s = usable(secretLibrary(), error);
    return s ? s->serviceGet(flags, cancellable, error) : nullptr;
}

}  // namespace secret

}  // namespace movelyn
