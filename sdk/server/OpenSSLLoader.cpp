// libssl and libcrypto load at the program's first request to the processing
// service instead of with the program: these definitions stand in for the
// OpenSSL functions that the gSOAP runtime and the service calls use, open
// both libraries then and forward to them. Without them every call fails the
// way OpenSSL reports failure, with an error on this thread's queue.
//
// Only for programs (qvsdk_openssl_at_first_use in CMake): the definitions
// have hidden visibility, so that the program never exports them and the
// libraries, once open, bind to themselves.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/dh.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <qvplatform/LazyLibrary.h>

#include <cstdio>
#include <type_traits>
#include <utility>

// a test build names a library that is not there
#ifndef QVSDK_LIBSSL
#define QVSDK_LIBSSL "libssl.so.3"
#endif

namespace {

// The version in these names has to fit the OpenSSL headers included above, since the function
// pointer types are taken from those headers.
constexpr const char* kLibcrypto = "libcrypto.so.3";
constexpr const char* kLibssl = QVSDK_LIBSSL;

// every OpenSSL function the linked gSOAP runtime and the service calls name;
// the program's link fails on one missing here
#define QVSDK_LIBCRYPTO_FUNCTIONS(X)   \
    X(ASN1_STRING_get0_data)           \
    X(ASN1_STRING_to_UTF8)             \
    X(BIO_free)                        \
    X(BIO_new_file)                    \
    X(BIO_new_socket)                  \
    X(BIO_read)                        \
    X(BIO_write)                       \
    X(CRYPTO_free)                     \
    X(DH_check)                        \
    X(DH_free)                         \
    X(DH_generate_parameters_ex)       \
    X(DH_new)                          \
    X(ERR_clear_error)                 \
    X(ERR_error_string)                \
    X(ERR_error_string_n)              \
    X(ERR_get_error)                   \
    X(ERR_peek_error)                  \
    X(GENERAL_NAME_free)               \
    X(OPENSSL_sk_num)                  \
    X(OPENSSL_sk_pop_free)             \
    X(OPENSSL_sk_value)                \
    X(OpenSSL_version_num)             \
    X(PEM_read_bio_DHparams)           \
    X(RAND_bytes)                      \
    X(RAND_load_file)                  \
    X(RAND_seed)                       \
    X(RAND_status)                     \
    X(X509V3_conf_free)                \
    X(X509_LOOKUP_file)                \
    X(X509_NAME_ENTRY_get_data)        \
    X(X509_NAME_get_entry)             \
    X(X509_NAME_get_index_by_NID)      \
    X(X509_STORE_CTX_get_error)        \
    X(X509_STORE_CTX_set_error)        \
    X(X509_STORE_add_lookup)           \
    X(X509_STORE_set_flags)            \
    X(X509_VERIFY_PARAM_set1_host)     \
    X(X509_VERIFY_PARAM_set1_ip_asc)   \
    X(X509_VERIFY_PARAM_set_hostflags) \
    X(X509_free)                       \
    X(X509_get_ext_d2i)                \
    X(X509_get_subject_name)           \
    X(X509_load_crl_file)              \
    X(X509_verify_cert_error_string)   \
    X(i2v_GENERAL_NAMES)

// Each list applies X to its names, and so produces both the table's members and the code that
// binds them. A new function needs an entry in the list of the library that exports it and a
// definition below. SSL_ctrl and SSL_CTX_ctrl also carry calls that the headers define as macros,
// such as SSL_set_tlsext_host_name.
#define QVSDK_LIBSSL_FUNCTIONS(X)             \
    X(SSL_CTX_ctrl)                           \
    X(SSL_CTX_free)                           \
    X(SSL_CTX_get0_param)                     \
    X(SSL_CTX_get_cert_store)                 \
    X(SSL_CTX_load_verify_locations)          \
    X(SSL_CTX_new)                            \
    X(SSL_CTX_set_client_CA_list)             \
    X(SSL_CTX_set_default_passwd_cb)          \
    X(SSL_CTX_set_default_passwd_cb_userdata) \
    X(SSL_CTX_set_default_verify_paths)       \
    X(SSL_CTX_set_options)                    \
    X(SSL_CTX_set_session_id_context)         \
    X(SSL_CTX_set_verify)                     \
    X(SSL_CTX_set_verify_depth)               \
    X(SSL_CTX_use_PrivateKey_file)            \
    X(SSL_CTX_use_certificate_chain_file)     \
    X(SSL_SESSION_free)                       \
    X(SSL_accept)                             \
    X(SSL_clear)                              \
    X(SSL_connect)                            \
    X(SSL_ctrl)                               \
    X(SSL_free)                               \
    X(SSL_get1_peer_certificate)              \
    X(SSL_get1_session)                       \
    X(SSL_get_error)                          \
    X(SSL_get_verify_result)                  \
    X(SSL_is_init_finished)                   \
    X(SSL_load_client_CA_file)                \
    X(SSL_new)                                \
    X(SSL_peek)                               \
    X(SSL_read)                               \
    X(SSL_set_bio)                            \
    X(SSL_set_session)                        \
    X(SSL_shutdown)                           \
    X(SSL_want)                               \
    X(SSL_write)                              \
    X(TLS_method)

// One pointer for each listed function, under the function's own name. The pointers may be used
// only when loaded is true, since a failed load can leave some set and others null.
struct OpenSSL {
// The leading :: names the global function, whose declared type the member takes, so a pointer
// cannot drift from its header.
#define QVSDK_MEMBER(name) decltype(&::name) name = nullptr;
    QVSDK_LIBCRYPTO_FUNCTIONS(QVSDK_MEMBER)
    QVSDK_LIBSSL_FUNCTIONS(QVSDK_MEMBER)
#undef QVSDK_MEMBER
    bool loaded = false;
};

// Opens both libraries and looks up the listed names. The outcome is all or nothing: a single
// missing function leaves loaded false, and the forwarders then treat the libraries as absent.
OpenSSL open() {
    OpenSSL o;
    // The bound pointers are used long after these two locals are gone, so the libraries must
    // remain mapped beyond them. libcrypto goes first because libssl depends on it.
    qvp::LazyLibrary crypto(kLibcrypto);
    qvp::LazyLibrary ssl(kLibssl);
    bool found = crypto.opened() && ssl.opened();
// bind stands to the left of && so that it runs for each name even after an earlier one was
// missing; the other way round the first miss would skip the rest.
#define QVSDK_BIND_CRYPTO(name) found = crypto.bind(#name, o.name) && found;
#define QVSDK_BIND_SSL(name) found = ssl.bind(#name, o.name) && found;
    QVSDK_LIBCRYPTO_FUNCTIONS(QVSDK_BIND_CRYPTO)
    QVSDK_LIBSSL_FUNCTIONS(QVSDK_BIND_SSL)
#undef QVSDK_BIND_CRYPTO
#undef QVSDK_BIND_SSL
    o.loaded = found;
    return o;
}

// The first caller on any thread runs open() while others wait for it, as the language guarantees
// for a static local. The result is kept for the life of the process, so a failed load is not
// tried again.
const OpenSSL& openssl() {
    static const OpenSSL o = open();
    return o;
}

// Without the libraries: the one error a failed call leaves on this thread's
// queue, until it is read or cleared.
constexpr unsigned long kNotLoaded = ERR_PACK(ERR_LIB_SSL, 0, ERR_R_INIT_FAIL);
// A flag and not a count: several failed calls in a row leave one error to read. It is per thread,
// as OpenSSL's own queue is.
thread_local bool t_notLoadedQueued = false;

// R and P are deduced from the member pointer alone. type_identity_t keeps the other parameters
// out of the deduction, so a plain 0 or nullptr converts to the result type; for
// SSL_CTX_set_options, R is uint64_t while the 0 given is an int, which would otherwise conflict.
template <typename R, typename... P>
R forward(R (*OpenSSL::*fn)(P...), std::type_identity_t<R> failure, std::type_identity_t<P>... args) {
    const OpenSSL& o = openssl();
    if (o.loaded) return (o.*fn)(args...);
    t_notLoadedQueued = true;
    return failure;
}

// functions without a result: nothing to do without the libraries
template <typename... P>
void forwardVoid(void (*OpenSSL::*fn)(P...), std::type_identity_t<P>... args) {
    // Unlike forward, this queues no error, so releasing objects after a failure does not add one.
    const OpenSSL& o = openssl();
    if (o.loaded) (o.*fn)(args...);
}

}  // namespace

