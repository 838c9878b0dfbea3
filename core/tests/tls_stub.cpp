// A stand-in for libssl in the loader's tests: the names the binding asks
// for, as functions that do nothing. Built twice: tls_stub_missing lacks
// SSL_pending; tls_stub_older has only the older forms of the names that
// have two.
#define STUB(name) \
  extern "C" __attribute__((visibility("default"))) void name() {}

#ifdef STUB_OLDER
STUB(SSL_library_init)
STUB(SSLv23_client_method)
STUB(SSL_get_peer_certificate)
#else
STUB(OPENSSL_init_ssl)
STUB(TLS_client_method)
STUB(SSL_get1_peer_certificate)
#endif
#ifndef STUB_MISSING
STUB(SSL_pending)
#endif
STUB(TLSv1_client_method)
STUB(SSL_CTX_new)
STUB(SSL_CTX_ctrl)
STUB(SSL_CTX_free)
STUB(SSL_CTX_set_default_verify_paths)
STUB(SSL_CTX_set_verify)
STUB(SSL_new)
STUB(SSL_set_bio)
STUB(SSL_ctrl)
STUB(SSL_connect)
STUB(SSL_accept)
STUB(SSL_read)
STUB(SSL_peek)
STUB(SSL_write)
STUB(SSL_get_fd)
STUB(SSL_get_error)
STUB(SSL_get_verify_result)
STUB(SSL_shutdown)
STUB(SSL_get_shutdown)
STUB(SSL_free)
