#pragma once
// Two fixed P-256 release keys for the signature tests: the studio's key a
// test launcher trusts, and another key it does not.
#include <string>

#include "core/update/release_trust.h"

namespace varnholt::test {

struct TestReleaseKey {
  const char* public_pem;
  const char* private_pem;  // PKCS#8, as the publishing tool writes it
  const char* private_hex;  // the private scalar, for CNG
  const char* key_id;
};

extern const TestReleaseKey kStudioKey;
extern const TestReleaseKey kOtherKey;

// A launcher's anchor trusting exactly `key`.
TrustAnchor anchor_trusting(const TestReleaseKey& key);

// The signature file of `text` by `key`, made with the platform's own crypto.
std::string sign_for_test(const TestReleaseKey& key, const std::string& text);

}  // namespace varnholt::test
