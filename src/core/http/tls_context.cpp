// The TLS context of the https listeners (see internal/tls_context.h).
#include "core/http/internal/tls_context.h"

#ifdef ITEMGATE_HAVE_TLS
#include <fmt/format.h>

#include <boost/asio/ssl.hpp>

namespace itemgate::http::internal {

namespace ssl = boost::asio::ssl;

Result<std::unique_ptr<ssl::context>> MakeTlsContext(const ServerSettings& st) {
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                   ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                   ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
  boost::system::error_code ec;
  ctx->use_certificate_chain_file(st.https_cert_path, ec);
  if (ec) {
    return Error::New(fmt::format("load TLS certificate file \"{}\" failed: {}",
                                  st.https_cert_path, ec.message()));
  }
  ctx->use_private_key_file(st.https_key_path, ssl::context::pem, ec);
  if (ec) {
    return Error::New(fmt::format("load TLS private key file \"{}\" failed: {}",
                                  st.https_key_path, ec.message()));
  }
  if (SSL_CTX_check_private_key(ctx->native_handle()) != 1) {
    return Error::New(fmt::format(
        "TLS private key file \"{}\" does not match the certificate \"{}\"",
        st.https_key_path, st.https_cert_path));
  }
  return ctx;
}

}  // namespace itemgate::http::internal
#endif
