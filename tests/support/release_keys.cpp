#include "support/release_keys.h"

namespace varnholt::test {

const TestReleaseKey kStudioKey = {
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEjJoc4hPqgCEVsrNSztsSE+rPltMJ\n"
    "j8tKRROpYMa7MXrDzP8LMJiWOMf0L6HY1QvD3mU0GigpQQRh2pfkAyvX4w==\n"
    "-----END PUBLIC KEY-----\n",
    "-----BEGIN PRIVATE KEY-----\n"
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgNoNzhOUwHwyh5gFn\n"
    "sDutQjdAfu0uZc5TNIVr6AUkakqhRANCAASMmhziE+qAIRWys1LO2xIT6s+W0wmP\n"
    "y0pFE6lgxrsxesPM/wswmJY4x/QvodjVC8PeZTQaKClBBGHal+QDK9fj\n"
    "-----END PRIVATE KEY-----\n",
    "36837384e5301f0ca1e60167b03bad4237407eed2e65ce5334856be805246a4a",
    "c102eb1b6f36561a",
};

const TestReleaseKey kOtherKey = {
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEYSQBu3Sp8ha333fsGRpXDgR6Kvsj\n"
    "N9V5jBvx+PEkFSxUuF7oW4oCh82h+UmL8BCdd4CsTWXBhblM3G9Y6ZHN3A==\n"
    "-----END PUBLIC KEY-----\n",
    "-----BEGIN PRIVATE KEY-----\n"
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgxSoSwSY18838a7mp\n"
    "BJatzP1dB3Rr31NiK4RwJj1cWV2hRANCAARhJAG7dKnyFrffd+wZGlcOBHoq+yM3\n"
    "1XmMG/H48SQVLFS4XuhbigKHzaH5SYvwEJ13gKxNZcGFuUzcb1jpkc3c\n"
    "-----END PRIVATE KEY-----\n",
    "c52a12c12635f3cdfc6bb9a90496adccfd5d07746bdf53622b8470263d5c595d",
    "28077e61b4da372c",
};

TrustAnchor anchor_trusting(const TestReleaseKey& key) { return trust_anchor_from_pems({key.public_pem}); }

}  // namespace varnholt::test
