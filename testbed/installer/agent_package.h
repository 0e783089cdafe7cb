// Agent installer packages for tests, made at test time: built with msitools' wixl from a small
// source (one payload file and a BUILD_STAMP property), signed with osslsigncode by a certificate of
// the test PKI, and spoilt on purpose. Functions throw std::runtime_error when a tool fails. Safe from
// any thread for distinct files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "test_pki.h"

namespace testbed {

inline constexpr char kPackagePayloadName[] = "agent-payload.txt";

// Builds `dir`/`name` (its source and payload beside it) with the payload file kPackagePayloadName holding `payload` and the property
// BUILD_STAMP = `buildStamp`.
std::filesystem::path BuildAgentPackage(const std::filesystem::path& dir, const std::string& name,
                                        std::uint64_t buildStamp, const std::string& payload = "agent build\n");

// Signs `in` into `out` with `signer`'s certificate and key (written beside `out`).
void SignPackage(const std::filesystem::path& in, const std::filesystem::path& out, const TestKeyCert& signer);

// Changes one digit of the package's BUILD_STAMP text in place (after signing, the digest no longer
// matches); throws when the text is not found.
void ForgeBuildStampDigit(const std::filesystem::path& package, std::uint64_t buildStamp);

}  // namespace testbed
