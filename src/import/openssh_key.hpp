#pragma once
// The OpenSSH private-key container ("openssh-key-v1"): the comment of an
// unencrypted key file, whether a key file is protected by a pass phrase, and
// the writing of a decoded key as unencrypted OpenSSH text with a comment
// (libssh reads every form but writes this one only for some key types).
#include <libssh/libssh.h>

#include <optional>
#include <string>
#include <string_view>

namespace tarnel::openssh_key {

// Whether the key text is protected by a pass phrase: an OpenSSH key whose
// cipher is not "none", a PEM key with "Proc-Type: 4,ENCRYPTED", or an
// encrypted PKCS#8 key.
bool is_encrypted(std::string_view text);

// The cipher named by an OpenSSH key text ("none" when unencrypted), or
// nothing when the text is no OpenSSH key container.
std::optional<std::string> container_cipher(std::string_view text);

// Whether `open` can decipher keys protected with that cipher.
bool cipher_supported(std::string_view cipher);

// The parts of an OpenSSH key text, decrypted.
struct Opened {
  std::string public_blob;
  std::string key_fields;  // the private fields, key type name first
  std::string comment;
  ~Opened();
};

// Opens an OpenSSH key text with its pass phrase (empty: none), deciphering
// the kinds ssh-keygen writes (bcrypt with AES in CTR, CBC or GCM mode).
// Answers nothing for another form, a wrong pass phrase, another cipher or a
// broken container.
std::optional<Opened> open(std::string_view text, const std::string& passphrase);

// The opened key as unencrypted OpenSSH text, with its own comment.
std::string plain_text(const Opened& opened);

// `key` as unencrypted OpenSSH private-key text: base64 body in lines of 70
// characters, LF line ends, with `comment`. Uses the parts of the opened
// container when there is one (libssh cannot write every key it reads),
// else libssh's own export. Throws CommandError.
std::string private_text(ssh_key key, const std::optional<Opened>& opened,
                         const std::string& comment);

// The public key blob (SSH wire encoding) of `key`, base64-encoded. Throws
// CommandError.
std::string public_blob_base64(ssh_key key);

}  // namespace tarnel::openssh_key
