// GIO and libsecret, opened at their first call instead of with the program
// (with them come GObject, GModule, libmount, libblkid, libselinux and
// libffi). Each function here forwards to the library function of the same
// name; the first call of either group opens its library (libgio-2.0.so.0,
// libsecret-1.so.0) and binds every function of the group, once.
//
// Without the library (or one of its functions) every call fails the way the
// library reports failure: a null object or FALSE, with a GError holding the
// loader's reason where the function takes one; the functions without a
// result do nothing.
//
// Safe from any thread. Include before Qt, whose "signals" keyword the GIO
// headers use as a name.
#ifndef MOVELYN_GIOLOADER_H
#define MOVELYN_GIOLOADER_H

#include <gio/gdesktopappinfo.h>
#include <libsecret/secret.h>

namespace movelyn {

namespace gio {

GCancellable* cancellableNew();
void cancellableCancel(GCancellable* cancellable);
// A null object is ignored.
void objectUnref(gpointer object);
GDesktopAppInfo* desktopAppInfoNew(const char* desktopId);
// g_app_info_set_as_default_for_type of the entry's application.
gboolean appInfoSetAsDefaultForType(GDesktopAppInfo* app, const char* contentType, GError** error);
// The application that opens the scheme's URLs; null for none.
GAppInfo* appInfoGetDefaultForUriScheme(const char* uriScheme);
// The application's desktop entry id ("x.desktop"); null for none.
const char* appInfoGetId(GAppInfo* app);
GDBusConnection* busGetSync(GBusType busType, GCancellable* cancellable, GError** error);
// A floating parameters value is taken (also when the call fails).
GVariant* dbusConnectionCallSync(GDBusConnection* connection, const gchar* busName, const gchar* objectPath,
                                 const gchar* interfaceName, const gchar* methodName, GVariant* parameters,
                                 const GVariantType* replyType, GDBusCallFlags flags, gint timeoutMs,
                                 GCancellable* cancellable, GError** error);

}  // namespace gio

namespace secret {

// The attributes follow the error as name/value pairs, ended by a null name.
gchar* passwordLookupSync(const SecretSchema* schema, GCancellable* cancellable, GError** error,
                          ...) G_GNUC_NULL_TERMINATED;
gboolean passwordStoreSync(const SecretSchema* schema, const gchar* collection, const gchar* label,
                           const gchar* password, GCancellable* cancellable, GError** error,
                           ...) G_GNUC_NULL_TERMINATED;
gboolean passwordClearSync(const SecretSchema* schema, GCancellable* cancellable, GError** error,
                           ...) G_GNUC_NULL_TERMINATED;
void passwordFree(gchar* password);
SecretService* serviceGetSync(SecretServiceFlags flags, GCancellable* cancellable, GError** error);

}  // namespace secret

}  // namespace movelyn

#endif
