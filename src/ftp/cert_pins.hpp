#pragma once
// The certificates a user accepted for FTPS clients whose certificate cannot
// be verified: one SHA-256 fingerprint per client id, in the data file
// "ftp_certificats.json" (never part of the client records the page sees).
//
// A pin is recorded by the first unverified connection after the user's
// consent; setting the client's mode (a new consent included) or changing it
// in the client dialog clears it, and deleting the client drops it.
#include <optional>
#include <string>

namespace tarnel::ftp {

inline constexpr const char* kCertPinsFile = "ftp_certificats.json";

// The pinned fingerprint of a client, or none. An unreadable file counts as
// no pin for no client, except that it throws CommandError so that a
// connection never goes ahead unpinned because the file broke.
std::optional<std::string> cert_pin(const std::string& client_id);
// Throws CommandError.
void set_cert_pin(const std::string& client_id, const std::string& fingerprint);
// Throws CommandError (a pin file that cannot be read or written, or that
// another copy keeps busy): the pin may still be there.
void forget_cert_pin(const std::string& client_id);

}  // namespace tarnel::ftp