extern "C" {

// libcrypto

const unsigned char* ASN1_STRING_get0_data(const ASN1_STRING* x) {
    return forward(&OpenSSL::ASN1_STRING_get0_data, nullptr, x);
}
int ASN1_STRING_to_UTF8(unsigned char** out, const ASN1_STRING* in) {
    // On success the result is a length, where 0 is an empty string, so failure has to be
    // negative. out is not written then.
    return forward(&OpenSSL::ASN1_STRING_to_UTF8, -1, out, in);
}
int BIO_free(BIO* a) { return forward(&OpenSSL::BIO_free, 0, a); }
BIO* BIO_new_file(const char* filename, const char* mode) {
    return forward(&OpenSSL::BIO_new_file, nullptr, filename, mode);
}
BIO* BIO_new_socket(int sock, int closeFlag) { return forward(&OpenSSL::BIO_new_socket, nullptr, sock, closeFlag); }
int BIO_read(BIO* b, void* data, int dlen) { return forward(&OpenSSL::BIO_read, -1, b, data, dlen); }
int BIO_write(BIO* b, const void* data, int dlen) { return forward(&OpenSSL::BIO_write, -1, b, data, dlen); }
// The OPENSSL_free macro ends up here. Without the libraries none of these functions has handed
// out memory, so there is nothing to release.
void CRYPTO_free(void* ptr, const char* file, int line) { forwardVoid(&OpenSSL::CRYPTO_free, ptr, file, line); }
// On 0 codes is left unwritten, so the result has to be tested before the codes are read.
int DH_check(const DH* dh, int* codes) { return forward(&OpenSSL::DH_check, 0, dh, codes); }
void DH_free(DH* dh) { forwardVoid(&OpenSSL::DH_free, dh); }
int DH_generate_parameters_ex(DH* dh, int primeLen, int generator, BN_GENCB* cb) {
    return forward(&OpenSSL::DH_generate_parameters_ex, 0, dh, primeLen, generator, cb);
}
DH* DH_new(void) { return forward(&OpenSSL::DH_new, nullptr); }

void ERR_clear_error(void) {
    // The error functions test loaded themselves instead of using forward, which would queue a new
    // error while the queue is being read or cleared. Calling one of them is still enough to start
    // the load.
    if (openssl().loaded)
        openssl().ERR_clear_error();
    else
        t_notLoadedQueued = false;
}
unsigned long ERR_get_error(void) {
    if (openssl().loaded) return openssl().ERR_get_error();
    // Reads and clears the flag in one step: the first call returns kNotLoaded and the next 0, so
    // a loop that drains the queue ends.
    return std::exchange(t_notLoadedQueued, false) ? kNotLoaded : 0;
}
unsigned long ERR_peek_error(void) {
    if (openssl().loaded) return openssl().ERR_peek_error();
    // Leaves the flag set, so the error can still be fetched afterwards.
    return t_notLoadedQueued ? kNotLoaded : 0;
}
void ERR_error_string_n(unsigned long e, char* buf, size_t len) {
    if (openssl().loaded) return openssl().ERR_error_string_n(e, buf, len);
    // snprintf cuts the text to len and ends it with a null; with no buffer or no room nothing is
    // written. A code other than kNotLoaded gets only its number, with nothing after the last
    // colon.
    if (buf && len > 0)
        std::snprintf(buf, len, "error:%08lX:%s", e, e == kNotLoaded ? QVSDK_LIBSSL " could not be loaded" : "");
}
char* ERR_error_string(unsigned long e, char* buf) {
    if (openssl().loaded) return openssl().ERR_error_string(e, buf);
    // as the library: at least 256 bytes, or its own buffer
    static char own[256];
    // own is one buffer for the whole process, so text returned for a null buf lasts only until
    // the next such call. The size passed on is 256 for a caller's buffer as well.
    char* text = buf ? buf : own;
    ERR_error_string_n(e, text, sizeof own);
    return text;
}

void GENERAL_NAME_free(GENERAL_NAME* a) { forwardVoid(&OpenSSL::GENERAL_NAME_free, a); }
// The library also answers -1 for a null stack; a loop counting up to it does not run.
int OPENSSL_sk_num(const OPENSSL_STACK* st) { return forward(&OpenSSL::OPENSSL_sk_num, -1, st); }
// Without the libraries func is not called for any element.
void OPENSSL_sk_pop_free(OPENSSL_STACK* st, OPENSSL_sk_freefunc func) {
    forwardVoid(&OpenSSL::OPENSSL_sk_pop_free, st, func);
}
void* OPENSSL_sk_value(const OPENSSL_STACK* st, int i) { return forward(&OpenSSL::OPENSSL_sk_value, nullptr, st, i); }
// 0 lies below any real version number, so a test for a minimum version fails.
unsigned long OpenSSL_version_num(void) { return forward(&OpenSSL::OpenSSL_version_num, 0); }
DH* PEM_read_bio_DHparams(BIO* bp, DH** x, pem_password_cb* cb, void* u) {
    return forward(&OpenSSL::PEM_read_bio_DHparams, nullptr, bp, x, cb, u);
}
// On 0 buf holds no random bytes; the caller has to test the result before using it.
int RAND_bytes(unsigned char* buf, int num) { return forward(&OpenSSL::RAND_bytes, 0, buf, num); }
// The result is otherwise the number of bytes read, so failure is -1 and not 0.
int RAND_load_file(const char* file, long maxBytes) { return forward(&OpenSSL::RAND_load_file, -1, file, maxBytes); }
void RAND_seed(const void* buf, int num) { forwardVoid(&OpenSSL::RAND_seed, buf, num); }
// Without the libraries this stays 0 however often RAND_seed is called, so it cannot be waited
// for.
int RAND_status(void) { return forward(&OpenSSL::RAND_status, 0); }
void X509V3_conf_free(CONF_VALUE* val) { forwardVoid(&OpenSSL::X509V3_conf_free, val); }
X509_LOOKUP_METHOD* X509_LOOKUP_file(void) { return forward(&OpenSSL::X509_LOOKUP_file, nullptr); }
ASN1_STRING* X509_NAME_ENTRY_get_data(const X509_NAME_ENTRY* ne) {
    return forward(&OpenSSL::X509_NAME_ENTRY_get_data, nullptr, ne);
}
X509_NAME_ENTRY* X509_NAME_get_entry(const X509_NAME* name, int loc) {
    return forward(&OpenSSL::X509_NAME_get_entry, nullptr, name, loc);
}
int X509_NAME_get_index_by_NID(const X509_NAME* name, int nid, int lastpos) {
    // 0 is a valid index. -1 means that no entry was found, which also ends a search that passes
    // the last result back as lastpos.
    return forward(&OpenSSL::X509_NAME_get_index_by_NID, -1, name, nid, lastpos);
}
int X509_STORE_CTX_get_error(const X509_STORE_CTX* ctx) {
    // X509_V_OK is 0, so a zero here would read as a verified certificate; the failure value must
    // be an actual error code.
    return forward(&OpenSSL::X509_STORE_CTX_get_error, X509_V_ERR_UNSPECIFIED, ctx);
}
void X509_STORE_CTX_set_error(X509_STORE_CTX* ctx, int s) { forwardVoid(&OpenSSL::X509_STORE_CTX_set_error, ctx, s); }
X509_LOOKUP* X509_STORE_add_lookup(X509_STORE* v, X509_LOOKUP_METHOD* m) {
    return forward(&OpenSSL::X509_STORE_add_lookup, nullptr, v, m);
}
int X509_STORE_set_flags(X509_STORE* ctx, unsigned long flags) {
    return forward(&OpenSSL::X509_STORE_set_flags, 0, ctx, flags);
}
int X509_VERIFY_PARAM_set1_host(X509_VERIFY_PARAM* param, const char* name, size_t namelen) {
    // Success is 1, so 0 tells the caller that no host name was set for the check.
    return forward(&OpenSSL::X509_VERIFY_PARAM_set1_host, 0, param, name, namelen);
}
int X509_VERIFY_PARAM_set1_ip_asc(X509_VERIFY_PARAM* param, const char* ipasc) {
    return forward(&OpenSSL::X509_VERIFY_PARAM_set1_ip_asc, 0, param, ipasc);
}
void X509_VERIFY_PARAM_set_hostflags(X509_VERIFY_PARAM* param, unsigned int flags) {
    forwardVoid(&OpenSSL::X509_VERIFY_PARAM_set_hostflags, param, flags);
}
void X509_free(X509* a) { forwardVoid(&OpenSSL::X509_free, a); }
void* X509_get_ext_d2i(const X509* x, int nid, int* crit, int* idx) {
    // crit and idx are left as the caller set them, so a null result says nothing through them
    // about why.
    return forward(&OpenSSL::X509_get_ext_d2i, nullptr, x, nid, crit, idx);
}
X509_NAME* X509_get_subject_name(const X509* a) { return forward(&OpenSSL::X509_get_subject_name, nullptr, a); }
int X509_load_crl_file(X509_LOOKUP* ctx, const char* file, int type) {
    return forward(&OpenSSL::X509_load_crl_file, 0, ctx, file, type);
}
const char* X509_verify_cert_error_string(long n) {
    // Callers tend to print this directly, so failure gives a readable text instead of null. The
    // adjacent literals join into one that starts with the library's name.
    return forward(&OpenSSL::X509_verify_cert_error_string, QVSDK_LIBSSL " could not be loaded", n);
}
STACK_OF(CONF_VALUE) *
    i2v_GENERAL_NAMES(X509V3_EXT_METHOD* method, GENERAL_NAMES* gen, STACK_OF(CONF_VALUE) * extlist) {
    return forward(&OpenSSL::i2v_GENERAL_NAMES, nullptr, method, gen, extlist);
}

// libssl

long SSL_CTX_ctrl(SSL_CTX* ctx, int cmd, long larg, void* parg) {
    // Without the libraries the answer is 0 whatever cmd is, including commands for which 0 is an
    // ordinary reading.
    return forward(&OpenSSL::SSL_CTX_ctrl, 0, ctx, cmd, larg, parg);
}
void SSL_CTX_free(SSL_CTX* ctx) { forwardVoid(&OpenSSL::SSL_CTX_free, ctx); }
X509_VERIFY_PARAM* SSL_CTX_get0_param(SSL_CTX* ctx) { return forward(&OpenSSL::SSL_CTX_get0_param, nullptr, ctx); }
X509_STORE* SSL_CTX_get_cert_store(const SSL_CTX* ctx) {
    return forward(&OpenSSL::SSL_CTX_get_cert_store, nullptr, ctx);
}
int SSL_CTX_load_verify_locations(SSL_CTX* ctx, const char* caFile, const char* caPath) {
    return forward(&OpenSSL::SSL_CTX_load_verify_locations, 0, ctx, caFile, caPath);
}
// TLS_method has already returned null by the time this fails, and the null context is where a
// caller's TLS setup should stop.
SSL_CTX* SSL_CTX_new(const SSL_METHOD* meth) { return forward(&OpenSSL::SSL_CTX_new, nullptr, meth); }
void SSL_CTX_set_client_CA_list(SSL_CTX* ctx, STACK_OF(X509_NAME) * nameList) {
    // With the libraries the context takes over nameList. Without them SSL_load_client_CA_file
    // returned null, so no list is left without an owner.
    forwardVoid(&OpenSSL::SSL_CTX_set_client_CA_list, ctx, nameList);
}
void SSL_CTX_set_default_passwd_cb(SSL_CTX* ctx, pem_password_cb* cb) {
    forwardVoid(&OpenSSL::SSL_CTX_set_default_passwd_cb, ctx, cb);
}
void SSL_CTX_set_default_passwd_cb_userdata(SSL_CTX* ctx, void* u) {
    forwardVoid(&OpenSSL::SSL_CTX_set_default_passwd_cb_userdata, ctx, u);
}
int SSL_CTX_set_default_verify_paths(SSL_CTX* ctx) {
    return forward(&OpenSSL::SSL_CTX_set_default_verify_paths, 0, ctx);
}
// The result is the set of options now in force and not a status, so 0 says that none are set.
uint64_t SSL_CTX_set_options(SSL_CTX* ctx, uint64_t op) { return forward(&OpenSSL::SSL_CTX_set_options, 0, ctx, op); }
int SSL_CTX_set_session_id_context(SSL_CTX* ctx, const unsigned char* sidCtx, unsigned int sidCtxLen) {
    return forward(&OpenSSL::SSL_CTX_set_session_id_context, 0, ctx, sidCtx, sidCtxLen);
}
void SSL_CTX_set_verify(SSL_CTX* ctx, int mode, SSL_verify_cb callback) {
    forwardVoid(&OpenSSL::SSL_CTX_set_verify, ctx, mode, callback);
}
void SSL_CTX_set_verify_depth(SSL_CTX* ctx, int depth) { forwardVoid(&OpenSSL::SSL_CTX_set_verify_depth, ctx, depth); }
int SSL_CTX_use_PrivateKey_file(SSL_CTX* ctx, const char* file, int type) {
    return forward(&OpenSSL::SSL_CTX_use_PrivateKey_file, 0, ctx, file, type);
}
int SSL_CTX_use_certificate_chain_file(SSL_CTX* ctx, const char* file) {
    return forward(&OpenSSL::SSL_CTX_use_certificate_chain_file, 0, ctx, file);
}
void SSL_SESSION_free(SSL_SESSION* ses) { forwardVoid(&OpenSSL::SSL_SESSION_free, ses); }
// -1 is a fatal handshake result. A caller that then asks SSL_get_error gets SSL_ERROR_SSL, which
// points to the error queue, where kNotLoaded is waiting.
int SSL_accept(SSL* ssl) { return forward(&OpenSSL::SSL_accept, -1, ssl); }
int SSL_clear(SSL* s) { return forward(&OpenSSL::SSL_clear, 0, s); }
int SSL_connect(SSL* ssl) { return forward(&OpenSSL::SSL_connect, -1, ssl); }
long SSL_ctrl(SSL* ssl, int cmd, long larg, void* parg) { return forward(&OpenSSL::SSL_ctrl, 0, ssl, cmd, larg, parg); }
void SSL_free(SSL* ssl) { forwardVoid(&OpenSSL::SSL_free, ssl); }
X509* SSL_get1_peer_certificate(const SSL* s) { return forward(&OpenSSL::SSL_get1_peer_certificate, nullptr, s); }
SSL_SESSION* SSL_get1_session(SSL* ssl) { return forward(&OpenSSL::SSL_get1_session, nullptr, ssl); }
// 0 would be SSL_ERROR_NONE and read as success, and a WANT code would make the caller retry;
// SSL_ERROR_SSL does neither.
int SSL_get_error(const SSL* s, int retCode) { return forward(&OpenSSL::SSL_get_error, SSL_ERROR_SSL, s, retCode); }
long SSL_get_verify_result(const SSL* ssl) {
    // As in X509_STORE_CTX_get_error, 0 would mean that the peer's certificate was verified.
    return forward(&OpenSSL::SSL_get_verify_result, X509_V_ERR_UNSPECIFIED, ssl);
}
int SSL_is_init_finished(const SSL* s) { return forward(&OpenSSL::SSL_is_init_finished, 0, s); }
STACK_OF(X509_NAME) * SSL_load_client_CA_file(const char* file) {
    return forward(&OpenSSL::SSL_load_client_CA_file, nullptr, file);
}
SSL* SSL_new(SSL_CTX* ctx) { return forward(&OpenSSL::SSL_new, nullptr, ctx); }
int SSL_peek(SSL* ssl, void* buf, int num) { return forward(&OpenSSL::SSL_peek, -1, ssl, buf, num); }
// Negative as in SSL_peek and SSL_write, because 0 from a read can also mean that the peer closed
// the connection.
int SSL_read(SSL* ssl, void* buf, int num) { return forward(&OpenSSL::SSL_read, -1, ssl, buf, num); }
// With the libraries the SSL object takes over both BIOs, so the caller must not free them
// afterwards.
void SSL_set_bio(SSL* s, BIO* rbio, BIO* wbio) { forwardVoid(&OpenSSL::SSL_set_bio, s, rbio, wbio); }
int SSL_set_session(SSL* to, SSL_SESSION* session) { return forward(&OpenSSL::SSL_set_session, 0, to, session); }
// 0 would mean that our close notice was sent and the peer's is still to come, which invites a
// second call; -1 does not.
int SSL_shutdown(SSL* s) { return forward(&OpenSSL::SSL_shutdown, -1, s); }
// Says that no read or write is pending, so a caller does not wait on the socket for one.
int SSL_want(const SSL* s) { return forward(&OpenSSL::SSL_want, SSL_NOTHING, s); }
int SSL_write(SSL* ssl, const void* buf, int num) { return forward(&OpenSSL::SSL_write, -1, ssl, buf, num); }
const SSL_METHOD* TLS_method(void) { return forward(&OpenSSL::TLS_method, nullptr); }

}  // extern "C"
