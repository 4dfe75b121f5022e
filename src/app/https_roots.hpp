#pragma once

namespace tarnwick {

// Points SSL_CERT_FILE (for this process and its children) at the CA bundle shipped beside the
// executable in resources/cacert.pem, unless it already holds a non-empty value.
void use_shipped_ca_bundle_by_default();

}  // namespace tarnwick
